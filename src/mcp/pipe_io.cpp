#include "mcp/pipe_io.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "rt/process.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

namespace corvane::mcp {
namespace {

// Blocks SIGPIPE on this thread for the scope; a SIGPIPE raised meanwhile is taken off the thread
// before the mask is restored, so it never reaches the process's handler or default action.
class NoSigpipe {
public:
    NoSigpipe() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~NoSigpipe() {
        if (got_epipe_ && !was_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void saw_epipe() noexcept { got_epipe_ = true; }

private:
    sigset_t old_;
    bool was_pending_ = false;
    bool got_epipe_ = false;
};

}  // namespace

std::optional<PipeWriteError> write_all(int fd, std::string_view bytes,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        std::size_t* written) {
    NoSigpipe guard;
    std::size_t done = 0;
    struct Report {
        std::size_t* out;
        std::size_t& done;
        ~Report() {
            if (out) *out = done;
        }
    } report{written, done};
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n == 0) return PipeWriteError{false, "failed to write whole buffer"};
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EPIPE) guard.saw_epipe();
        if (err != EAGAIN && err != EWOULDBLOCK) return PipeWriteError{false, rt::os_error_text(err)};
        // The pipe is full: wait for room until the deadline.
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return PipeWriteError{true, {}};
            wait_ms = int(std::min<long long>(left.count(), 60'000));
        }
        pollfd p{fd, POLLOUT, 0};
        rt::BlockingScope waiting;  // as in read_some
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return PipeWriteError{false, rt::os_error_text(errno)};
    }
    return std::nullopt;
}

long read_some(int fd, char* buf, std::size_t cap) {
    // A reader waits on its peer for as long as the session lasts: on the blocking pool it gives
    // its place up meanwhile. Were no thread to be had for queued work, it reads on holding it. Its
    // job ends only when the program ends the session: no work waits in line for it.
    rt::detail::OnProgramScope for_the_session;
    rt::BlockingScope waiting;
    for (;;) {
        ssize_t n = ::read(fd, buf, cap);
        if (n >= 0) return long(n);
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return -err;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -errno;
    }
}

}  // namespace corvane::mcp
