// Writes to pipes that never raise SIGPIPE in this process, bounded by an optional deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp {

struct PipeWriteError {
    bool deadline = false;  // the deadline passed before the pipe took everything
    std::string text;       // otherwise the I/O error text
};

// Writes all of `bytes` to `fd` (blocking or not). A pipe whose reader is gone fails with EPIPE's
// text; the signal it raises is kept from the process. Bytes the pipe takes at once are never
// failed by the deadline.
// `written` (if given) receives the count of bytes the pipe took, also on failure.
std::optional<PipeWriteError> write_all(int fd, std::string_view bytes,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        std::size_t* written = nullptr);

// Reads up to `cap` bytes, waiting while the descriptor has none (a non-blocking one included).
// 0 at end of input; -errno on failure.
long read_some(int fd, char* buf, std::size_t cap);

}  // namespace corvane::mcp
