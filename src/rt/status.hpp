// Outcomes of the runtime's blocking waits, and the runtime's own fault value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::rt {

// Result of a blocking wait or a channel/semaphore operation.
enum class Status : std::uint8_t {
    ok,
    cancelled,  // the caller's token was cancelled
    deadline,   // the caller's token passed its deadline
    closed,     // the other side is gone or the channel was closed
    empty,      // try_recv: nothing queued
    full,       // try_send: no room
    lagged,     // broadcast receiver fell behind (see BroadcastError::missed)
    no_thread,  // a worker could not be replaced while it waits (the OS refused a thread)
};

// Short English text for `s`, e.g. "cancelled", "deadline exceeded".
std::string_view describe(Status s) noexcept;

// "runtime: the operating system refused a thread to run a blocking task: <the OS's text>": what
// a task, a stream or a stream's run that could not have the thread it needed reports.
std::string refused_thread_message(int os_error);

// A fault of the runtime itself (it could not be built, or ran out of threads). Callers report it
// as an internal fault; `message` is a complete sentence.
struct InternalError {
    std::string message;
};

}  // namespace corvane::rt
