#include "loaders/loader.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::loaders {

std::string LoaderError::to_string() const {
    switch (kind) {
        case Kind::Io: return "io: " + text;
        case Kind::Json: return "json: " + text;
        case Kind::Glob: return "glob: " + text;
        case Kind::Utf8: return "utf-8: " + text;
        case Kind::Http: return "http: " + text;
        case Kind::Csv: return "csv: " + text;
        case Kind::Other: return text;
    }
    return text;
}

std::string path_text(std::string_view path) { return core::utf8_lossy(path); }

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

LoaderResult<std::string> read_file_bytes(const std::string& path) {
    // The system would read the path only up to a NUL: another file than the one named.
    if (path.find('\0') != std::string::npos) return std::unexpected(LoaderError::io(kNulInPath));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(LoaderError::io(os_error_text(errno)));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(LoaderError::io(os_error_text(errno)));
    if (S_ISDIR(st.st_mode)) return std::unexpected(LoaderError::io(os_error_text(EISDIR)));
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(LoaderError::io(os_error_text(errno)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

LoaderResult<std::string> read_text_file(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (bytes && !core::utf8_valid(*bytes))
        return std::unexpected(LoaderError::io("stream did not contain valid UTF-8"));
    return bytes;
}

}  // namespace corvane::loaders
