#include "rt/task.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "rt/context.hpp"
#include "rt/detail/wait.hpp"
#include "rt/status.hpp"
#include "rt/task_set.hpp"

namespace corvane::rt {

namespace detail {

namespace {
CancelSource source_for(const CancelToken& parent) {
    return parent.can_cancel() ? CancelSource(parent) : CancelSource();
}
}  // namespace

TaskCore::TaskCore(const CancelToken& parent) : source_(source_for(parent)) {}

TaskCore::~TaskCore() = default;

void TaskCore::execute() noexcept {
    CancelToken token = source_.token();
    const CallContext* ctx = current_context();
    if (token.cancelled() || (ctx && ctx->stopped())) {
        discard();
        try {
            error_ = JoinError{JoinError::Kind::cancelled, "task was cancelled"};
        } catch (...) {
            error_ = JoinError{JoinError::Kind::cancelled, "cancelled"};  // short: needs no allocation
        }
    } else {
        WorkSite::Running here(site_, 0);  // a wait on the task follows this thread while it runs
        const std::shared_ptr<TaskSetCore> set = set_.lock();
        WorkSite::RunningInAnySlot in_set(set ? &set->runners() : nullptr);  // and so does a wait on its set
        try {
            run(token);
        } catch (const std::exception& e) {
            panicked(e.what());
        } catch (...) {
            panicked("unknown exception");
        }
    }
    if (gate_) {
        FinishingScope finishing;  // the next gated task may run on this thread, once this one is done
        gate_->add_permits(1);
        gate_.reset();
    }
    complete();
}

void TaskCore::panicked(const char* what) noexcept {
    try {
        error_ = JoinError{JoinError::Kind::panicked, std::string("task panicked: ") + what};
    } catch (...) {
        error_ = out_of_memory();
    }
}

JoinError out_of_memory() noexcept {
    return JoinError{JoinError::Kind::panicked, "out of memory"};  // short enough to need no allocation
}

void TaskCore::fail(JoinError e) noexcept {
    discard();
    error_ = std::move(e);
    complete();
}

void TaskCore::complete() noexcept {
    std::shared_ptr<TaskSetCore> set = set_.lock();
    {
        std::lock_guard g(m_);
        done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    if (set) set->push_done(index_);
}

void TaskCore::run_queued() noexcept {
    if (start_.exchange(kTaken, std::memory_order_acq_rel) == kTaken) return;  // its waiter ran it
    ContextScope scope(std::move(context_));
    execute();
}

void TaskCore::queued_on(Runtime* rt, bool blocking) noexcept {
    rt_ = rt;
    std::uint8_t held = kHeld;  // else taken by a pool thread already
    start_.compare_exchange_strong(held, blocking ? kQueuedBlocking : kQueued, std::memory_order_release,
                                   std::memory_order_relaxed);
}

bool TaskCore::run_inline(const CancelToken& token) noexcept {
    std::uint8_t queued = start_.load(std::memory_order_acquire);
    if (queued != kQueued && queued != kQueuedBlocking) return false;
    if (!may_run_inline(rt_, queued == kQueuedBlocking)) return false;
    // A wait that could end first (a time-out of its own, another caller's cancellation) must stay
    // a wait: the task runs on elsewhere then, and the waiter goes on.
    if (token.can_cancel() && (token.deadline() || !token.covers(source_.token()))) return false;
    if (!start_.compare_exchange_strong(queued, kTaken, std::memory_order_acq_rel)) return false;
    InlineRunScope inline_run;
    ContextScope scope(std::move(context_));
    execute();
    return true;
}

Status TaskCore::wait(const CancelToken& token) {
    if (done()) return Status::ok;
    // Not started yet, and this thread would only wait for it: it runs here, rather than wait in
    // line behind work that came later.
    if (run_inline(token)) return Status::ok;
    std::unique_lock lk(m_);
    auto ready = [this] { return done_.load(std::memory_order_relaxed); };
    detail::OnWorkScope on_the_task(work_site());
    return detail::wait(lk, cv_, shared_from_this(), token, ready);
}

void TaskCore::watch_gate(const Semaphore& gate, std::shared_ptr<GateTicket> ticket, Runtime& rt, bool blocking) {
    std::weak_ptr<TaskCore> weak = weak_from_this();
    gate_watch_ = source_.token().on_cancel([weak, gate, ticket = std::move(ticket), rt = &rt, blocking]() noexcept {
        PreparedJob job = gate.withdraw(ticket);
        if (!job) return;  // granted a permit already: it runs, sees the cancellation, returns it
        // The job holds the task, so it is alive; withdrawn, it cannot run meanwhile.
        if (auto self = weak.lock()) self->gate_.reset();  // no permit to return
        if (blocking)
            rt->submit_blocking(std::move(job));
        else
            rt->submit(std::move(job));
    });
}

void TaskCore::join_set(const std::shared_ptr<TaskSetCore>& set, std::size_t index) {
    set_ = set;
    index_ = index;
}

std::optional<JoinError> TaskCore::take_error() noexcept {
    if (taken_) return JoinError{JoinError::Kind::invalid, "task already joined"};
    taken_ = true;
    if (error_) return std::move(error_);
    return std::nullopt;
}

void launch(Runtime* rt, const std::shared_ptr<TaskCore>& st, Where where, const Semaphore* gate) noexcept {
    // Until the task is handed to the runtime, running out of memory fails it (its joiner sees
    // that) instead of leaving a task that never completes.
    std::shared_ptr<GateTicket> ticket;
    try {
        if (!rt) {
            auto found = current_or_shared();
            if (!found) {
                st->fail(JoinError{JoinError::Kind::no_runtime, std::move(found.error().message)});
                return;
            }
            rt = *found;
        }
        // Run by whichever thread takes it, maybe granted later by another call's: the context
        // is the launcher's.
        st->set_context(capture_context());
        Job job = [st] { st->run_queued(); };
        const bool blocking = where == Where::blocking;
        if (!gate) {
            PreparedJob prepared(std::move(job));
            if (!blocking) {
                rt->submit(std::move(prepared));
            } else if (int err = rt->submit_blocking_or_refuse(prepared); err != 0) {
                st->fail(JoinError{JoinError::Kind::no_thread, refused_thread_message(err)});
                return;
            }
            st->queued_on(rt, blocking);
            return;
        }
        st->set_gate(*gate);
        ticket = gate->enqueue_gated(*rt, std::move(job), blocking);
    } catch (...) {
        st->fail(out_of_memory());
        return;
    }
    if (!ticket) {  // granted at once
        st->queued_on(rt, where == Where::blocking);
        return;
    }
    try {
        st->watch_gate(*gate, std::move(ticket), *rt, where == Where::blocking);
    } catch (...) {
        // Queued but not watched: it still starts when granted, and then sees any cancellation.
    }
}

// --- task sets -------------------------------------------------------------------------------

void TaskSetCore::expect_one_more() {
    std::lock_guard g(m_);
    ++expected_;
    if (done_.capacity() < expected_) done_.reserve(std::max(expected_, 2 * done_.capacity()));
}

void TaskSetCore::push_done(std::size_t index) noexcept {
    bool wake;
    {
        std::lock_guard g(m_);
        done_.push_back(index);  // room was made by expect_one_more
        wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
}

bool TaskSetCore::any_done() {
    std::lock_guard g(m_);
    return taken_ < done_.size();
}

std::expected<std::size_t, Status> TaskSetCore::next(std::size_t& outstanding, const CancelToken& token) {
    if (outstanding == 0) return std::unexpected(Status::closed);
    std::unique_lock lk(m_);
    if (taken_ == done_.size()) {
        auto ready = [this] { return taken_ < done_.size(); };
        detail::OnWorkScope on_the_tasks(std::shared_ptr<const WorkSite>(shared_from_this(), &runners_));
        if (Status s = detail::wait(lk, cv_, shared_from_this(), token, ready, &waiting_); s != Status::ok)
            return std::unexpected(s);
    }
    std::size_t i = done_[taken_++];
    --outstanding;
    return i;
}

}  // namespace detail
}  // namespace corvane::rt
