#include "rt/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rt/runtime.hpp"

extern char** environ;

namespace corvane::rt {
namespace {

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Closes what it holds on every early return of spawn.
struct FdPair {
    int r = -1, w = -1;
    ~FdPair() {
        close_fd(r);
        close_fd(w);
    }
    bool open() noexcept {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        r = p[0];
        w = p[1];
        return true;
    }
};

void set_nonblocking(int fd) noexcept {
    if (fd < 0) return;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) noexcept {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to exec: as given when it holds a slash, else the first executable file of that
// name on `path_value`. Fails with ENOENT (or EACCES when only unusable candidates exist).
std::expected<std::string, int> resolve_program(const std::string& program, std::string_view path_value) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    int err = ENOENT;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string dir(path_value.substr(start, end - start));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
        start = end + 1;
    }
    return std::unexpected(err);
}

// Adds the closing of every descriptor above 2 to the spawn's actions: one closefrom action where
// the C library has it (it uses close_range in the child), else a close action for each descriptor
// open now (a descriptor another thread opens meanwhile without close-on-exec can still slip by).
int close_above_stderr(posix_spawn_file_actions_t& fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return errno;
    int rc = 0;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= 2) continue;
        // A descriptor closed before the spawn runs is no failure: the action skips it.
        if ((rc = posix_spawn_file_actions_addclose(&fa, int(fd))) != 0) break;
    }
    ::closedir(dir);
    return rc;
#endif
}

std::string_view path_of(const ProcessSpec& spec) {
    if (spec.env) {
        for (const std::string& kv : *spec.env) {
            if (kv.rfind("PATH=", 0) == 0) return std::string_view(kv).substr(5);
        }
        return "/usr/local/bin:/usr/bin:/bin";
    }
    const char* p = ::getenv("PATH");
    return p ? std::string_view(p) : std::string_view("/usr/local/bin:/usr/bin:/bin");
}

int pidfd_open(int pid) noexcept {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        int f = int(fd);
        ::fcntl(f, F_SETFD, FD_CLOEXEC);
        return f;
    }
#endif
    return -1;
}

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
    }
    return s;
}

// Wakes a poll loop when a token ends.
class Waker {
public:
    explicit Waker(const CancelToken& token) {
        if (!token.can_cancel()) return;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) return;
        int fd = fd_;
        reg_ = token.on_cancel([fd] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        });
    }
    ~Waker() {
        reg_.reset();  // waits for a callback in flight, so the descriptor is unused after
        close_fd(fd_);
    }
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    CancelRegistration reg_;
};

// Milliseconds to wait in poll: until the token's deadline, at most `cap` (-1: none).
int poll_timeout(const CancelToken& token, int cap) {
    auto d = token.deadline();
    if (!d) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
    if (left < 0) left = 0;
    if (left > 1'000'000) left = 1'000'000;
    return cap < 0 ? int(left) : std::min(int(left), cap);
}

ProcessError token_error(const CancelToken& token) {
    return ProcessError{token.status() == Status::deadline ? ProcessError::Kind::deadline
                                                           : ProcessError::Kind::cancelled,
                        0};
}

// Appends what `fd` has now; closes it at the end of the stream. False on a read error (errno).
bool drain(int& fd, Captured& into, std::size_t limit) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t take = 0;
            if (into.bytes.size() < limit) take = std::min<std::size_t>(std::size_t(n), limit - into.bytes.size());
            into.bytes.append(buf, take);
            into.dropped += std::uint64_t(std::size_t(n) - take);
            continue;
        }
        if (n == 0) {
            close_fd(fd);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

void reap_in_background(int pid, int pidfd) {
    auto job = [pid, pidfd]() mutable {
        BlockingScope waiting;  // off the blocking pool's cap; were that refused, it waits holding its place
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_fd(pidfd);
    };
    if (auto rt = current_or_shared()) {
        (*rt)->submit_blocking(std::move(job));
        return;
    }
    try {
        std::thread(std::move(job)).detach();
    } catch (...) {
        // No thread to reap with: the zombie stays until this process ends.
    }
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU form
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      generation_(o.generation_) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        reaped_ = std::exchange(o.reaped_, true);
        generation_ = o.generation_;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (generation_ != fork_generation()) reaped_ = true;  // the parent's child, not ours
    if (pid_ > 0 && !reaped_) {
        kill_group();
        reap_in_background(pid_, std::exchange(pidfd_, -1));
        reaped_ = true;
    }
    close_fd(pidfd_);
    pid_ = -1;
}

void Child::close_stdin() noexcept { close_fd(in_); }

void Child::kill_group() noexcept {
    // The child is not reaped, so its pid (and with it the group id) cannot have been reused.
    if (pid_ > 0 && !reaped_ && generation_ == fork_generation()) ::kill(-pid_, SIGKILL);
}

std::expected<Child, ProcessError> Child::spawn(const ProcessSpec& spec) {
    // A NUL byte would end the text the system sees: the child would get another program,
    // argument or directory than the one asked for.
    const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool nul = has_nul(spec.program) || has_nul(spec.working_dir);
    for (const std::string& a : spec.args) nul = nul || has_nul(a);
    if (spec.env)
        for (const std::string& kv : *spec.env) nul = nul || has_nul(kv);
    if (nul) return std::unexpected(ProcessError{ProcessError::Kind::spawn, EINVAL});

    auto resolved = resolve_program(spec.program, path_of(spec));
    if (!resolved) return std::unexpected(ProcessError{ProcessError::Kind::spawn, resolved.error()});

    FdPair in, out, err;
    if ((spec.stdin_pipe && !in.open()) || !out.open() || !err.open())
        return std::unexpected(ProcessError{ProcessError::Kind::spawn, errno});

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    if (spec.stdin_pipe) {
        posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    // Nothing of the host beyond the three standard streams: an inheritable descriptor (a
    // database file, a socket) opened by any library of this process stays out of the child.
    if (int rc = close_above_stderr(fa); rc != 0) return std::unexpected(ProcessError{ProcessError::Kind::spawn, rc});
    if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.working_dir.c_str());

    // Own process group; no inherited signal mask or ignored signals (the host may ignore SIGPIPE).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (spec.env) {
        envp.reserve(spec.env->size() + 1);
        for (const std::string& kv : *spec.env) envp.push_back(const_cast<char*>(kv.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), env);
    if (rc != 0) return std::unexpected(ProcessError{ProcessError::Kind::spawn, rc});

    Child c;
    c.pid_ = pid;
    c.reaped_ = false;
    c.generation_ = fork_generation();
    c.pidfd_ = pidfd_open(pid);
    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    c.in_ = std::exchange(in.w, -1);
    c.out_ = std::exchange(out.r, -1);
    c.err_ = std::exchange(err.r, -1);
    set_nonblocking(c.in_);
    set_nonblocking(c.out_);
    set_nonblocking(c.err_);
    return c;
}

// Whether the child has exited, without reaping it (so its pid stays reserved).
std::optional<ExitStatus> Child::try_reap(int& os_error) noexcept {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) os_error = errno;
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return status_of(info);
}

std::expected<ProcessOutput, ProcessError> Child::collect(std::size_t limit, const CancelToken& token) {
    ProcessOutput result;
    Waker waker(token);
    BlockingScope blocking;
    std::optional<ExitStatus> exited;
    for (;;) {
        int os_error = 0;
        if (!exited) {
            exited = try_reap(os_error);
            if (os_error) return std::unexpected(ProcessError{ProcessError::Kind::wait, os_error});
        }
        if (exited && out_ < 0 && err_ < 0) break;  // done wins over a token that ended meanwhile
        if (token.cancelled()) return std::unexpected(token_error(token));

        pollfd fds[4];
        nfds_t n = 0;
        int i_out = -1, i_err = -1;
        if (out_ >= 0) {
            i_out = int(n);
            fds[n++] = {out_, POLLIN, 0};
        }
        if (err_ >= 0) {
            i_err = int(n);
            fds[n++] = {err_, POLLIN, 0};
        }
        const bool watch_exit = !exited && pidfd_ >= 0;
        if (watch_exit) fds[n++] = {pidfd_, POLLIN, 0};
        if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
        // Without a pidfd the exit is polled for.
        const int cap = (!exited && pidfd_ < 0) ? 10 : -1;
        int rc = ::poll(fds, n, poll_timeout(token, cap));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
        }
        if (i_out >= 0 && fds[i_out].revents && !drain(out_, result.out, limit))
            return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
        if (i_err >= 0 && fds[i_err].revents && !drain(err_, result.err, limit))
            return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
    }
    // Reap now: the child has exited, so this does not block.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED) != 0) {
        if (errno != EINTR) return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
    }
    reaped_ = true;
    close_fd(pidfd_);
    result.status = status_of(info);
    return result;
}

std::expected<ExitStatus, ProcessError> Child::wait(const CancelToken& token) {
    Waker waker(token);
    BlockingScope blocking;
    for (;;) {
        int os_error = 0;
        if (auto done = try_reap(os_error)) break;
        if (os_error) return std::unexpected(ProcessError{ProcessError::Kind::wait, os_error});
        if (token.cancelled()) return std::unexpected(token_error(token));
        pollfd fds[2];
        nfds_t n = 0;
        if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
        if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
        int rc = ::poll(fds, n, poll_timeout(token, pidfd_ >= 0 ? -1 : 10));
        if (rc < 0 && errno != EINTR) return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED) != 0) {
        if (errno != EINTR) return std::unexpected(ProcessError{ProcessError::Kind::wait, errno});
    }
    reaped_ = true;
    close_fd(pidfd_);
    return status_of(info);
}

}  // namespace corvane::rt
