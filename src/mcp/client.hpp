// The MCP client session: JSON-RPC 2.0 over a child process's standard streams or Streamable HTTP.
//
// Every request takes the next id (from 1) and registers its reply slot in the pending table before
// any byte leaves the process, so a reply that comes at once always finds it. Incoming messages are
// routed by id; a message with a "method" member is a request or notification of the server, never
// a reply. One deadline bounds a request from its start: the write (or the HTTP exchange) and the
// wait for the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/error.hpp"
#include "mcp/limits.hpp"

namespace corvane::mcp {

using json = nlohmann::json;
using Outcome = std::expected<json, McpError>;
using Clock = std::chrono::steady_clock;

// Where one request's outcome lands: filled once by whoever routes the reply, waited on by the
// request. A plain deadline wait, so a request costs no timer registration.
class ReplySlot {
public:
    void fill(Outcome outcome);
    // The outcome, or nullopt when `deadline` (none: no bound) passed first. A filled slot wins
    // over a passed deadline. On a thread of the runtime the wait holds the thread's place in its
    // pool for kReplyWaitInPlace, then gives it up (rt::WaitPlace) for the rest.
    std::optional<Outcome> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
    std::optional<Outcome> try_take();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Outcome> value_;
};

// The most waits' posts the watch of waits in place looked at in one look since the last call
// (for tests: a look costs the waits in progress, not the threads that once waited).
std::size_t reply_watch_most_looked_at() noexcept;

// The table of requests waiting for their replies; shared by the client and its readers.
class PendingTable {
public:
    // Takes the next id and registers its reply slot; after `close` the slot holds the error at once.
    std::pair<std::uint64_t, std::shared_ptr<ReplySlot>> add();
    // Removes the slot of `id` (after a failed send or a time-out); a late reply is then dropped.
    void remove(std::uint64_t id);
    // Completes `id` when it waits; false when no such request waits.
    bool complete(std::uint64_t id, Outcome outcome);
    // Fails every waiting request with `error` (the server went away).
    void fail_all(const McpError& error);
    // Fails every waiting request and every later one with `error` (the session is over).
    void close(const McpError& error);
    // The error the table was closed with: once set, it is the session's answer to every message.
    std::optional<McpError> closed();
    bool waiting(std::uint64_t id);

private:
    std::mutex m_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> map_;
    std::optional<McpError> closed_;
};

// Which replies an incoming message may complete: any (stdio), only this one id (the response of
// the POST that sent that request), or none (the response of a POST that carried no request).
struct ReplyScope {
    enum class Kind : std::uint8_t { Any, Only, None };
    Kind kind = Kind::Any;
    std::uint64_t id = 0;
    static ReplyScope any() { return {}; }
    static ReplyScope only(std::uint64_t id) { return {Kind::Only, id}; }
    static ReplyScope none() { return {Kind::None, 0}; }
};

// Routes one incoming message. A reply completes its request (within `scope`); a reply for no
// waiting request is dropped. A server request yields the answer to send back: {} for "ping",
// -32601 for any other method. Notifications and anything else are dropped.
std::optional<json> route_message(PendingTable& table, const json& message, ReplyScope scope);

// The transport under a client.
class Transport {
public:
    virtual ~Transport() = default;
    // Hands one serialized message to the server. `id` is the request's id (none for a
    // notification). Over HTTP the response is read here and its messages routed. Fails with the
    // transport's error, or with `McpError::Timeout` when `deadline` passes first.
    virtual std::expected<void, McpError> send(const std::string& bytes, std::optional<std::uint64_t> id,
                                               std::optional<Clock::time_point> deadline,
                                               std::chrono::nanoseconds timeout) = 0;
};

class McpClient {
public:
    McpClient(std::unique_ptr<Transport> transport, std::shared_ptr<PendingTable> pending,
              std::shared_ptr<std::atomic<std::int64_t>> timeout_ns);
    ~McpClient();

    // One request; the reply's result ("result", or null when absent) or the failure.
    Outcome request(const std::string& method, json params);
    std::expected<void, McpError> notify(const std::string& method, json params);
    // The handshake: "initialize", then "notifications/initialized".
    std::expected<void, McpError> initialize();

    std::chrono::nanoseconds timeout() const noexcept;
    void set_timeout(std::chrono::nanoseconds t) noexcept;

private:
    std::unique_ptr<Transport> transport_;
    std::shared_ptr<PendingTable> pending_;
    std::shared_ptr<std::atomic<std::int64_t>> timeout_ns_;  // shared with the stdio reader
};

using McpClientPtr = std::shared_ptr<McpClient>;

// now + d, or none when that is beyond any practical bound.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds d);

// `timeout_s` whole seconds as a duration, saturating.
std::chrono::nanoseconds seconds_timeout(std::uint64_t timeout_s) noexcept;

// Starts `program` with `args` (inherited environment and working directory), starts the readers of
// its standard output and error, and runs the handshake under 30 seconds.
std::expected<McpClientPtr, McpError> connect_stdio(const std::string& program, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_s);

// A client of a Streamable HTTP endpoint; `headers` are sent on every POST after the fixed ones.
// `answer_limit` bounds the POST of each answer to a server's request under a request with no
// time-out (kAnswerPostTimeout; tests shorten it).
std::expected<McpClientPtr, McpError> connect_http(const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::uint64_t timeout_s,
                                                   std::chrono::nanoseconds answer_limit = kAnswerPostTimeout);

}  // namespace corvane::mcp
