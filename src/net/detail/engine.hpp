// Internal to net: one transfer's record and the engine threads that drive the transfers, each
// through a curl multi handle of its own.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/http.hpp"
#include "net/masking.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace corvane::net::detail {

// Buffer: the whole response goes to the waiting caller. Stream: the head to the caller, the body
// through a channel. Detached: the status and headers go to a callback, the body is dropped.
enum class Mode : std::uint8_t { Buffer, Stream, Detached };

using HeadResult = std::expected<Response, HttpError>;

struct Transfer {
    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Set up by the caller, then touched only by the engine thread.
    CURL* easy = nullptr;  // taken from the handle pool and set up by the caller (init_transfer)
    std::uint32_t loop = 0;  // the engine thread driving it (set by Engine::submit)
    curl_slist* header_lines = nullptr;
    Request request;         // url normalised; body referenced by curl while the transfer runs
    std::string origin;      // scheme://host:port of request.url, for redirects
    Mode mode = Mode::Buffer;
    std::optional<rt::Clock::time_point> deadline;
    std::chrono::nanoseconds timeout{};
    unsigned redirects_left = 0;
    std::vector<std::string> secrets;  // texts scrubbed from any error
    Secrets passwords;  // passwords of the URLs, what curl misread of them and the parts meant (url_masks)
    std::function<std::optional<std::string>(std::string_view)> redirect_check;  // the client's, if any
    char errbuf[CURL_ERROR_SIZE] = {};

    // Engine thread only.
    Response response;
    bool head_complete = false;  // the final head has been read
    bool redirecting = false;    // the head is a redirect the engine will follow
    bool active = false;         // driven by the engine (in its table)
    bool in_multi = false;       // in the multi handle (not between two redirect hops)
    bool finished = false;
    std::size_t header_bytes = 0;  // header lines read so far, every head and the trailers
    // Why one of our callbacks aborted the transfer (a limit passed, an invalid Content-Length, a
    // request curl was about to send again); done() reports it instead of curl's own text.
    std::string aborted;
    bool idempotent = true;  // the method of the current hop may be sent twice
    unsigned writes = 0;     // times curl began writing the current hop's request

    // Delivery: the head (Stream) or the whole response (Buffer), or the failure before it.
    rt::OneshotSender<HeadResult> head_tx;
    // Detached mode: called on the engine thread with the outcome once the transfer has ended.
    std::function<void(HeadResult)> on_done;
    // Stream mode: body chunks; the engine pauses the transfer while the channel is full.
    rt::Sender<std::string> chunk_tx;
    std::mutex flow_m;
    bool paused = false;                 // guarded by flow_m
    std::optional<HttpError> end_error;  // guarded by flow_m; read after the channel closed
};

class Engine {
public:
    // The process-wide engine, started on first call; the text of the failure otherwise.
    static std::expected<Engine*, std::string> get();

    // Hands a transfer whose handle is set up (init_transfer) to the calling thread's engine
    // thread: always the same one for a thread, so that its calls reuse that one's connections.
    void submit(std::shared_ptr<Transfer> t);
    // Stops `t` at once if it still runs (its connection is closed). Safe from any thread, also
    // from a cancellation callback.
    void cancel(std::shared_ptr<Transfer> t) noexcept;
    // Continues a stream paused for a full channel.
    void resume(std::shared_ptr<Transfer> t) noexcept;

    // The fork child handler: forgets (leaks) the parent's engine, handles and share, so that
    // get() starts a new engine.
    static void after_fork_in_child() noexcept;

    struct Impl;

private:
    static std::expected<Impl*, std::string> new_loop();
    static std::expected<Impl*, std::string> start_loop();
    explicit Engine(std::vector<Impl*> loops) noexcept : loops_(std::move(loops)) {}
    Impl* loop_of(const Transfer& t) const noexcept { return loops_[t.loop]; }
    // The parent's engine, in a fork child: its threads are not there, and its descriptors are
    // closed (their numbers may be another's by now). Nothing may be posted to it.
    bool stale() const noexcept { return generation_ != rt::fork_generation(); }
    std::vector<Impl*> loops_;
    std::uint64_t generation_ = rt::fork_generation();
};

// Appends `piece` to a body read whole unless that makes it longer than kMaxBufferedBody; the
// buffer's capacity is a power of two, never beyond the limit.
bool append_within_limit(std::string& body, std::string_view piece);
// The text of a failure for a body read whole that passed kMaxBufferedBody.
std::string body_limit_text();

// Engine threads for `online` processors: one per two, at least 1 and at most 4.
std::size_t engine_threads_for(long online) noexcept;

// An easy handle from the process-wide pool (reset), or a new one; nullptr when curl cannot make
// one. Handles go back with return_handle once no multi handle holds them.
CURL* take_handle() noexcept;
void return_handle(CURL* h) noexcept;

// Takes a handle for t, sets the fixed options on it and applies the request; an error text on
// failure (the handle stays with t). Runs on the calling thread.
std::optional<std::string> init_transfer(Transfer& t);

// Why `headers` cannot be sent (a name that is no token, a value that could end its line), if so.
std::optional<std::string> check_headers(const HeaderList& headers);

// Sets the request's URL, method, body and header lines on t.easy. An error text when the request
// cannot be made (bad header, bad URL); the text quotes no credential.
std::optional<std::string> apply_request(Transfer& t);

// "scheme://host[:port]/path" of `url` (no user info, query or fragment), for error texts; with a
// password holding '/', '?' or '#' written unencoded, net::masked_url's reading without the query.
std::string redact_url(std::string_view url);

// `text` with every secret replaced whole, and what may come from the passwords masked
// (net::masked_text).
std::string scrub(std::string text, const std::vector<std::string>& secrets, const Secrets& passwords = {});

extern std::atomic<std::size_t> g_live_transfers;
extern std::atomic<std::size_t> g_active_transfers;
extern std::atomic<std::uint64_t> g_completed;

}  // namespace corvane::net::detail
