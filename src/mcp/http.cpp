// The Streamable HTTP transport: every message is one POST; the reply to a request comes back in
// that POST's response, as a JSON body or as an event stream read as it arrives.
//
// A server may ask the client something (a ping) in that stream and answer the request only once
// the client's answer came. The thread that reads the stream posts the answer itself, before it
// reads on: the request waits on that answer, so it must not wait in line for a thread of the
// runtime's, which under a limit on threads may be every thread that reads such a stream.
#include <mutex>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/trace.hpp"
#include "core/white_space.hpp"
#include "mcp/client.hpp"
#include "mcp/http_body.hpp"
#include "net/http.hpp"
#include "net/sse.hpp"
#include "net/status.hpp"
#include "rt/cancel.hpp"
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

// The POST exchange itself, for the client's requests and notifications and for the answers to the
// server's requests.
class HttpLink {
public:
    HttpLink(std::string url, std::vector<std::pair<std::string, std::string>> headers, net::HttpClient client,
             std::shared_ptr<PendingTable> table)
        : url_(std::move(url)), headers_(std::move(headers)), client_(std::move(client)), table_(std::move(table)) {}

    // POSTs one message and routes what its response carries. Requests of the server found there
    // are answered (`answer`: by a POST each, from this thread, in order, before it reads on, under
    // the same deadline); in the response to an answer they are dropped, so answering never goes
    // more than one level deep.
    std::expected<void, McpError> exchange(const std::string& bytes, ReplyScope scope, std::optional<std::uint64_t> id,
                                           bool answer, std::optional<Clock::time_point> deadline,
                                           std::chrono::nanoseconds limit) {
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
        if (const std::string* sid = net::find_header(response->headers(), "mcp-session-id"); sid && visible(*sid)) {
            std::lock_guard g(session_m_);
            session_ = *sid;
        }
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
                if (!answer) {
                    trace::event(trace::Level::Debug, kTarget, "mcp: server request ignored",
                                 {{"method", method_of(message)}});
                } else {
                    // Its own POST, whose response carries nothing for this request (the reply comes
                    // in this stream); its failure is only told about, and the stream read on.
                    auto sent = exchange(reply->dump(-1, ' ', false, json::error_handler_t::replace),
                                         ReplyScope::none(), std::nullopt, false, deadline, limit);
                    if (!sent)
                        trace::event(trace::Level::Warn, kTarget, "mcp: answer not sent",
                                     {{"error", sent.error().to_string()}});
                }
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

private:
    static std::string_view method_of(const json& message) {
        auto m = message.find("method");
        return m != message.end() && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : "";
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
    std::mutex session_m_;
    std::optional<std::string> session_;
};

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(std::shared_ptr<HttpLink> link) : link_(std::move(link)) {}

    std::expected<void, McpError> send(const std::string& bytes, std::optional<std::uint64_t> id,
                                       std::optional<Clock::time_point> deadline,
                                       std::chrono::nanoseconds limit) override {
        return link_->exchange(bytes, id ? ReplyScope::only(*id) : ReplyScope::none(), id, true, deadline, limit);
    }

private:
    std::shared_ptr<HttpLink> link_;
};

}  // namespace

std::expected<McpClientPtr, McpError> connect_http(const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::uint64_t timeout_s) {
    auto http = net::HttpClient::create();
    if (!http) return std::unexpected(McpError::transport("http client build: " + http.error().text));
    auto table = std::make_shared<PendingTable>();
    auto timeout_ns = std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    auto link = std::make_shared<HttpLink>(url, headers, std::move(*http), table);
    auto client = std::make_shared<McpClient>(std::make_unique<HttpTransport>(std::move(link)), table,
                                              std::move(timeout_ns));
    if (auto init = client->initialize(); !init) return std::unexpected(std::move(init.error()));
    client->set_timeout(seconds_timeout(timeout_s));
    return client;
}

}  // namespace corvane::mcp
