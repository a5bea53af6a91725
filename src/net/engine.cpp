// The engine: a few threads (one per two processors, at most 4) drive every transfer of the
// process. Each has a curl multi handle with its connection pool (HTTP/1.1 keep-alive and HTTP/2
// multiplexing); the DNS cache and TLS sessions are shared by all of them. A calling thread always
// uses the same engine thread, so its calls reuse that one's connections, and the pools outlive
// the callers. One thread alone caps a process's calls per second: its time per request is
// mostly the kernel's (send, receive, waking the caller), which no thread can spare it.
// The engine threads only drive sockets: the calling thread sets up the easy handle (options,
// header lines, body) before it hands the transfer over through a command queue, and reads the
// reply after; once submitted, the curl handle is touched by its engine thread only. Each thread
// waits in epoll on the sockets curl names (the multi-socket interface), so each event costs work
// for its own transfer only, however many are in flight.
// A child made by fork() has none of the engine threads: it leaks the parent's engine, curl
// handles and share (touching them could write to the parent's connections), closes its copies
// of the parent's sockets, and starts an engine of its own on first use.
#include "net/detail/engine.hpp"
#include "net/detail/method.hpp"
#include "net/limits.hpp"
#include "net/masking.hpp"
#include "net/url.hpp"
#include "net/detail/sockets.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <array>
#include <bit>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

namespace corvane::net::detail {

std::atomic<std::size_t> g_live_transfers{0};
std::atomic<std::size_t> g_active_transfers{0};
std::atomic<std::uint64_t> g_completed{0};

Transfer::Transfer() { g_live_transfers.fetch_add(1, std::memory_order_relaxed); }

Transfer::~Transfer() {
    if (easy) curl_easy_cleanup(easy);  // normally returned to the pool already
    if (header_lines) curl_slist_free_all(header_lines);
    g_live_transfers.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::string part(CURLUPart p, unsigned flags = 0) const {
        char* s = nullptr;
        if (curl_url_get(h, p, &s, flags) != CURLUE_OK || !s) return {};
        std::string out(s);
        curl_free(s);
        return out;
    }
};

bool redirect_status(long code) noexcept {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t read_header(Transfer& t, char* ptr, size_t len) {
    // Every head and the trailers together: libcurl bounds a head, but keeps trailers without end.
    t.header_bytes += len;
    if (t.header_bytes > kMaxHeaderLines) {
        t.aborted = fmt::format("response header lines (heads and trailers) over the limit of {} MiB",
                                kMaxHeaderLines / kMiB);
        return 0;  // aborts the transfer; done() reports the limit
    }
    if (t.head_complete && !t.redirecting) return len;  // trailers
    std::string_view line(ptr, len);
    if (line.starts_with("HTTP/")) {  // a new head: a 1xx before it or a redirect hop is forgotten
        t.response.headers.clear();
        t.redirecting = false;
        t.head_complete = false;
        return len;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) {  // interim response; the real head follows
            t.response.headers.clear();
            return len;
        }
        // curl reads a length past 63 bits, or the last of two that differ, as no length or as
        // the length: the body would be cut at the wrong place or read to the close as if whole.
        if (auto fault = content_length_fault(t.response.headers)) {
            t.aborted = std::move(*fault);
            return 0;
        }
        t.response.status = static_cast<std::uint16_t>(code);
        t.head_complete = true;
        t.redirecting = redirect_status(code) && find_header(t.response.headers, "location");
        if (!t.redirecting && t.mode == Mode::Stream) {
            t.head_tx.send(Response{t.response.status, t.response.headers, {}});
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
        std::string& v = t.response.headers.back().value;  // obsolete line folding
        v.push_back(' ');
        v.append(content);
        return len;
    }
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    t.response.headers.push_back(Header{std::string(trim(content.substr(0, colon))),
                                        std::string(trim(content.substr(colon + 1))), false});
    return len;
}

size_t read_body(Transfer& t, char* ptr, size_t len) {
    if (t.mode == Mode::Detached) return len;  // nobody reads it
    if (t.mode == Mode::Buffer || t.redirecting) {
        if (t.redirecting) return len;
        if (!append_within_limit(t.response.body, std::string_view(ptr, len))) {
            t.aborted = body_limit_text();
            return 0;  // aborts the transfer; done() reports the limit
        }
        return len;
    }
    std::lock_guard g(t.flow_m);
    rt::Status s = t.chunk_tx.try_send(std::string(ptr, len));
    if (s == rt::Status::ok) return len;
    if (s == rt::Status::full) {
        t.paused = true;  // the reader resumes us after taking a chunk
        return CURL_WRITEFUNC_PAUSE;
    }
    return 0;  // the reader is gone: abort
}

// Nothing may unwind through curl: a failure to allocate aborts the transfer instead.
size_t on_header(char* ptr, size_t size, size_t n, void* ud) {
    try {
        return read_header(*static_cast<Transfer*>(ud), ptr, size * n);
    } catch (...) {
        return 0;
    }
}

size_t on_body(char* ptr, size_t size, size_t n, void* ud) {
    try {
        return read_body(*static_cast<Transfer*>(ud), ptr, size * n);
    } catch (const std::bad_alloc&) {
        try {
            static_cast<Transfer*>(ud)->aborted = "out of memory holding the body";
        } catch (...) {
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

// Called before curl writes a request, on a new or a reused connection. When a reused connection
// closes before any reply byte, curl writes the request again on a new one by itself; the server
// may have acted on the first already, so that second write is refused for a method that is not
// idempotent, and the exchange fails instead.
int on_prereq(void* ud, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(ud);
    if (t.writes++ == 0 || t.idempotent) return CURL_PREREQFUNC_OK;
    try {
        const Request& r = t.request;
        std::string_view method = !r.method_text.empty() ? std::string_view(r.method_text)
                                  : r.method == Method::Patch ? "PATCH"
                                                              : "POST";
        t.aborted = fmt::format("the connection closed after the {0} request was sent, before any reply; the request "
                                "was not repeated ({0} is not idempotent)",
                                method);
    } catch (...) {
        t.aborted = "the connection closed after the request was sent; it was not repeated";
    }
    return CURL_PREREQFUNC_ABORT;
}

bool parse_origin(std::string_view url, std::string& scheme, std::string& origin) {
    UrlHandle u;
    if (!u.h) return false;
    std::string s(url);
    if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
    scheme = u.part(CURLUPART_SCHEME);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host = u.part(CURLUPART_HOST);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    origin = fmt::format("{}://{}:{}", scheme, host, u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
    return !host.empty();
}

}  // namespace

namespace {

// DNS cache and TLS sessions shared by the handles of all engine threads (curl cannot share one
// connection pool across threads).
CURLSH* g_share = nullptr;
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void share_unlock(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

CURLSH* make_share() {
    CURLSH* s = curl_share_init();
    if (!s) return nullptr;
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &share_lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &share_unlock);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
}

// Easy handles are reused: curl_easy_init takes a process-wide spin lock that many caller threads
// would fight over, and a reset handle is cheaper than a new one.
// Never destroyed: engine and runtime threads may return handles while statics are destroyed.
std::mutex g_handles_m;
std::vector<CURL*>& g_handles = *new std::vector<CURL*>;
constexpr std::size_t kKeptHandles = 256;

std::atomic<Engine*> g_engine{nullptr};
std::mutex g_engine_m;  // building the engine

}  // namespace

CURL* take_handle() noexcept {
    CURL* h = nullptr;
    {
        std::lock_guard g(g_handles_m);
        if (!g_handles.empty()) {
            h = g_handles.back();
            g_handles.pop_back();
        }
    }
    if (!h) return curl_easy_init();
    curl_easy_reset(h);
    return h;
}

void return_handle(CURL* h) noexcept {
    if (!h) return;
    {
        std::lock_guard g(g_handles_m);
        if (g_handles.size() < kKeptHandles) {
            try {
                g_handles.push_back(h);
                return;
            } catch (...) {
            }
        }
    }
    curl_easy_cleanup(h);
}

bool append_within_limit(std::string& body, std::string_view piece) {
    const std::size_t size = body.size() + piece.size();
    if (size > kMaxBufferedBody) return false;
    // Powers of two up to the limit (itself one): the last growth copies half the limit, never
    // nearly all of it.
    if (size > body.capacity()) body.reserve(std::min(std::bit_ceil(size), kMaxBufferedBody));
    body.append(piece);
    return true;
}

std::string body_limit_text() {
    return fmt::format("response body over the limit of {} MiB on a body read whole", kMaxBufferedBody / kMiB);
}

std::size_t engine_threads_for(long online) noexcept {
    if (online <= 0) return 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(online) / 2, 1, 4);
}

std::string redact_url(std::string_view url) {
    UrlHandle u;
    std::string s(url);
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "<invalid URL>";
    // A password pasted unencoded with a '/', '?' or '#': curl reads a piece of it as the port or
    // the path. Shown as a person reads it, masked, without the query.
    if (const auto info = url_user_info(url); info && info->find_first_of("/?#") != std::string_view::npos) {
        std::string masked = masked_url(url);
        return masked.substr(0, masked.find_first_of("?#"));
    }
    std::string out = u.part(CURLUPART_SCHEME) + "://" + u.part(CURLUPART_HOST);
    if (std::string port = u.part(CURLUPART_PORT); !port.empty()) out += ":" + port;
    out += u.part(CURLUPART_PATH);
    return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets, const Secrets& passwords) {
    for (const std::string& s : secrets) {
        if (s.size() < 4) continue;  // too short to tell from ordinary text
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
            text.replace(at, s.size(), "[redacted]");
    }
    return passwords.empty() ? text : masked_text(text, passwords);
}

std::optional<std::string> check_headers(const HeaderList& headers) {
    for (const Header& h : headers) {
        if (!valid_header_name(h.name)) return std::string("invalid header name");
        if (!valid_header_value(h.value)) return fmt::format("invalid value for header `{}`", h.name);
        if (is_framing_header(h.name)) return fmt::format("header `{}` is written by the HTTP client itself", h.name);
    }
    return std::nullopt;
}

std::optional<std::string> apply_request(Transfer& t) {
    CURL* e = t.easy;
    const Request& r = t.request;
    // Reset what an earlier hop may have set.
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    bool has_body = false;
    if (!r.method_text.empty())
        has_body = set_method_text(e, r);
    else switch (r.method) {
        case Method::Get: break;
        case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
        case Method::Post:
        case Method::Put:
        case Method::Patch:
        case Method::Delete:
            if (r.method == Method::Delete && r.body.empty()) {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
                break;
            }
            has_body = true;
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            if (r.method != Method::Post)
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method == Method::Put     ? "PUT"
                                                           : r.method == Method::Patch ? "PATCH"
                                                                                       : "DELETE");
            break;
    }
    t.idempotent = idempotent(r);
    t.writes = 0;
    curl_slist* lines = nullptr;
    auto add = [&lines](const std::string& l) {
        curl_slist* n = curl_slist_append(lines, l.c_str());
        if (n) lines = n;
        return n != nullptr;
    };
    bool ok = true;
    std::optional<std::string> err = check_headers(r.headers);  // checked by the caller already
    if (!err) {
        for (const Header& h : r.headers)  // "Name;" is curl's spelling of an empty value
            ok = ok && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // curl would otherwise add a form Content-Type and an Expect: 100-continue of its own.
    if (!err && has_body && !find_header(r.headers, "content-type")) ok = ok && add("Content-Type:");
    if (!err) ok = ok && add("Expect:");
    if (!err && !ok) err = "out of memory building the header lines";
    if (err) {
        curl_slist_free_all(lines);
        return err;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines);
    if (t.header_lines) curl_slist_free_all(t.header_lines);
    t.header_lines = lines;
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, r.path_as_is ? 1L : 0L);
    if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK) return "invalid URL";
    return std::nullopt;
}

struct Engine::Impl {
    struct Cmd {
        enum class Op : std::uint8_t { Add, Cancel, Resume } op;
        std::shared_ptr<Transfer> t;
    };

    CURLM* multi = nullptr;
    int epfd = -1;
    int wakefd = -1;  // eventfd: commands are waiting

    // Only a loop that failed to start is deleted; the running one lives until the process ends.
    ~Impl() {
        if (multi) curl_multi_cleanup(multi);  // closes the pooled connections
        if (epfd >= 0) ::close(epfd);
        if (wakefd >= 0) ::close(wakefd);
    }
    std::mutex m;
    std::vector<Cmd> cmds;  // guarded by m
    // Set while the engine thread waits (or is about to wait) in epoll: only then does a new
    // command need the eventfd to wake it. A busy engine finds new commands at its next step.
    std::atomic<bool> waiting{false};
    // Engine thread only.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
    std::set<std::pair<rt::Clock::time_point, Transfer*>> deadlines;
    std::optional<rt::Clock::time_point> curl_timer;  // when curl wants socket_action(TIMEOUT)

    void post(Cmd c) noexcept {
        try {
            std::lock_guard g(m);
            cmds.push_back(std::move(c));
        } catch (...) {
            return;  // out of memory: the deadline still ends the transfer
        }
        // Pairs with step(): either the engine sees this command before it waits, or this sees
        // it waiting and wakes it (both sides sequentially consistent).
        if (!waiting.load()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
        auto* self = static_cast<Impl*>(userp);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(self->epfd, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        int op = socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(self->epfd, op, s, &ev) != 0) {
            // The socket's registration and curl's memory of it can disagree when a descriptor
            // number is reused; settle on what the kernel says.
            op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            ::epoll_ctl(self->epfd, op, s, &ev);
        }
        if (!socketp) curl_multi_assign(self->multi, s, self);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (timeout_ms < 0)
            self->curl_timer.reset();
        else
            self->curl_timer = rt::Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    void run() {
        pthread_setname_np(pthread_self(), "corvane-http");
        while (true) {
            try {
                step();
            } catch (...) {
                // Out of memory inside one step: the transfers involved end at their deadlines or
                // with their callers; the engine itself goes on.
            }
        }
    }

    void run_commands() {
        std::vector<Cmd> batch;
        {
            std::lock_guard g(m);
            batch.swap(cmds);
        }
        for (Cmd& c : batch) {
            try {
                switch (c.op) {
                    case Cmd::Op::Add: add(c.t); break;
                    case Cmd::Op::Cancel:
                        if (c.t->active) finish(*c.t, HttpError{HttpError::Kind::Cancelled, "cancelled", 0});
                        break;
                    case Cmd::Op::Resume:
                        if (c.t->active) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
                        break;
                }
            } catch (...) {
                if (c.op == Cmd::Op::Add && !c.t->active && !c.t->finished)
                    deliver(*c.t, HttpError{HttpError::Kind::Send, "out of memory", 0});
            }
        }
    }

    void step() {
        run_commands();
        int wait_ms = 1000;
        auto now = rt::Clock::now();
        auto until = [&](rt::Clock::time_point tp) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(tp - now).count();
            wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
        };
        if (curl_timer) until(*curl_timer);
        if (!deadlines.empty()) until(deadlines.begin()->first);
        waiting.store(true);
        {
            std::lock_guard g(m);
            if (!cmds.empty()) wait_ms = 0;  // posted since run_commands: look, do not sleep
        }
        epoll_event evs[64];
        int n = ::epoll_wait(epfd, evs, 64, wait_ms);
        waiting.store(false);
        int running = 0;
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == wakefd) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(wakefd, &v, sizeof v);
                continue;  // the commands run at the top of the next step
            }
            int flags = 0;
            if (evs[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
            if (evs[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
            if (evs[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
            curl_multi_socket_action(multi, fd, flags, &running);
        }
        if (curl_timer && *curl_timer <= rt::Clock::now()) {
            curl_timer.reset();
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            done(*t, msg->data.result);
        }
        now = rt::Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            Transfer& t = *deadlines.begin()->second;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.timeout).count();
            finish(t, failure(t, HttpError::Kind::Timeout, fmt::format("operation timed out after {} ms", ms)));
        }
    }

    void release_handle(Transfer& t) noexcept { return_handle(std::exchange(t.easy, nullptr)); }

    void add(const std::shared_ptr<Transfer>& t) {
        if (t->finished) return;
        std::optional<std::string> err;
        if (!t->easy) {
            err = "could not create a curl handle";
        } else if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
            err = curl_multi_strerror(mc);
        }
        if (err) {
            release_handle(*t);
            deliver(*t, failure(*t, HttpError::Kind::Send, *err));
            return;
        }
        t->active = true;
        t->in_multi = true;
        if (t->deadline) deadlines.emplace(*t->deadline, t.get());
        g_active_transfers.fetch_add(1, std::memory_order_relaxed);
        active.emplace(t.get(), t);
    }

    HttpError failure(const Transfer& t, HttpError::Kind kind, std::string_view message) const {
        std::string text = scrub(fmt::format("{}: {}", redact_url(t.request.url), message), t.secrets, t.passwords);
        return HttpError{kind, std::move(text), t.head_complete && !t.redirecting ? t.response.status : std::uint16_t(0)};
    }

    void done(Transfer& t, CURLcode rc) {
        if (rc == CURLE_OK && t.redirecting) {
            if (auto err = follow_redirect(t)) finish(t, std::move(*err));
            return;
        }
        if (rc == CURLE_OK) {
            finish(t, std::nullopt);
            return;
        }
        if (!t.aborted.empty()) {
            finish(t, failure(t, HttpError::Kind::Send, t.aborted));
            return;
        }
        std::string_view message = t.errbuf[0] ? std::string_view(t.errbuf) : curl_easy_strerror(rc);
        finish(t, failure(t, rc == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout : HttpError::Kind::Send,
                          message));
    }

    std::optional<HttpError> follow_redirect(Transfer& t) {
        auto fail = [&](std::string_view why) { return failure(t, HttpError::Kind::Send, why); };
        if (t.redirects_left == 0) return fail("too many redirects");
        char* loc = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &loc);
        std::string scheme, origin;
        if (!loc || !parse_origin(loc, scheme, origin)) return fail("redirect to an unusable location");
        if (scheme != "http" && scheme != "https") return fail("redirect to a scheme other than http or https");
        if (auto refusal = check_hop(t, loc, origin)) return refusal;
        Request& r = t.request;
        long code = t.response.status;
        if ((code == 303 && r.method != Method::Head) || ((code == 301 || code == 302) && r.method == Method::Post)) {
            r.method = Method::Get;
            r.method_text.clear();
            r.body.clear();
            std::erase_if(r.headers, [](const Header& h) {
                return iequals(h.name, "content-type") || iequals(h.name, "content-length");
            });
        }
        // Credentials stay with the origin they were meant for.
        if (origin != t.origin)
            std::erase_if(r.headers, [](const Header& h) { return h.sensitive || is_credential_header(h.name); });
        r.url = loc;
        r.path_as_is = false;
        t.origin = std::move(origin);
        if (std::size_t q = r.url.find('?'); q != std::string::npos) t.secrets.push_back(r.url.substr(q + 1));
        // curl gives the hop as it read it: what a password pasted unencoded into the Location put
        // into other parts is known from the header as written, for every later text of the transfer.
        if (const std::string* written = t.response.header("Location"); written && written->find("://") != std::string::npos)
            t.passwords.add(url_masks(*written));
        t.passwords.add(url_masks(r.url));
        --t.redirects_left;
        curl_multi_remove_handle(multi, t.easy);
        t.in_multi = false;
        t.response = Response{};
        t.head_complete = false;
        t.redirecting = false;
        t.errbuf[0] = 0;
        if (auto err = apply_request(t)) return fail(*err);
        if (CURLMcode mc = curl_multi_add_handle(multi, t.easy); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
        t.in_multi = true;
        return std::nullopt;
    }

    // Ends an active transfer: releases its curl handle (closing the connection if the exchange was
    // cut short) and delivers the outcome.
    void finish(Transfer& tr, std::optional<HttpError> err) {
        auto it = active.find(&tr);
        if (it == active.end()) return;
        std::shared_ptr<Transfer> keep = std::move(it->second);
        active.erase(it);
        Transfer& t = *keep;
        if (t.deadline) deadlines.erase({*t.deadline, &t});
        // Counted as ended before its connection can close: a peer that sees the close, and
        // whoever hears of it from the peer, never finds the transfer still counted as active.
        g_active_transfers.fetch_sub(1, std::memory_order_release);
        g_completed.fetch_add(1, std::memory_order_release);
        if (t.in_multi) curl_multi_remove_handle(multi, t.easy);
        t.in_multi = false;
        release_handle(t);
        t.active = false;
        deliver(t, std::move(err), std::move(keep));
    }

    // `keep` (the engine's own reference, if the caller passes it) is dropped before the waiting
    // caller is woken, so a caller holding its answer finds the engine done with the transfer.
    void deliver(Transfer& t, std::optional<HttpError> err, std::shared_ptr<Transfer> keep = nullptr) {
        t.finished = true;
        std::optional<HeadResult> head;
        if (t.mode != Mode::Stream || !t.head_complete || t.redirecting) {
            if (err)
                head.emplace(std::unexpected(std::move(*err)));
            else
                head.emplace(std::move(t.response));
            err.reset();  // a stream's reader never saw a head: nothing more to tell
        }
        if (t.mode == Mode::Stream) {
            {
                std::lock_guard g(t.flow_m);
                t.end_error = std::move(err);
            }
            t.chunk_tx.close();
            t.chunk_tx = rt::Sender<std::string>();
        }
        if (!head) return;
        if (t.mode == Mode::Detached) {
            std::function<void(HeadResult)> done = std::move(t.on_done);
            keep.reset();  // `t` may be gone from here on
            if (done) {
                try {
                    done(std::move(*head));
                } catch (...) {  // the callback's own failure is its own: the engine goes on
                }
            }
            return;
        }
        rt::OneshotSender<HeadResult> tx = std::move(t.head_tx);
        keep.reset();  // `t` may be gone from here on
        tx.send(std::move(*head));
    }
};

std::expected<Engine*, std::string> Engine::get() {
    if (Engine* e = g_engine.load(std::memory_order_acquire)) return e;
    std::lock_guard g(g_engine_m);
    if (Engine* e = g_engine.load(std::memory_order_acquire)) return e;
    static bool global_ok = false;
    if (!global_ok) {
        if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            return std::unexpected(fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(rc)));
        global_ok = true;
    }
    if (!g_share && !(g_share = make_share())) return std::unexpected(std::string("could not create the curl share handle"));
    std::vector<Impl*> loops;
    const std::size_t wanted = engine_threads_for(sysconf(_SC_NPROCESSORS_ONLN));
    std::string first_error;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto loop = start_loop();
        if (!loop) {
            first_error = std::move(loop.error());
            break;  // fewer threads will do; none is a failure
        }
        loops.push_back(*loop);
    }
    if (loops.empty()) return std::unexpected(std::move(first_error));
    auto* e = new Engine(std::move(loops));
    g_engine.store(e, std::memory_order_release);
    return e;
}

void Engine::after_fork_in_child() noexcept {
    // Other threads may have held any of these locks at fork(): all are made anew, unlocked.
    new (&g_engine_m) std::mutex;
    new (&g_handles_m) std::mutex;
    for (auto& m : g_share_locks) new (&m) std::mutex;
    // Pooled easy handles may still refer to the parent's share and connections: leaked.
    new (&g_handles) std::vector<CURL*>;  // the vector object only: its buffer is leaked
    g_share = nullptr;
    if (Engine* old = g_engine.exchange(nullptr, std::memory_order_relaxed)) {
        for (Impl* loop : old->loops_) {
            // The epoll set and the eventfd are the parent's too: never used here again.
            ::close(std::exchange(loop->epfd, -1));
            ::close(std::exchange(loop->wakefd, -1));
        }
    }
    sockets_after_fork_in_child();
    // The parent's transfers are not this process's (and are never destroyed here).
    g_live_transfers.store(0, std::memory_order_relaxed);
    g_active_transfers.store(0, std::memory_order_relaxed);
}

namespace {
[[maybe_unused]] const bool g_fork_handlers_installed =
    pthread_atfork(&sockets_before_fork, &sockets_after_fork_in_parent, &Engine::after_fork_in_child) == 0;
}  // namespace

std::expected<Engine::Impl*, std::string> Engine::start_loop() {
    auto made = new_loop();
    if (!made) return made;
    Impl* impl = *made;
    try {
        std::thread(&Impl::run, impl).detach();  // lives until the process ends
    } catch (const std::exception& ex) {
        delete impl;
        return std::unexpected(fmt::format("could not start the HTTP engine thread: {}", ex.what()));
    }
    return impl;
}

std::expected<Engine::Impl*, std::string> Engine::new_loop() {
    auto* impl = new (std::nothrow) Impl;
    if (!impl) return std::unexpected(std::string("out of memory"));
    impl->multi = curl_multi_init();
    if (!impl->multi) {
        delete impl;
        return std::unexpected(std::string("could not create the curl multi handle"));
    }
    // Idle connections kept for reuse. curl's default scales with the transfers in flight, which
    // would close most of the pool between two bursts of calls.
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 64L);
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl);
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl);
    impl->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = impl->wakefd;
    if (impl->epfd < 0 || impl->wakefd < 0 || ::epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->wakefd, &wake) != 0) {
        std::string why = fmt::format("could not set up the HTTP engine's event loop: {}", std::strerror(errno));
        delete impl;
        return std::unexpected(std::move(why));
    }
    return impl;
}

void Engine::submit(std::shared_ptr<Transfer> t) {
    static std::atomic<std::uint32_t> next_thread{0};
    thread_local const std::uint32_t mine = next_thread.fetch_add(1, std::memory_order_relaxed);
    t->loop = mine % static_cast<std::uint32_t>(loops_.size());
    Impl* loop = loop_of(*t);
    loop->post({Impl::Cmd::Op::Add, std::move(t)});
}

void Engine::cancel(std::shared_ptr<Transfer> t) noexcept {
    if (stale()) return;
    Impl* loop = loop_of(*t);
    loop->post({Impl::Cmd::Op::Cancel, std::move(t)});
}

void Engine::resume(std::shared_ptr<Transfer> t) noexcept {
    if (stale()) return;
    Impl* loop = loop_of(*t);
    loop->post({Impl::Cmd::Op::Resume, std::move(t)});
}

std::optional<std::string> init_transfer(Transfer& t) {
    if (!t.easy) t.easy = take_handle();
    if (!t.easy) return std::string("could not create a curl handle");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_SHARE, g_share);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours: see follow_redirect
    // Over TLS, wait for a connection being set up to tell (by ALPN) whether it multiplexes
    // before opening another. Plain http learns that only from a response, so it never waits.
    if (t.origin.starts_with("https:")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Larger reads for streamed bodies: fewer, bigger chunks through the channel. A read returns
    // whatever has arrived, so small events are not held back by it.
    if (t.mode == Mode::Stream) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);  // a proxy's CONNECT reply is no head of ours
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (t.deadline) {
        // curl's own limit as a second line; 0 would mean "none" to curl.
        auto ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(t.timeout).count());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    return apply_request(t);
}

}  // namespace corvane::net::detail
