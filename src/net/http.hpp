// The HTTP client: requests, responses, streamed bodies, and the light per-object client that
// sends them through the process-wide engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "net/headers.hpp"
#include "rt/cancel.hpp"

namespace corvane::net {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

struct Request {
    Method method = Method::Get;
    std::string url;  // http or https only, redirects included
    HeaderList headers;
    std::string body;
    // The method as sent when it was given as text (set_method); empty: `method` decides.
    std::string method_text;
    // A redirect hop to another origin (scheme, host or port) ends the exchange with a Refused
    // error: for requests whose body carries a credential, which a hop would carry along.
    bool same_origin_redirects_only = false;
    // The URL's path goes out exactly as written: "." and ".." segments are not resolved. For
    // paths built from names a service listed and signed as built (a storage key may hold "..").
    // A redirect hop's path is the server's and is resolved as usual.
    bool path_as_is = false;

    static Request get(std::string url);
    // A POST of `body` with the given Content-Type.
    static Request post(std::string url, std::string body, std::string_view content_type = "application/json");

    Request& header(std::string name, std::string value, bool sensitive = false) &;
    Request&& header(std::string name, std::string value, bool sensitive = false) &&;

    // Sets the method from its name, any token ("GET", "PROPFIND"; names are case-sensitive).
    // A body is sent with any method but HEAD. The reason when `name` is not a token.
    std::optional<std::string> set_method(std::string_view name);
};

struct Response {
    std::uint16_t status = 0;
    HeaderList headers;
    std::string body;

    bool success() const noexcept { return status >= 200 && status <= 299; }
    const std::string* header(std::string_view name) const noexcept { return find_header(headers, name); }
};

namespace detail {
struct Transfer;
}

// A response whose body is read as it arrives. The engine queues at most a few chunks for it and
// pauses the transfer while the reader lags. Dropping the stream ends the transfer (and closes its
// connection if the body was not read to the end). Move-only; one reader at a time.
class ResponseStream {
public:
    ResponseStream() noexcept;
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    std::uint16_t status() const noexcept { return status_; }
    const HeaderList& headers() const noexcept { return headers_; }
    bool success() const noexcept { return status_ >= 200 && status_ <= 299; }

    // The next piece of the body, or nullopt once it has ended. A failure of the transfer (time-out,
    // reset, truncation) is returned once the chunks before it were taken; the HttpError's status is
    // this response's. When `token` ends first the result is Cancelled or Deadline, nothing is lost
    // and the stream stays usable.
    std::expected<std::optional<std::string>, HttpError> next(const rt::CancelToken& token = {});
    // The rest of the body; a body over kMaxBufferedBody fails (and ends the transfer).
    std::expected<std::string, HttpError> read_all(const rt::CancelToken& token = {});

private:
    friend class HttpClient;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t status_ = 0;
    HeaderList headers_;
};

struct ClientOptions {
    // One deadline for the whole exchange, from the start of the connection until the body has
    // been read (a streamed body included). None: no limit. Zero: every request times out at once.
    std::optional<std::chrono::nanoseconds> timeout;
    // Body chunks (up to 16 KiB each) queued for a stream's reader before the transfer pauses.
    std::size_t stream_buffer = 16;
    unsigned max_redirects = 10;
    // Asked before each redirect hop is followed, with the hop's absolute URL: a text refuses the
    // hop and ends the exchange with a Refused error carrying that text. Runs on an engine thread:
    // it must be quick and must not throw.
    std::function<std::optional<std::string>(std::string_view url)> redirect_check;
};

// One per owning object (model, tool, store): its settings, sharing the engine's threads and
// connection pools with every other client. Cheap to copy; safe to use from many threads at once.
class HttpClient {
public:
    // Starts the engine on first use; fails with a Build error when it cannot start.
    static std::expected<HttpClient, HttpError> create(ClientOptions options = {});

    // One exchange: waits for the whole response. A body over kMaxBufferedBody (net/limits.hpp)
    // fails the exchange with a Send error naming the limit. The token cancels it at once (the transfer is
    // removed and its connection closed); its deadline applies besides the client's time-out.
    std::expected<Response, HttpError> send(Request request, const rt::CancelToken& token = {}) const;
    // Waits for the response head; the body follows through the stream. `token` bounds the wait
    // for the head only.
    std::expected<ResponseStream, HttpError> stream(Request request, const rt::CancelToken& token = {}) const;
    // Sends without waiting: `done` gets the response's status and headers (its body is dropped),
    // or the failure, on an engine thread once the exchange has ended; it must be quick and must
    // not throw. The client's time-out bounds the exchange. A request that cannot start fails
    // here, and `done` is never called.
    using Done = std::function<void(std::expected<Response, HttpError>)>;
    std::expected<void, HttpError> send_detached(Request request, Done done) const;

    const ClientOptions& options() const noexcept { return options_; }

private:
    explicit HttpClient(ClientOptions options) noexcept : options_(options) {}
    ClientOptions options_;
};

// Counters of the engine, for leak checks and benchmarks.
struct EngineStats {
    std::size_t live_transfers;    // transfer records alive anywhere (engine, callers, streams)
    std::size_t active_transfers;  // transfers the engine is driving now
    std::uint64_t completed;       // transfers finished since start (redirect hops not counted)
};
EngineStats engine_stats() noexcept;

}  // namespace corvane::net
