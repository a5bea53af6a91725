// The runtime: a pool of worker threads with compensation for blocked workers, an elastic
// blocking pool, the thread's current runtime, and the bridge used by synchronous callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>

#include "rt/status.hpp"
#include "rt/thread_budget.hpp"
#include "rt/wait_site.hpp"

namespace corvane::rt {

// A unit of work submitted to a pool. It must not throw (Task wraps user code and catches).
using Job = std::move_only_function<void()>;

namespace detail {
struct JobNode;
class BlockOnScope;
}

// A job together with its place in a pool's queue, made ahead of time: handing it to a pool later
// allocates nothing, so code that must not fail (a released permit starting the next waiter, a
// cancellation) can still submit it when memory has run out.
class PreparedJob {
public:
    PreparedJob() noexcept = default;
    explicit PreparedJob(Job job);  // allocates; may throw std::bad_alloc
    PreparedJob(PreparedJob&& o) noexcept;
    PreparedJob& operator=(PreparedJob&& o) noexcept;
    ~PreparedJob();
    explicit operator bool() const noexcept { return node_ != nullptr; }
    Job take() noexcept;  // the job itself; the prepared slot is freed

private:
    friend class Runtime;
    detail::JobNode* node_ = nullptr;
};

class Runtime {
public:
    // The process-wide runtime, built on first call with default_worker_count() workers. Lives
    // (threads included) until the process ends. A failed build is returned and retried next call.
    // A child made by fork() builds its own on first call: the parent's has no threads there.
    static std::expected<Runtime*, InternalError> shared();
    // A private runtime with `workers` core workers (at least 1), e.g. for tests. Its destructor
    // stops intake, lets queued work finish and waits for its threads. In a child made by fork()
    // after it was built, work submitted to it goes to the shared runtime, and its destructor
    // only leaks it (its threads and locks stayed with the parent).
    static std::expected<std::unique_ptr<Runtime>, InternalError> create(std::size_t workers);
    // As above, with the blocking pool's line taken to have stalled after `blocking_stall` without a
    // place given back (the shared runtime's is 250 ms): tests that hold every place on purpose.
    static std::expected<std::unique_ptr<Runtime>, InternalError> create(std::size_t workers,
                                                                         std::chrono::milliseconds blocking_stall);
    // As above, with the OS's limit on threads read from `thread_budget` (tests that play a limit).
    static std::expected<std::unique_ptr<Runtime>, InternalError> create(std::size_t workers,
                                                                         std::chrono::milliseconds blocking_stall,
                                                                         ThreadBudgetSource thread_budget);

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t workers() const noexcept;
    // Queues `job` for the core workers. Throws std::bad_alloc when it cannot be queued.
    void submit(Job job);
    // Queues `job` for the blocking pool (pumps, blocking file/database work): up to 512 threads
    // that run, started on demand, idle ones exit. A thread waiting in a BlockingScope is not one
    // of them, and one back from its wait is again before it runs on (see there). Work submitted
    // by a thread of this runtime is work in progress (a job of it may wait for this one): it gets
    // a place before work submitted from outside. When someone waits in line for a place and none
    // has been given back for a while (the threads that hold them may wait on what the pool cannot
    // see, e.g. a Python lock), the oldest in line runs over the cap, and one more after each
    // further while, sooner and sooner while the pool's threads sit idle, until places turn over
    // again. Whether the pool may start a thread, its first included, is its ThreadGate's to say
    // (thread_gate.hpp): the last part of the room the OS's limit on the process's tasks leaves is
    // the program's, never the pool's, and work held back waits; the pool's watcher (started with
    // the runtime) looks at a held line once a stall's while, so that it starts soon after room
    // comes back. Throws std::bad_alloc when it cannot be queued.
    void submit_blocking(Job job);
    // As submit_blocking, for a submitter that fails the job itself when it cannot run: if the job
    // needs a new thread and the OS refuses it, the job is dropped unrun and the OS error number
    // returned; 0 once queued. Queued, it waits for a thread however long: a reading of the thread
    // limit, or a later refusal, never fails it. Throws std::bad_alloc when it cannot be queued.
    int submit_blocking_or_refuse(Job job);
    // As above, for a job prepared ahead: never fails. The job runs in the submitter's context
    // only if it captured that itself.
    void submit(PreparedJob job) noexcept;
    void submit_blocking(PreparedJob job) noexcept;
    // As submit_blocking_or_refuse, for a job prepared ahead: when refused, the job stays in `job`.
    int submit_blocking_or_refuse(PreparedJob& job) noexcept;

    struct Stats {
        std::size_t worker_threads;         // live core + compensating worker threads
        std::size_t peak_worker_threads;
        std::size_t blocked_workers;        // workers inside a BlockingScope now
        std::size_t blocking_threads;       // live blocking-pool threads
        std::size_t peak_blocking_threads;
        std::size_t running_blocking_threads;  // of those, holding one of the 512 places now
        std::size_t peak_running_blocking_threads;
        std::size_t waiting_blocking_threads;  // inside a BlockingScope now (off the cap)
        std::size_t peak_waiting_blocking_threads;
        std::size_t returning_blocking_threads;  // back from their wait, in line for a place now
        std::uint64_t over_cap_blocking_grants;  // places granted over the cap while the line stalled
        std::size_t queued_blocking_jobs;        // blocking jobs queued now, not yet running
        std::uint64_t thread_limit_hits;    // threads the OS refused
        std::uint64_t threads_held_back;    // threads not started for the headroom of the thread limit
        std::uint64_t threads_into_headroom;  // threads started into it, for work that made no progress
        std::size_t thread_limit;    // the OS's limit on the process's tasks, as last read (0: none)
        std::size_t thread_reserve;  // of it, the tasks kept for the program (0: no limit)
    };
    Stats stats() const;

    struct Impl;

private:
    explicit Runtime(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// max(online, 2), or 4 when `online` is unknown (<= 0).
std::size_t worker_count_for(long online) noexcept;
// worker_count_for(the number of online processors).
std::size_t default_worker_count() noexcept;

// The runtime current on this thread (set on its threads, by EnterRuntime and inside block_on),
// or nullptr.
Runtime* current() noexcept;
// True on a core worker thread of any runtime (not on blocking-pool or outside threads).
bool on_core_worker() noexcept;
// current(), else the shared runtime (building it).
std::expected<Runtime*, InternalError> current_or_shared();

// Makes `rt` current on this thread for the scope; restores the previous one after.
class EnterRuntime {
public:
    explicit EnterRuntime(Runtime& rt) noexcept;
    ~EnterRuntime();
    EnterRuntime(const EnterRuntime&) = delete;
    EnterRuntime& operator=(const EnterRuntime&) = delete;

private:
    Runtime* prev_;
};

// What a wait inside a BlockingScope waits on (WaitOn, wait_site.hpp) is how the pools weigh its
// thread for work in line: what ends by itself (a transfer, a streamed reply, a child process, a
// timer: the thread comes back), the program's next move (detail::OnProgramScope: it comes back only
// once the program moves), or other work of the runtime's (named by detail::OnWorkScope: it counts
// where that work is). Work waits in line only for threads that come back by themselves
// (thread_gate.hpp).

// Wrap any wait that may block a thread (an HTTP transfer, a child process, a lock held by others).
// On a core worker it marks the worker blocked, so the pool starts or unparks a replacement while
// queued work is pending (none within the headroom of the thread limit: queued work then waits for
// a worker back from its wait, or for a thread started into the headroom where it makes no
// progress). On a blocking-pool thread it gives the thread's place under the pool's
// cap up for the wait, and queued blocking work (else a thread back from its own wait) gets it at
// once; when the wait ends the thread takes a place again before it runs on, waiting in line for
// one while every place is taken, so no more than 512 run however many waited (but for places
// granted when the line stalls, see submit_blocking). Elsewhere it does
// nothing (one thread-local read). Nested scopes on one thread are free. Any number of threads may
// wait at once; only if the OS refuses the thread that queued work needs is ok() false, and the
// caller should fail its wait with status() instead of waiting (os_error() then holds the OS
// error number).
//
// The place is taken back by the destructor, or earlier by resume(): the thread may wait there,
// so it must hold no lock that a running thread may need (and never the interpreter lock).
class BlockingScope {
public:
    BlockingScope() noexcept;  // on what ends by itself
    explicit BlockingScope(WaitOn on) noexcept;
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

    // Ends the wait before the scope does: a blocking-pool thread takes its place back, waiting
    // for one while every place is taken; the destructor then does nothing more.
    void resume() noexcept;
    // As resume() when a place can be had without waiting; false (and nothing done) otherwise.
    bool try_resume() noexcept;

    bool ok() const noexcept { return status_ == Status::ok; }
    Status status() const noexcept { return status_; }
    int os_error() const noexcept { return os_error_; }

private:
    friend class detail::BlockOnScope;
    // `blocking_threads_too` false: compensates core workers only (a bridge call runs its work
    // on the thread; a blocking-pool thread gives its place up only in the waits inside it).
    BlockingScope(bool blocking_threads_too, WaitOn on) noexcept;

    void* pool_ = nullptr;  // set when this scope gave a place up
    bool blocking_pool_ = false;  // that place was in the blocking pool
    WaitOn on_ = WaitOn::itself;  // what it waits on (detail::OnProgramScope makes it the program)
    Status status_ = Status::ok;
    int os_error_ = 0;
};

// A wait's place in the runtime's pools, which another thread may give up on the waiter's behalf
// while it waits, without waking it: for waits that mostly end soon holding their place, and that
// a watch sees to once they have lasted. Made on the waiting thread before its wait, it records
// where that thread holds a place (none off the runtime's threads, or inside a BlockingScope).
// give_up() does, from any thread, what a BlockingScope does as it starts; false where nothing was
// given up (no place, given up already, or the OS refused the thread queued work needs: the
// waiter then waits holding its place). The caller keeps give_up() from running beside
// take_back() (a lock both take), and the waiter from ending while it runs. take_back(), or the
// destructor, on the waiting thread after its wait, takes a place given up back: it may wait in
// line for one, so it must hold no lock a running thread may need.
class WaitPlace {
public:
    WaitPlace() noexcept;
    ~WaitPlace() { take_back(); }
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;

    bool held() const noexcept { return pool_ != nullptr; }
    bool give_up() noexcept;
    void take_back() noexcept;

private:
    void* pool_ = nullptr;
    bool blocking_pool_ = false;
    std::atomic<bool> given_{false};
};

namespace detail {
// True on a thread of `rt` that may run a job of the given pool inline, in the place it holds: a
// core worker of `rt` (`blocking` false) or a blocking-pool thread of `rt` (`blocking` true), not
// inside a BlockingScope. A thread that waits for a job not yet started may run it itself then.
bool may_run_inline(const Runtime* rt, bool blocking) noexcept;

// While one is alive, this thread runs a job inline for a wait of its own (see may_run_inline):
// a FinishingScope then keeps nothing for the thread, whose current job goes on after this one.
class InlineRunScope {
public:
    InlineRunScope() noexcept;
    ~InlineRunScope();
    InlineRunScope(const InlineRunScope&) = delete;
    InlineRunScope& operator=(const InlineRunScope&) = delete;

private:
    bool prev_;
};

// While one is alive on a blocking-pool thread, the first blocking job submitted to that thread's
// pool is kept for the thread itself, which runs it as soon as its current job returns. A task
// ending on that thread frees a permit and so starts the next gated task: the thread that is about
// to be free takes it, rather than the pool starting one more thread for it.
class FinishingScope {
public:
    FinishingScope() noexcept;
    ~FinishingScope();
    FinishingScope(const FinishingScope&) = delete;
    FinishingScope& operator=(const FinishingScope&) = delete;

private:
    bool prev_;
};

// The non-template part of block_on.
class BlockOnScope {
public:
    BlockOnScope();
    ~BlockOnScope();
    BlockOnScope(const BlockOnScope&) = delete;
    BlockOnScope& operator=(const BlockOnScope&) = delete;
    const InternalError* error() const noexcept { return failed_ ? &error_ : nullptr; }

private:
    BlockingScope blocking_;
    Runtime* prev_ = nullptr;
    bool entered_ = false;
    bool failed_ = false;
    InternalError error_;
};
}  // namespace detail

// Runs `op()` to completion on the calling thread with a runtime current, and returns its result.
// On a runtime thread: keeps that runtime and, on a core worker, hands the worker's duties on first.
// Elsewhere: makes the shared runtime current (building it). Failure to do either is returned as
// InternalError; `op`'s own exceptions propagate.
template <class F>
auto block_on(F&& op) -> std::expected<std::invoke_result_t<F&>, InternalError> {
    detail::BlockOnScope scope;
    if (const InternalError* e = scope.error()) return std::unexpected(*e);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        op();
        return {};
    } else {
        return op();
    }
}

// How many fork() calls lie between the process that loaded the library and this one: 0 there,
// one more in each child. Objects that hold threads, locks or connections of a parent compare the
// value they were built in with it, and drop (leak) what the parent owns instead of using it.
std::uint64_t fork_generation() noexcept;

// Set (from the Python layer's atexit hook) when the process is shutting down; late callbacks
// check it and fail instead of touching a finalizing interpreter.
bool process_exiting() noexcept;
void set_process_exiting() noexcept;

}  // namespace corvane::rt
