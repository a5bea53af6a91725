// Many tasks, their results taken in completion order.
#pragma once

#include <cstddef>
#include <algorithm>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "rt/task.hpp"

namespace corvane::rt {

// How many of a set's tasks running at once a wait on the set follows (a wait for the next one
// counts where they are: thread_gate.hpp); past that, the others are not seen.
inline constexpr std::size_t kTaskSetRunnerSlots = 16;

namespace detail {
// Completion queue shared by a set and its tasks.
class TaskSetCore : public std::enable_shared_from_this<TaskSetCore> {
public:
    // Makes room for one more task's completion, so that push_done never allocates.
    void expect_one_more();
    void push_done(std::size_t index) noexcept;
    // The next finished index (decrementing `outstanding`); Status::closed when `outstanding` is 0.
    std::expected<std::size_t, Status> next(std::size_t& outstanding, const CancelToken& token);
    // True when a finished task waits to be taken.
    bool any_done();
    // The threads that run the set's tasks now: a wait for the next one to finish counts where they are.
    WorkSite& runners() noexcept { return runners_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::size_t> done_;  // finished indices in completion order; [0, taken_) handed out
    std::size_t taken_ = 0;
    std::size_t expected_ = 0;
    std::size_t waiting_ = 0;
    WorkSite runners_{kTaskSetRunnerSlots, WorkSite::Needs::any};
};
}  // namespace detail

// Tasks are numbered 0, 1, ... in spawn order. join_next() hands back each finished task's number
// with its result. Dropping the set cancels every task not yet finished (it does not wait).
template <class T>
class TaskSet {
public:
    struct Done {
        std::size_t index;
        std::expected<T, JoinError> result;
    };

    // Tasks go to `rt`, or to the runtime current at spawn time (else the shared one); each task's
    // token is a child of `parent`.
    explicit TaskSet(const CancelToken& parent = {}, Runtime* rt = nullptr)
        : core_(std::make_shared<detail::TaskSetCore>()), parent_(parent), rt_(rt) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    ~TaskSet() { cancel_all(); }

    template <class F>
    std::size_t spawn(F&& fn) {
        return start(std::forward<F>(fn), detail::Where::worker, nullptr);
    }
    template <class F>
    std::size_t spawn_blocking(F&& fn) {
        return start(std::forward<F>(fn), detail::Where::blocking, nullptr);
    }
    // The task waits for a permit of `sem` first, holding no thread (see spawn_gated).
    template <class F>
    std::size_t spawn_gated(const Semaphore& sem, F&& fn) {
        return start(std::forward<F>(fn), detail::Where::worker, &sem);
    }
    // As spawn_gated, on the blocking pool once the permit is granted: for work that may block
    // where the runtime cannot see it (a tool calling back into Python).
    template <class F>
    std::size_t spawn_gated_blocking(const Semaphore& sem, F&& fn) {
        return start(std::forward<F>(fn), detail::Where::blocking, &sem);
    }

    // Waits for the next finished task. Error: Status::closed when every task has been taken,
    // or the token's status / no_thread when the wait ends first. With none finished, the oldest
    // task whose job has not started may run on the calling thread first (see
    // detail::TaskCore::run_inline), rather than wait in line behind work that came later.
    std::expected<Done, Status> join_next(const CancelToken& token = {}) {
        if (outstanding_ != 0 && inline_from_ < tasks_.size() && !core_->any_done()) run_one_inline(token);
        auto i = core_->next(outstanding_, token);
        if (!i) return std::unexpected(i.error());
        auto st = std::move(tasks_[*i]);
        return Done{*i, st->take()};
    }

    std::size_t size() const noexcept { return outstanding_; }  // tasks not yet taken
    bool empty() const noexcept { return outstanding_ == 0; }
    void cancel_all() noexcept {
        for (auto& t : tasks_)
            if (t && !t->done()) t->cancel();
    }

private:
    // Tasks before `inline_from_` have been looked at: run, taken, or not to be run inline (a task
    // waiting for a permit is started by whoever frees one).
    void run_one_inline(const CancelToken& token) noexcept {
        while (inline_from_ < tasks_.size()) {
            const auto& st = tasks_[inline_from_++];
            if (st && st->run_inline(token)) return;
        }
    }

    template <class F>
    std::size_t start(F&& fn, detail::Where where, const Semaphore* gate) {
        auto st = detail::make_task(std::forward<F>(fn), parent_);
        static_assert(std::is_same_v<detail::task_result_t<std::decay_t<F>>, T>,
                      "the function's result type must be the set's T");
        std::size_t index = tasks_.size();
        if (index == tasks_.capacity()) tasks_.reserve(std::max<std::size_t>(8, 2 * index));
        core_->expect_one_more();
        // Nothing below allocates or throws: a task once counted always completes.
        st->join_set(core_, index);
        tasks_.push_back(st);
        ++outstanding_;
        detail::launch(rt_, st, where, gate);
        return index;
    }

    std::shared_ptr<detail::TaskSetCore> core_;
    std::vector<std::shared_ptr<detail::TaskState<T>>> tasks_;
    std::size_t outstanding_ = 0;
    std::size_t inline_from_ = 0;
    CancelToken parent_;
    Runtime* rt_;
};

}  // namespace corvane::rt
