// Child processes: start a program from an argument vector (never through a shell), talk to it over
// pipes, wait for it with a token, and make sure it never outlives the handle that owns it.
//
// - The program is started with posix_spawn in its own process group, with exactly the environment
//   and working directory given; a name without a slash is looked up on the PATH of the child's
//   environment (not of this process).
// - Standard input is the null device or a pipe; standard output and error are pipes. Every
//   descriptor this side keeps is close-on-exec, so concurrent spawns never leak them, and the child
//   gets no descriptor above 2 at all (whatever the host left inheritable is closed in it).
// - A NUL byte in the program, an argument, the environment or the directory fails the spawn with
//   EINVAL instead of cutting the text short.
// - The exit is seen through a pidfd (a short poll where the kernel has none). No SIGCHLD handler is
//   installed: the host's signal dispositions stay as they are.
// - Dropping a `Child` that has not been reaped kills its whole process group with SIGKILL and
//   reaps it in the background, so a grandchild holding the pipes cannot keep anyone waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rt/cancel.hpp"

namespace corvane::rt {

struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;  // argv[1..]
    // "NAME=value" entries; nullopt inherits this process's environment.
    std::optional<std::vector<std::string>> env;
    std::string working_dir;  // empty: this process's
    bool stdin_pipe = false;  // false: the null device
};

// An operating-system failure: the errno and where it happened.
struct ProcessError {
    enum class Kind : std::uint8_t { spawn, wait, cancelled, deadline };
    Kind kind;
    int os_error = 0;  // for spawn and wait
};

// "<strerror text> (os error N)".
std::string os_error_text(int err);

// How a child ended.
struct ExitStatus {
    std::optional<int> code;  // exit status when it exited normally
    int signal = 0;           // the signal that ended it, else 0
};

// What the collecting wait kept of each stream: the first `limit` bytes, and the count of the rest.
struct Captured {
    std::string bytes;
    std::uint64_t dropped = 0;
};

struct ProcessOutput {
    ExitStatus status;
    Captured out;
    Captured err;
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the process group and reaps in the background unless the child was reaped already.
    // In a fork child of the process that spawned it, only closes this handle's descriptors: the
    // process is the parent's, to keep, kill or reap.
    ~Child();

    static std::expected<Child, ProcessError> spawn(const ProcessSpec& spec);

    int pid() const noexcept { return pid_; }
    // This side's pipe ends (non-blocking), or -1 once closed/taken.
    int stdin_fd() const noexcept { return in_; }
    int stdout_fd() const noexcept { return out_; }
    int stderr_fd() const noexcept { return err_; }
    void close_stdin() noexcept;

    // Reads both output pipes to their end and waits for the exit, keeping the first
    // `limit` bytes per stream. The exit and the end of both pipes must all be seen; a deadline
    // or cancellation of `token` that comes first ends the wait with that kind (the child is
    // then still running: drop the handle to kill it).
    std::expected<ProcessOutput, ProcessError> collect(std::size_t limit, const CancelToken& token);

    // Waits for the exit only (for a child whose pipes someone else reads).
    std::expected<ExitStatus, ProcessError> wait(const CancelToken& token);

    // SIGKILL to the process group (no reaping); nothing in a fork child of the spawner.
    void kill_group() noexcept;

private:
    std::optional<ExitStatus> try_reap(int& os_error) noexcept;
    void release() noexcept;

    int pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = true;
    std::uint64_t generation_ = 0;  // fork_generation() of the spawner
};

}  // namespace corvane::rt
