// Pipes: writes that never raise SIGPIPE in this process, bounded by an optional deadline, and
// reads line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/line_reader.hpp"
#include "rt/process.hpp"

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

// Reads `fd` to its end through `lines` (8192 bytes at a time), calling `on_line` per line until
// `status` says otherwise. The read error's text, if any.
template <class F>
std::optional<std::string> read_lines(int fd, LineReader& lines, LineReader::Status& status, F&& on_line) {
    char buf[8192];
    for (;;) {
        long n = read_some(fd, buf, sizeof buf);
        if (n < 0) return rt::os_error_text(int(-n));
        if (n == 0) break;
        status = lines.feed(std::string_view(buf, std::size_t(n)), on_line);
        if (status != LineReader::Status::Ok) return std::nullopt;
    }
    status = lines.finish(on_line);
    return std::nullopt;
}

}  // namespace corvane::mcp
