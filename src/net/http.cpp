/*
 * Turns a Request into a transfer run by the HTTP engine and gives back a whole response, a stream
 * of body chunks or, for detached requests, nothing but a later callback. Requests go through
 * ready(), which has prepare() check the URL and headers and then sets up the transfer; start()
 * adds the channels, submits it and blocks until the engine answers or the token ends. A stream
 * goes on sharing its transfer with the engine: chunks arrive through a bounded channel, while the
 * pause flag and the final error are read under flow_m.
 */
#include "net/http.hpp"

#include <fmt/core.h>

#include "net/detail/engine.hpp"
#include "net/limits.hpp"
#include "net/url.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

namespace corvane::net {

using detail::Engine;
using detail::HeadResult;
using detail::Mode;
using detail::Transfer;

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post(std::string url, std::string body, std::string_view content_type) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers.push_back(Header{"Content-Type", std::string(content_type), false});
    return r;
}

Request& Request::header(std::string name, std::string value, bool sensitive) & {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
}

// Chosen for temporaries, so Request::get(url).header(...) can be moved into send() without a
// copy. Like the overload above it appends: a repeated name gives a second field, and nothing is
// checked before prepare().
Request&& Request::header(std::string name, std::string value, bool sensitive) && {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return std::move(*this);
}

namespace {

HttpError token_error(rt::Status s) {
    if (s == rt::Status::deadline) return HttpError{HttpError::Kind::Deadline, "deadline exceeded", 0};
    if (s == rt::Status::cancelled) return HttpError{HttpError::Kind::Cancelled, "cancelled", 0};
    return HttpError{HttpError::Kind::Send, fmt::format("waiting for the response failed: {}", rt::describe(s)), 0};
}

// Texts that must never appear in an error: credential header values (and the token after an
// auth scheme), the URL's query and password.
std::vector<std::string> collect_secrets(const Request& r) {
    std::vector<std::string> out;
    for (const Header& h : r.headers) {
        if (!h.sensitive && !is_credential_header(h.name)) continue;
        out.push_back(h.value);
        if (std::size_t sp = h.value.find(' '); sp != std::string::npos) out.push_back(h.value.substr(sp + 1));
    }
    std::string_view url = r.url;
    if (std::size_t q = url.find('?'); q != std::string_view::npos) {
        std::string_view query = url.substr(q + 1);
        query = query.substr(0, query.find('#'));
        out.emplace_back(query);
        // The bound is inclusive and `at` steps past the separator: "a=1&b=2" (size 7) yields "1"
        // with end 3, then "2" with end 7, and at = 8 ends the loop. A parameter without '=' adds
        // nothing of its own.
        for (std::size_t at = 0; at <= query.size();) {  // each parameter's value on its own too
            std::size_t end = std::min(query.find('&', at), query.size());
            std::string_view param = query.substr(at, end - at);
            if (std::size_t eq = param.find('='); eq != std::string_view::npos) out.emplace_back(param.substr(eq + 1));
            at = end + 1;
        }
    }
    if (const auto info = url_user_info(url)) out.emplace_back(*info);
    return out;
}

// Checks the URL (http or https, no bytes a request line cannot carry) and fills the transfer.
std::expected<std::shared_ptr<Transfer>, HttpError> prepare(const ClientOptions& opt, Request&& req, Mode mode) {
    auto fail = [](std::string text) { return std::unexpected(HttpError{HttpError::Kind::Send, std::move(text), 0}); };
    for (unsigned char c : req.url)
        if (c <= 0x20 || c == 0x7f) return fail("invalid URL: it contains a blank or a control character");
    std::string lowered;
    for (std::size_t i = 0; i < req.url.size() && i < 8; ++i)
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(req.url[i]))));
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
        // A scheme is quoted only when "://" comes at most 32 bytes in, so a match deep inside a
        // long URL does not put its whole beginning into the error.
        std::size_t colon = req.url.find("://");
        return fail(colon == std::string::npos || colon > 32
                        ? std::string("invalid URL: no http or https scheme")
                        : fmt::format("URL scheme `{}` is not allowed (only http and https)", req.url.substr(0, colon)));
    }
    auto t = std::make_shared<Transfer>();
    t->secrets = collect_secrets(req);
    t->passwords = url_masks(req.url);
    t->request = std::move(req);
    t->mode = mode;
    t->redirects_left = opt.max_redirects;
    t->redirect_check = opt.redirect_check;
    {
        CURLU* u = curl_url();
        // `ok` short-circuits: after the first failure no further part is read and the remaining
        // pointers stay null, which the clean-up calls below accept.
        bool ok = u && curl_url_set(u, CURLUPART_URL, t->request.url.c_str(), 0) == CURLUE_OK;
        char* host = nullptr;
        char* port = nullptr;
        char* scheme = nullptr;
        ok = ok && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK
             && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK
             && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        if (ok) {
            std::string h(host);
            for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The lower-cased host and the explicit port make equal origins equal as strings:
            // https with host "Example" and no port gives host "example" and port 443.
            t->origin = fmt::format("{}://{}:{}", scheme, h, port);
        }
        curl_free(host);
        curl_free(port);
        curl_free(scheme);
        curl_url_cleanup(u);
        if (!ok) return fail(fmt::format("invalid URL {}", detail::redact_url(t->request.url)));
    }
    if (opt.timeout) {
        auto now = rt::Clock::now();
        // A time-out beyond the clock's range is no limit at all.
        if (*opt.timeout < rt::Clock::time_point::max() - now) {
            t->timeout = *opt.timeout;
            t->deadline = now + *opt.timeout;
        }
    }
    if (auto err = detail::check_headers(t->request.headers))
        return fail(fmt::format("{}: {}", detail::redact_url(t->request.url), *err));
    return t;
}

struct Ready {
    Engine* engine;
    std::shared_ptr<Transfer> transfer;
};

// The engine and a transfer set up to be submitted.
std::expected<Ready, HttpError> ready(const ClientOptions& opt, Request&& req, Mode mode) {
    auto engine = Engine::get();
    if (!engine) return std::unexpected(HttpError{HttpError::Kind::Build, engine.error(), 0});
    // Tested before prepare(), so a zero or negative time-out is reported as Timeout even when the
    // URL is bad, and req.url is still readable because the request has not been moved yet.
    if (opt.timeout && opt.timeout->count() <= 0)  // curl reads 0 as "no limit"; ours means "no time at all"
        return std::unexpected(
            HttpError{HttpError::Kind::Timeout, fmt::format("{}: operation timed out after 0 ms", detail::redact_url(req.url)), 0});
    auto t = prepare(opt, std::move(req), mode);
    if (!t) return std::unexpected(std::move(t.error()));
    // The handle is set up here, on the calling thread: the engine threads only drive sockets.
    if (auto err = detail::init_transfer(**t)) {
        std::string text = fmt::format("{}: {}", detail::redact_url((*t)->request.url), *err);
        return std::unexpected(HttpError{HttpError::Kind::Send, detail::scrub(std::move(text), (*t)->secrets, (*t)->passwords), 0});
    }
    return Ready{*engine, std::move(*t)};
}

struct Started {
    Engine* engine;
    std::shared_ptr<Transfer> transfer;
    HeadResult head;
};

// Submits the request and waits for the head (Stream) or the whole response (Buffer).
std::expected<Started, HttpError> start(const ClientOptions& opt, Request&& req, Mode mode,
                                        const rt::CancelToken& token, rt::Receiver<std::string>* chunks) {
    // A token that has already ended fails here, before anything is built or submitted.
    if (token.cancelled()) return std::unexpected(token_error(token.status()));
    auto r = ready(opt, std::move(req), mode);
    if (!r) return std::unexpected(std::move(r.error()));
    std::shared_ptr<Transfer>& t = r->transfer;
    Engine* e = r->engine;
    auto [head_tx, head_rx] = rt::oneshot<HeadResult>();
    t->head_tx = std::move(head_tx);
    if (mode == Mode::Stream) {
        // At least one slot, even for stream_buffer = 0. Both senders are stored before submit(),
        // since from then on the engine's thread may use the transfer.
        auto [tx, rx] = rt::Channel<std::string>::bounded(std::max<std::size_t>(1, opt.stream_buffer));
        t->chunk_tx = std::move(tx);
        *chunks = std::move(rx);
    }
    rt::BlockingScope scope;
    if (!scope.ok()) return std::unexpected(token_error(scope.status()));
    e->submit(t);
    // The callback holds its own reference, so the transfer is still alive if the token ends on
    // another thread. It is registered after submit(), so it cannot ask the engine to cancel a
    // transfer not yet handed over.
    rt::CancelRegistration reg = token.on_cancel([e, tr = t]() noexcept { e->cancel(tr); });
    auto head = head_rx.recv(token);
    // The token stops governing the transfer here: a stream outlives this call, and each next()
    // brings its own token.
    reg.reset();
    if (!head) {
        e->cancel(t);
        return std::unexpected(token_error(head.error()));
    }
    // The token may have ended while the answer was on its way, its callback cancelling the
    // transfer: that cancellation is reported with the token's own reason (a deadline stays a
    // deadline), and a stream head is not handed out over a body that may already be cut off.
    if (token.cancelled()) {
        bool engine_cancelled = !*head && head->error().kind == HttpError::Kind::Cancelled;
        // A complete buffered response is kept even if the token has just ended, and so is a
        // failure of another kind, such as Timeout or Refused.
        if (engine_cancelled || (mode == Mode::Stream && *head)) {
            e->cancel(t);
            return std::unexpected(token_error(token.status()));
        }
    }
    return Started{e, std::move(t), std::move(*head)};
}

}  // namespace

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
    // Fetched only to report a failed start early; ready() asks for the engine again on each
    // request.
    auto engine = Engine::get();
    if (!engine) return std::unexpected(HttpError{HttpError::Kind::Build, engine.error(), 0});
    return HttpClient(options);
}

std::expected<Response, HttpError> HttpClient::send(Request request, const rt::CancelToken& token) const {
    auto s = start(options_, std::move(request), Mode::Buffer, token, nullptr);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::move(s->head);
}

// Keeps the transfer and the receiving end of its chunk channel while the caller reads. stream()
// fills it by position, so the order of the first three fields matters; `generation` is taken at
// that moment.
struct ResponseStream::Impl {
    Engine* engine;
    std::shared_ptr<Transfer> transfer;
    rt::Receiver<std::string> chunks;
    std::uint64_t generation = rt::fork_generation();

    // Opened before fork(): the engine thread feeding it stayed with the parent.
    bool stale() const noexcept { return generation != rt::fork_generation(); }

    ~Impl() {
        if (!stale()) {
            engine->cancel(std::move(transfer));  // no-op once the body has ended
            return;
        }
        // The transfer's handle and the channel's lock belong to the parent's engine: leaked.
        (void)new std::shared_ptr<Transfer>(std::move(transfer));
        (void)new rt::Receiver<std::string>(std::move(chunks));
    }
};

std::expected<ResponseStream, HttpError> HttpClient::stream(Request request, const rt::CancelToken& token) const {
    rt::Receiver<std::string> chunks;
    auto s = start(options_, std::move(request), Mode::Stream, token, &chunks);
    if (!s) return std::unexpected(std::move(s.error()));
    // start() also succeeds when the engine answered with an error, so the head needs its own
    // check.
    if (!s->head) {
        s->engine->cancel(s->transfer);
        return std::unexpected(std::move(s->head.error()));
    }
    ResponseStream out;
    out.status_ = s->head->status;
    out.headers_ = std::move(s->head->headers);
    out.impl_.reset(new ResponseStream::Impl{s->engine, std::move(s->transfer), std::move(chunks)});
    return out;
}

std::expected<void, HttpError> HttpClient::send_detached(Request request, Done done) const {
    auto r = ready(options_, std::move(request), Mode::Detached);
    if (!r) return std::unexpected(std::move(r.error()));
    // Set only after ready() has succeeded: on an early failure the error is returned and `done`
    // is never called. It must be in place before submit() hands the transfer over.
    r->transfer->on_done = std::move(done);
    r->engine->submit(std::move(r->transfer));
    return {};
}

// Defaulted here, after Impl is complete, because code that may delete `impl_` needs its
// destructor.
ResponseStream::ResponseStream() noexcept = default;
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

// Gives a chunk, an empty optional at the end of the body, or an error. When the token ends the
// wait, the transfer is not cancelled here, so the caller may try again with another token.
std::expected<std::optional<std::string>, HttpError> ResponseStream::next(const rt::CancelToken& token) {
    if (!impl_) return std::optional<std::string>();
    if (impl_->stale())
        return std::unexpected(HttpError{HttpError::Kind::Send,
                                         fmt::format("{}: the response was started before fork() and cannot be read in this process",
                                                     detail::redact_url(impl_->transfer->request.url)),
                                         0});
    // The HTTP engine feeds the chunks: a wait for one comes back by itself, however long the reply
    // takes, and work in line waits for it.
    std::expected<std::string, rt::Status> chunk;
    {
        rt::detail::OnItselfScope fed_by_the_engine;
        chunk = impl_->chunks.recv(token);
    }
    Transfer& t = *impl_->transfer;
    if (chunk) {
        // Taking a chunk frees a slot, so a paused transfer can go on. exchange() clears the flag
        // so that one pause leads to one resume, and the lock is released before the engine is
        // called.
        bool resume = false;
        {
            std::lock_guard g(t.flow_m);
            resume = std::exchange(t.paused, false);
        }
        if (resume) impl_->engine->resume(impl_->transfer);
        return std::optional<std::string>(std::move(*chunk));
    }
    if (chunk.error() != rt::Status::closed) return std::unexpected(token_error(chunk.error()));
    std::lock_guard g(t.flow_m);
    // A closed channel means the body ended, whole or not; end_error tells which. It is copied, so
    // a further call can report the same failure.
    if (t.end_error) return std::unexpected(*t.end_error);
    return std::optional<std::string>();
}

std::expected<std::string, HttpError> ResponseStream::read_all(const rt::CancelToken& token) {
    std::string body;
    while (true) {
        auto chunk = next(token);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        if (!*chunk) return body;
        // The first chunk is moved in, so a body of one chunk is not copied here. One above the
        // limit goes on to the check below instead.
        if (body.empty() && (*chunk)->size() <= kMaxBufferedBody) {
            body = std::move(**chunk);
            continue;
        }
        if (!detail::append_within_limit(body, **chunk)) {
            // Built before impl_ is reset, because the URL is read from its transfer. After the
            // reset, next() reports the end of the body.
            HttpError e{HttpError::Kind::Send,
                        fmt::format("{}: {}", detail::redact_url(impl_->transfer->request.url), detail::body_limit_text()),
                        status_};
            impl_.reset();  // ends the transfer and closes its connection
            return std::unexpected(std::move(e));
        }
    }
}

// Three separate loads, so the figures may stem from slightly different moments and need not add
// up.
EngineStats engine_stats() noexcept {
    return EngineStats{detail::g_live_transfers.load(std::memory_order_relaxed),
                       detail::g_active_transfers.load(std::memory_order_acquire),
                       detail::g_completed.load(std::memory_order_acquire)};
}

}  // namespace corvane::net
