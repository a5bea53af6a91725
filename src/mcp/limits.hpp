// Bounds on what an MCP peer can make this process hold.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::mcp {

// One JSON-RPC line from a stdio peer (the server's standard output, or the host's standard input
// of `McpServer`); a longer line ends the session with an error.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What is kept of a stdio server's standard error: it only feeds debug traces, so a longer line
// keeps its last bytes and says how many were cut.
inline constexpr std::size_t kStderrTailBytes = std::size_t{64} << 10;

// Answers to server requests waiting to be sent; more are dropped (with a warning) while the
// server does not take them.
inline constexpr std::size_t kMaxQueuedAnswerBytes = std::size_t{16} << 20;

// How long the POST of each answer over HTTP may take, from its own start, when the request whose
// response carried the server's request has no time-out (with one, every answer's POST ends with it).
inline constexpr std::chrono::seconds kAnswerPostTimeout{300};

// How long a call waits for its reply holding its thread's place in the runtime's pools. Most
// replies come sooner (a server that answers at once, a few calls in flight), and giving the place
// up and taking it back would cost more than such a wait; a longer one gives it up (see
// ReplySlot::wait).
inline constexpr std::chrono::microseconds kReplyWaitInPlace{2000};
// The watch that gives such waits' places up looks at most this often: a wait's place is given up
// between kReplyWaitInPlace and that plus this, and the watch wakes once for all the waits due
// meanwhile rather than once for each.
inline constexpr std::chrono::microseconds kReplyWatchTick{1000};

}  // namespace corvane::mcp
