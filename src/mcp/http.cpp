// The Streamable HTTP transport: every message is one POST; the reply to a request comes back in
// that POST's response, as a JSON body or as an event stream read as it arrives.
//
// A server may ask the client something (a ping) in that stream and answer the request only once
// the client's answer came. The answer is handed to the HTTP engine, which posts it while the
// stream is read on: the request waits on that answer, so it must not wait in line for a thread of
// the runtime's (under a limit on threads every one may be reading such a stream), and the server
// may acknowledge it only once what it writes next on the stream was taken (a server that handles
// a session's messages one after another).
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/trace.hpp"
#include "core/white_space.hpp"
#include "mcp/client.hpp"
#include "mcp/http_body.hpp"
#include "mcp/limits.hpp"
#include "net/http.hpp"
#include "net/sse.hpp"
#include "net/status.hpp"
#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"
#include "tools/utils/common.hpp"

namespace corvane::mcp {

namespace trace = core::trace;

// ----------------------------------------------------------------------- event-stream bodies

std::expected<bool, McpError> SseBodyReader::feed(std::string_view bytes) {
    std::vector<net::SseEvent> events;
    auto fed = parser_.feed(bytes, events);
    // Events completed before a fault still count, in order.
    for (net::SseEvent& e : events) {
        auto done = event(e.data);
        if (!done || *done) return done;
    }
    if (!fed) {
        if (fed.error().kind == net::SseError::Kind::Utf8) return std::unexpected(McpError::protocol("sse utf8: " + fed.error().message));
        return std::unexpected(McpError::protocol(fed.error().message));
    }
    return false;
}

std::expected<bool, McpError> SseBodyReader::finish() {
    // A last event without its blank line still counts.
    return feed("\n\n");
}

std::expected<bool, McpError> SseBodyReader::event(std::string_view data) {
    std::string_view payload = core::trim_white_space(data);
    if (payload.empty() || payload == "[DONE]") return false;
    auto parsed = core::json_parse(payload);
    if (!parsed)
        return std::unexpected(McpError::protocol(
            fmt::format("sse json parse: {}\n--- payload ---\n{}", parsed.error().to_string(), payload)));
    return on_message_(std::move(*parsed));
}

namespace {

constexpr std::string_view kTarget = "corvane_mcp";

class AnswerPoster;

// The POST exchange itself, for the client's requests and notifications and for the answers to the
// server's requests.
class HttpLink : public std::enable_shared_from_this<HttpLink> {
public:
    HttpLink(std::string url, std::vector<std::pair<std::string, std::string>> headers, net::HttpClient client,
             std::shared_ptr<PendingTable> table, std::chrono::nanoseconds answer_limit)
        : url_(std::move(url)),
          headers_(std::move(headers)),
          client_(std::move(client)),
          table_(std::move(table)),
          answer_limit_(answer_limit) {}

    // POSTs one message and routes what its response carries. Requests of the server found there
    // are answered by the HTTP engine while the response is read on: the server may acknowledge an
    // answer only once what it writes next was taken. The answers are settled before this returns
    // (once the response was dropped).
    std::expected<void, McpError> exchange(const std::string& bytes, ReplyScope scope, std::optional<std::uint64_t> id,
                                           std::optional<Clock::time_point> deadline, std::chrono::nanoseconds limit);

    // Hands the POST of one answer to the HTTP engine, bounded by `deadline`; `settled` gets its
    // outcome on an engine thread. Whatever its response carries is dropped, so answering never
    // goes more than one level deep. The failure when it cannot start (`settled` is not called).
    std::expected<void, McpError> post_answer(const std::string& bytes, Clock::time_point deadline,
                                              std::chrono::nanoseconds limit,
                                              std::function<void(std::expected<void, McpError>)> settled) {
        net::ClientOptions options;
        options.timeout = std::max(deadline - Clock::now(), Clock::duration::zero());
        auto client = net::HttpClient::create(std::move(options));
        if (!client) return std::unexpected(McpError::transport("http client build: " + client.error().text));
        auto done = [self = shared_from_this(), limit, settled = std::move(settled)](
                        std::expected<net::Response, net::HttpError> response) {
            if (!response) {
                settled(std::unexpected(response.error().kind == net::HttpError::Kind::Timeout
                                            ? McpError::timed_out(limit)
                                            : McpError::transport("http: " + response.error().text)));
                return;
            }
            self->keep_session(response->headers);
            if (!response->success()) {
                settled(std::unexpected(McpError::transport(fmt::format("http {}", net::status_text(response->status)))));
                return;
            }
            settled({});
        };
        auto sent = client->send_detached(request(bytes), std::move(done));
        if (!sent) {
            if (sent.error().kind == net::HttpError::Kind::Timeout) return std::unexpected(McpError::timed_out(limit));
            return std::unexpected(McpError::transport("http: " + sent.error().text));
        }
        return {};
    }

private:
    std::expected<void, McpError> read_response(const std::string& bytes, ReplyScope scope,
                                                std::optional<std::uint64_t> id,
                                                std::optional<Clock::time_point> deadline,
                                                std::chrono::nanoseconds limit,
                                                std::shared_ptr<AnswerPoster>& answers);

    net::Request request(const std::string& bytes) {
        net::Request req;
        req.method = net::Method::Post;
        req.url = url_;
        req.body = bytes;
        req.headers.push_back({"content-type", "application/json", false});
        req.headers.push_back({"accept", "application/json, text/event-stream", false});
        {
            std::lock_guard g(session_m_);
            if (session_) req.headers.push_back({"Mcp-Session-Id", *session_, false});
        }
        for (const auto& [name, value] : headers_) req.headers.push_back({name, value, true});
        return req;
    }

    void keep_session(const net::HeaderList& headers) {
        if (const std::string* sid = net::find_header(headers, "mcp-session-id"); sid && visible(*sid)) {
            std::lock_guard g(session_m_);
            session_ = *sid;
        }
    }

    static bool visible(std::string_view v) {
        for (unsigned char c : v)
            if (c != '\t' && (c < 32 || c > 126)) return false;
        return true;
    }

    // The first `n` characters of UTF-8 `text`.
    static std::string first_chars(const std::string& text, std::size_t n) {
        std::size_t i = 0, count = 0;
        while (i < text.size() && count < n) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++count;
        }
        return text.substr(0, std::min(i, text.size()));
    }

    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    net::HttpClient client_;
    std::shared_ptr<PendingTable> table_;
    std::chrono::nanoseconds answer_limit_;  // an answer's POST under a request with no time-out
    std::mutex session_m_;
    std::optional<std::string> session_;
};

// The answers to the server's requests found in one response, posted in order, one at a time: the
// next when the engine has settled the one before (on its thread). A failure is only told about.
// While the server takes none, those waiting are bounded by kMaxQueuedAnswerBytes.
//
// Each answer's POST has its own time, from when it starts: an answer is owed to the server from
// its request on, but it cannot go before the ones ahead of it are settled (a server handling a
// session's messages in turn may acknowledge one only once it has taken the one before), so the
// time it waits in line is theirs, each bounded in turn. Under a request with a time-out every
// answer's POST ends with it.
class AnswerPoster : public std::enable_shared_from_this<AnswerPoster> {
public:
    AnswerPoster(std::shared_ptr<HttpLink> link, std::optional<Clock::time_point> deadline,
                 std::chrono::nanoseconds limit, std::chrono::nanoseconds answer_limit)
        : link_(std::move(link)) {
        if (deadline && limit.count() > 0) {
            call_deadline_ = *deadline;
            limit_ = limit;
        } else {
            limit_ = answer_limit;
        }
    }

    void push(std::string answer) {
        {
            std::lock_guard g(m_);
            if (queued_bytes_ + answer.size() > kMaxQueuedAnswerBytes) {
                trace::event(trace::Level::Warn, kTarget, "mcp: answer dropped",
                             {{"limit", "kMaxQueuedAnswerBytes"}, {"bytes", std::uint64_t(kMaxQueuedAnswerBytes)}});
                return;
            }
            queued_bytes_ += answer.size();
            queue_.push_back(std::move(answer));
            if (posting_) return;  // its turn comes when the one in flight is settled
            posting_ = true;
        }
        post_next();
    }

    // Waits until every answer pushed has been settled, at most till the last of them could end:
    // the one in flight's deadline and, after it, the whole time of each still in line. The HTTP
    // engine settles them: the wait ends by itself.
    void wait_settled() {
        rt::detail::OnItselfScope fed_by_the_engine;
        std::unique_lock lk(m_);
        for (;;) {
            const Clock::time_point until = last_end();
            // A POST that starts moves the bound: looked at again.
            auto settled = [&] { return !posting_ || last_end() != until; };
            (void)rt::detail::wait(lk, cv_, shared_from_this(), rt::CancelToken{}, settled, nullptr, until);
            if (!posting_ || last_end() == until) return;
        }
    }

private:
    // Starts the next answer's POST; one that cannot start is told about and the next tried.
    void post_next() {
        for (;;) {
            std::string answer;
            Clock::time_point deadline;
            {
                std::lock_guard g(m_);
                if (queue_.empty()) {
                    posting_ = false;
                    cv_.notify_all();
                    return;
                }
                answer = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= answer.size();
                deadline = call_deadline_ ? *call_deadline_ : Clock::now() + limit_;
                in_flight_deadline_ = deadline;
                cv_.notify_all();  // a bound that wait_settled computed has moved
            }
            auto started = link_->post_answer(answer, deadline, limit_, [self = shared_from_this()](auto sent) {
                // On the engine's thread: a failure here only stops the answers after this one.
                try {
                    if (!sent) warn(sent.error());
                    self->post_next();
                } catch (...) {
                    std::lock_guard g(self->m_);
                    self->posting_ = false;
                    self->cv_.notify_all();
                }
            });
            if (started) return;
            warn(started.error());
        }
    }

    // (m_) When the last answer pushed could be settled at the latest.
    Clock::time_point last_end() const {
        if (call_deadline_) return *call_deadline_;
        const auto in_line = limit_ * static_cast<std::int64_t>(queue_.size());
        return in_flight_deadline_ + std::chrono::duration_cast<Clock::duration>(in_line);
    }

    static void warn(const McpError& e) {
        trace::event(trace::Level::Warn, kTarget, "mcp: answer not sent", {{"error", e.to_string()}});
    }

    std::shared_ptr<HttpLink> link_;
    std::optional<Clock::time_point> call_deadline_;  // the request's, when it has a time-out
    std::chrono::nanoseconds limit_;                   // the time-out that ends an answer's POST
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool posting_ = false;  // an answer's POST is in flight
    Clock::time_point in_flight_deadline_;  // the deadline of the last POST started
};

std::expected<void, McpError> HttpLink::exchange(const std::string& bytes, ReplyScope scope,
                                                 std::optional<std::uint64_t> id,
                                                 std::optional<Clock::time_point> deadline,
                                                 std::chrono::nanoseconds limit) {
    std::shared_ptr<AnswerPoster> answers;
    auto read = read_response(bytes, scope, id, deadline, limit, answers);
    if (read && answers) answers->wait_settled();
    return read;
}

std::expected<void, McpError> HttpLink::read_response(const std::string& bytes, ReplyScope scope,
                                                      std::optional<std::uint64_t> id,
                                                      std::optional<Clock::time_point> deadline,
                                                      std::chrono::nanoseconds limit,
                                                      std::shared_ptr<AnswerPoster>& answers) {
    net::Request req = request(bytes);

    // The exchange counts against the request's time-out; a zero time-out leaves it unbounded
    // (the reply must then be in the response itself, as over stdio it must be there at once).
    rt::CancelSource source =
        deadline && limit.count() > 0 ? rt::CancelSource::with_deadline(*deadline) : rt::CancelSource();
    const rt::CancelToken token = source.token();
    auto failed = [&](const net::HttpError& e, const char* what) -> std::unexpected<McpError> {
        if (e.kind == net::HttpError::Kind::Deadline) return std::unexpected(McpError::timed_out(limit));
        return std::unexpected(McpError::transport(fmt::format("{}: {}", what, e.text)));
    };

    auto response = client_.stream(std::move(req), token);
    if (!response) return failed(response.error(), "http");
    keep_session(response->headers());
    std::string content_type;
    if (const std::string* ct = net::find_header(response->headers(), "content-type"); ct && visible(*ct))
        content_type = *ct;

    if (!response->success()) {
        auto body = response->read_all(token);
        if (!body) return failed(body.error(), "http body");
        return std::unexpected(McpError::transport(fmt::format("http {}: {}", net::status_text(response->status()),
                                                               first_chars(tools::lossy_utf8(*body), 200))));
    }

    auto deliver = [&](json message) -> bool {
        if (auto reply = route_message(*table_, message, scope)) {
            // Its own POST, whose response carries nothing for this request (the reply comes
            // in this stream): the stream is read on meanwhile.
            if (!answers) answers = std::make_shared<AnswerPoster>(shared_from_this(), deadline, limit, answer_limit_);
            answers->push(reply->dump(-1, ' ', false, json::error_handler_t::replace));
        }
        return id && !table_->waiting(*id);  // this request's reply has come
    };

    if (content_type.starts_with("text/event-stream")) {
        SseBodyReader reader(deliver);
        for (;;) {
            auto chunk = response->next(token);
            if (!chunk) return failed(chunk.error(), "http body");
            if (!*chunk) break;
            auto done = reader.feed(**chunk);
            if (!done) return std::unexpected(std::move(done.error()));
            if (*done) return {};  // the rest of the stream is dropped
        }
        auto done = reader.finish();
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }

    auto body = response->read_all(token);
    if (!body) return failed(body.error(), "http body");
    if (body->empty()) return {};
    auto parsed = core::json_parse(*body);
    if (!parsed) return std::unexpected(McpError::protocol("bad json response: " + parsed.error().to_string()));
    deliver(std::move(*parsed));
    return {};
}

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(std::shared_ptr<HttpLink> link) : link_(std::move(link)) {}

    std::expected<void, McpError> send(const std::string& bytes, std::optional<std::uint64_t> id,
                                       std::optional<Clock::time_point> deadline,
                                       std::chrono::nanoseconds limit) override {
        return link_->exchange(bytes, id ? ReplyScope::only(*id) : ReplyScope::none(), id, deadline, limit);
    }

private:
    std::shared_ptr<HttpLink> link_;
};

}  // namespace

std::expected<McpClientPtr, McpError> connect_http(const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::uint64_t timeout_s, std::chrono::nanoseconds answer_limit) {
    auto http = net::HttpClient::create();
    if (!http) return std::unexpected(McpError::transport("http client build: " + http.error().text));
    auto table = std::make_shared<PendingTable>();
    auto timeout_ns = std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    auto link = std::make_shared<HttpLink>(url, headers, std::move(*http), table, answer_limit);
    auto client = std::make_shared<McpClient>(std::make_unique<HttpTransport>(std::move(link)), table,
                                              std::move(timeout_ns));
    if (auto init = client->initialize(); !init) return std::unexpected(std::move(init.error()));
    client->set_timeout(seconds_timeout(timeout_s));
    return client;
}

}  // namespace corvane::mcp
