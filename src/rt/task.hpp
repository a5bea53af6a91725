// Tasks: functions run on the runtime, joined for their result or dropped (which cancels them).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/context.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/wait_site.hpp"

namespace corvane::rt {

// Why a task gave no result.
struct JoinError {
    enum class Kind : std::uint8_t {
        panicked,        // the function threw; text is "task panicked: <what()>"
        cancelled,       // cancelled before it started; text "task was cancelled"
        wait_cancelled,  // the join's own token ended first (the task keeps running)
        no_runtime,      // no runtime could be built; text carries the build error
        no_thread,       // the joining worker could not be compensated, or the OS refused the
                         // blocking pool the thread to run the task (it never runs)
        invalid,         // joined twice, or an empty Task
    };
    Kind kind;
    std::string text;
};

namespace detail {

class TaskSetCore;

// Type-erased state of one task; TaskState<T> adds the result.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    explicit TaskCore(const CancelToken& parent);
    virtual ~TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    void execute() noexcept;            // runs on the runtime
    void fail(JoinError e) noexcept;    // completes without running
    // The job handed to a pool: runs the task in its launcher's context, unless a thread that
    // waits for it ran it already (run_inline).
    void run_queued() noexcept;
    // Launched: its job sits in `rt`'s queue (the blocking pool's when `blocking`), so a thread of
    // that pool that waits for it may run it itself.
    void queued_on(Runtime* rt, bool blocking) noexcept;
    // For a thread about to wait with `token` for this task: runs it here and now, if its job has
    // not started, this thread may run that pool's jobs in its own place, and `token` cannot end
    // the wait before the task's own token ends (it is that token's ancestor, or never ends, and
    // has no deadline). True when it ran (it is done then).
    bool run_inline(const CancelToken& token) noexcept;
    // Waits for the task to finish, running it here first when run_inline can.
    Status wait(const CancelToken& token);
    bool done() const noexcept { return done_.load(std::memory_order_acquire); }
    void cancel() const noexcept { source_.cancel(); }
    // Where the task runs, for waits on it (detail::OnWorkScope): the thread that runs it, none
    // while it is queued or once it is done.
    std::shared_ptr<const WorkSite> work_site() const { return {shared_from_this(), &site_}; }
    CancelToken token() const noexcept { return source_.token(); }

    void join_set(const std::shared_ptr<TaskSetCore>& set, std::size_t index);
    void set_gate(Semaphore gate) { gate_.emplace(std::move(gate)); }
    void set_context(std::shared_ptr<CallContext> ctx) noexcept { context_ = std::move(ctx); }
    // While the task waits in `gate`'s queue (at `ticket`), cancelling it takes it out of the
    // queue and runs it at once without a permit, so it ends as cancelled instead of waiting.
    void watch_gate(const Semaphore& gate, std::shared_ptr<GateTicket> ticket, Runtime& rt, bool blocking);

protected:
    virtual void run(const CancelToken& token) = 0;  // calls the function, stores its result
    virtual void discard() noexcept = 0;             // drops the function unrun
    // After done(): the error to report (also "already joined"), or nullopt to take the value.
    std::optional<JoinError> take_error() noexcept;

private:
    void complete() noexcept;
    void panicked(const char* what) noexcept;

    // Where the task's job is, until a thread takes it to run: kHeld (not handed to a pool yet,
    // or waiting for a permit), kQueued/kQueuedBlocking (in a pool's queue), kTaken.
    enum : std::uint8_t { kHeld, kQueued, kQueuedBlocking, kTaken };

    CancelSource source_;
    WorkSite site_;
    std::atomic<std::uint8_t> start_{kHeld};
    Runtime* rt_ = nullptr;                  // set with start_ kQueued*, read after it
    std::shared_ptr<CallContext> context_;   // the launcher's, for whichever thread runs it
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    bool taken_ = false;
    std::optional<JoinError> error_;
    std::optional<Semaphore> gate_;
    CancelRegistration gate_watch_;  // set once by launch
    std::weak_ptr<TaskSetCore> set_;
    std::size_t index_ = 0;
};

template <class T>
class TaskState : public TaskCore {
public:
    using TaskCore::TaskCore;
    std::expected<T, JoinError> take() noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (auto e = take_error()) return std::unexpected(std::move(*e));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*value_);
        }
    }

protected:
    struct Empty {};
    std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> value_;
};

template <class F>
decltype(auto) call_task_fn(F& fn, const CancelToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
        return fn(token);
    } else {
        return fn();
    }
}

template <class F>
using task_result_t = std::remove_cvref_t<decltype(call_task_fn(std::declval<F&>(), std::declval<const CancelToken&>()))>;

template <class T, class F>
class TaskImpl final : public TaskState<T> {
public:
    TaskImpl(const CancelToken& parent, F&& fn) : TaskState<T>(parent), fn_(std::move(fn)) {}

private:
    void run(const CancelToken& token) override {
        struct Drop {
            std::optional<F>& f;
            ~Drop() { f.reset(); }  // release captures as soon as the function is done
        } drop{fn_};
        if constexpr (std::is_void_v<T>) {
            call_task_fn(*fn_, token);
        } else {
            this->value_.emplace(call_task_fn(*fn_, token));
        }
    }
    void discard() noexcept override { fn_.reset(); }
    std::optional<F> fn_;
};

enum class Where : std::uint8_t { worker, blocking };

// Starts `st` on `rt` (nullptr: current_or_shared()); with `gate`, first queues it for a permit.
// If no runtime can be had, the task completes at once with a no_runtime error.
// Never throws: when memory runs out before `st` is handed over, `st` fails with out_of_memory().
void launch(Runtime* rt, const std::shared_ptr<TaskCore>& st, Where where, const Semaphore* gate) noexcept;

// The join error of a task that could not be started or report its failure for want of memory.
JoinError out_of_memory() noexcept;

template <class F>
auto make_task(F&& fn, const CancelToken& parent) {
    using Fn = std::decay_t<F>;
    using T = task_result_t<Fn>;
    return std::make_shared<TaskImpl<T, Fn>>(parent, Fn(std::forward<F>(fn)));
}

}  // namespace detail

// Handle to a running function. join() takes its result once. Dropping an unjoined Task cancels
// its token and detaches (never waits); detach() lets it run on without cancelling.
template <class T>
class Task {
public:
    Task() noexcept = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> st) noexcept : st_(std::move(st)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            abandon();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Task() { abandon(); }

    // Waits for the result (compensated on a worker). A cancelled `token` returns a
    // wait_cancelled error and leaves the task joinable.
    std::expected<T, JoinError> join(const CancelToken& token = {}) {
        if (!st_) return std::unexpected(JoinError{JoinError::Kind::invalid, "task already joined"});
        if (Status s = st_->wait(token); s != Status::ok) {
            auto kind = s == Status::no_thread ? JoinError::Kind::no_thread : JoinError::Kind::wait_cancelled;
            return std::unexpected(JoinError{kind, std::string("join: ") + std::string(describe(s))});
        }
        auto st = std::move(st_);
        return st->take();
    }

    bool valid() const noexcept { return st_ != nullptr; }
    bool finished() const noexcept { return st_ && st_->done(); }
    void cancel() const noexcept {
        if (st_) st_->cancel();
    }
    CancelToken token() const noexcept { return st_ ? st_->token() : CancelToken(); }
    // Where the task runs (TaskCore::work_site), for a channel it feeds (Receiver::fed_by).
    std::shared_ptr<const WorkSite> work_site() const { return st_ ? st_->work_site() : nullptr; }
    void detach() noexcept { st_.reset(); }

private:
    void abandon() noexcept {
        if (st_ && !st_->done()) st_->cancel();
        st_.reset();
    }
    std::shared_ptr<detail::TaskState<T>> st_;
};

// Runs `fn(token)` (or `fn()`) on the runtime current on this thread (else the shared one). The
// task's token is a child of `parent`. Exceptions become a panicked JoinError.
template <class F>
auto spawn(F&& fn, const CancelToken& parent = {}) {
    auto st = detail::make_task(std::forward<F>(fn), parent);
    detail::launch(nullptr, st, detail::Where::worker, nullptr);
    return Task<detail::task_result_t<std::decay_t<F>>>(std::move(st));
}

// As spawn, on a given runtime.
template <class F>
auto spawn_on(Runtime& rt, F&& fn, const CancelToken& parent = {}) {
    auto st = detail::make_task(std::forward<F>(fn), parent);
    detail::launch(&rt, st, detail::Where::worker, nullptr);
    return Task<detail::task_result_t<std::decay_t<F>>>(std::move(st));
}

// As spawn, on the blocking pool: for pumps and long blocking work.
template <class F>
auto spawn_blocking(F&& fn, const CancelToken& parent = {}) {
    auto st = detail::make_task(std::forward<F>(fn), parent);
    detail::launch(nullptr, st, detail::Where::blocking, nullptr);
    return Task<detail::task_result_t<std::decay_t<F>>>(std::move(st));
}

// As spawn, but the task first waits (holding no thread) for a permit of `sem`, in FIFO order, and
// returns it when `fn` returns.
template <class F>
auto spawn_gated(const Semaphore& sem, F&& fn, const CancelToken& parent = {}) {
    auto st = detail::make_task(std::forward<F>(fn), parent);
    detail::launch(nullptr, st, detail::Where::worker, &sem);
    return Task<detail::task_result_t<std::decay_t<F>>>(std::move(st));
}

}  // namespace corvane::rt
