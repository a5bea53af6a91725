// Cancellation state, the deadline timer thread and the common blocking wait.
#include "rt/cancel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"

namespace corvane::rt {

namespace detail {

struct CancelCallback {
    std::move_only_function<void()> fn;
    bool wait_on_drop = true;
    // Guarded by CancelState::m.
    bool queued = true;
    bool running = false;
    std::thread::id runner;
    std::list<std::shared_ptr<CancelCallback>>::iterator pos;
};

class CancelState {
public:
    static constexpr auto kNoDeadline = Clock::time_point::max();

    // An ancestor's cancellation counts at once, even while its cancel() is still running the
    // callbacks that propagate it down the tree.
    bool cancelled() const noexcept {
        for (const CancelState* s = this; s; s = s->parent.get()) {
            if (s->status_.load(std::memory_order_acquire) != 0) return true;
        }
        return deadline != kNoDeadline && Clock::now() >= deadline;
    }
    Status status() const noexcept {
        for (const CancelState* s = this; s; s = s->parent.get()) {
            if (auto st = s->status_.load(std::memory_order_acquire)) return static_cast<Status>(st);
        }
        if (deadline != kNoDeadline && Clock::now() >= deadline) return Status::deadline;
        return Status::ok;
    }

    // Sets the status once and runs the callbacks on this thread, outside the lock.
    void cancel(Status why) noexcept {
        std::unique_lock lk(m_);
        if (status_.load(std::memory_order_relaxed) != 0) return;
        status_.store(static_cast<std::uint8_t>(why), std::memory_order_release);
        while (!callbacks_.empty()) {
            auto node = std::move(callbacks_.front());
            callbacks_.pop_front();
            node->queued = false;
            node->running = true;
            node->runner = std::this_thread::get_id();
            lk.unlock();
            node->fn();
            node->fn = nullptr;  // release captures now, not when the registration goes
            lk.lock();
            node->running = false;
            if (node->wait_on_drop) done_cv_.notify_all();
        }
    }

    // Registers `fn`. Returns false (and leaves `node` unregistered, its function unrun) when
    // already cancelled; the caller decides what to do then.
    bool add(std::shared_ptr<CancelCallback>& node, std::move_only_function<void()> fn, bool wait_on_drop) {
        node = std::make_shared<CancelCallback>();
        node->fn = std::move(fn);
        node->wait_on_drop = wait_on_drop;
        std::lock_guard g(m_);
        if (status_.load(std::memory_order_relaxed) != 0) {
            node->queued = false;
            return false;
        }
        node->pos = callbacks_.insert(callbacks_.end(), node);
        return true;
    }

    void remove(const std::shared_ptr<CancelCallback>& node) noexcept {
        std::unique_lock lk(m_);
        if (node->queued) {
            callbacks_.erase(node->pos);
            node->queued = false;
            return;
        }
        if (node->wait_on_drop && node->runner != std::this_thread::get_id())
            done_cv_.wait(lk, [&] { return !node->running; });
    }

    Clock::time_point deadline = kNoDeadline;  // fixed at creation
    std::shared_ptr<CancelState> parent;       // fixed at creation
    CancelRegistration parent_link;            // keeps the parent linked

private:
    std::atomic<std::uint8_t> status_{0};
    std::mutex m_;
    std::condition_variable done_cv_;
    std::list<std::shared_ptr<CancelCallback>> callbacks_;
};

}  // namespace detail

struct CancelAccess {
    static const std::shared_ptr<detail::CancelState>& state(const CancelToken& t) { return t.state_; }
    static CancelRegistration make(std::shared_ptr<detail::CancelState> s, std::shared_ptr<detail::CancelCallback> n) {
        CancelRegistration r;
        r.state_ = std::move(s);
        r.node_ = std::move(n);
        return r;
    }
};

namespace {

using detail::CancelState;

// One process-wide thread that cancels tokens when their deadline passes, so on_cancel callbacks
// fire on time. Built on the first deadline; never destroyed. Its lock is held across fork(), so
// a child gets the deadlines whole and starts a thread of its own on the next one.
class DeadlineTimer {
public:
    static DeadlineTimer& get() {
        static DeadlineTimer* t = [] {
            auto* made = new DeadlineTimer;
            g_timer.store(made, std::memory_order_release);
            return made;
        }();
        return *t;
    }

    static void before_fork() noexcept {
        DeadlineTimer* t = g_timer.load(std::memory_order_acquire);
        if (t) t->m_.lock();
        g_locked_for_fork = t;
    }
    static void after_fork_in_parent() noexcept {
        if (DeadlineTimer* t = std::exchange(g_locked_for_fork, nullptr)) t->m_.unlock();
    }
    static void after_fork_in_child() noexcept {
        DeadlineTimer* t = std::exchange(g_locked_for_fork, nullptr);
        if (!t) return;
        // The parent's timer thread may be waiting on cv_: a condition with a waiter that does not
        // exist here could swallow a wake-up, so both are made anew.
        new (&t->m_) std::mutex;
        new (&t->cv_) std::condition_variable;
        t->started_ = false;
    }

    void schedule(Clock::time_point when, const std::shared_ptr<CancelState>& s) {
        std::lock_guard g(m_);
        if (heap_.size() >= purge_at_) purge();
        bool earliest = heap_.empty() || when < heap_.top().when;
        heap_.push(Entry{when, s});
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // Waits still see the deadline through the clock; we retry on the next schedule.
            }
        } else if (earliest) {
            cv_.notify_one();
        }
    }

private:
    struct Entry {
        Clock::time_point when;
        std::weak_ptr<CancelState> state;
        bool operator>(const Entry& o) const { return when > o.when; }
    };

    // Drops entries of tokens nobody holds any more, so long deadlines on short-lived tokens
    // cannot pile up.
    void purge() {
        std::vector<Entry> keep;
        while (!heap_.empty()) {
            if (!heap_.top().state.expired()) keep.push_back(heap_.top());
            heap_.pop();
        }
        for (auto& e : keep) heap_.push(std::move(e));
        purge_at_ = std::max<std::size_t>(1024, heap_.size() * 2);
    }

    void run() {
        pthread_setname_np(pthread_self(), "corvane-rt");
        std::unique_lock lk(m_);
        for (;;) {
            if (heap_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto when = heap_.top().when;
            if (Clock::now() < when) {
                cv_.wait_until(lk, when);
                continue;
            }
            auto weak = std::move(const_cast<Entry&>(heap_.top()).state);
            heap_.pop();
            lk.unlock();
            if (auto s = weak.lock()) s->cancel(Status::deadline);
            lk.lock();
        }
    }

    static inline std::atomic<DeadlineTimer*> g_timer{nullptr};
    static inline DeadlineTimer* g_locked_for_fork = nullptr;

    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    std::size_t purge_at_ = 1024;
    bool started_ = false;
};

[[maybe_unused]] const bool g_timer_fork_handlers = pthread_atfork(&DeadlineTimer::before_fork,
                                                                   &DeadlineTimer::after_fork_in_parent,
                                                                   &DeadlineTimer::after_fork_in_child) == 0;

std::shared_ptr<CancelState> make_state(const CancelToken& parent, Clock::time_point deadline) {
    auto s = std::make_shared<CancelState>();
    const auto& p = CancelAccess::state(parent);
    Clock::time_point inherited = p ? p->deadline : CancelState::kNoDeadline;
    s->deadline = std::min(deadline, inherited);
    if (p) {
        s->parent = p;
        std::weak_ptr<CancelState> weak = s;
        CancelState* parent_raw = p.get();
        std::shared_ptr<detail::CancelCallback> node;
        bool linked = p->add(
            node,
            [weak, parent_raw] {
                // The parent outlives this callback: the child holds it through parent_link.
                if (auto c = weak.lock()) c->cancel(parent_raw->status());
            },
            false);
        if (linked)
            s->parent_link = CancelAccess::make(p, std::move(node));
        else
            s->cancel(p->status());
    }
    // The parent's own timer covers an inherited deadline; only an earlier own one needs a timer.
    if (deadline != CancelState::kNoDeadline && deadline < inherited) DeadlineTimer::get().schedule(deadline, s);
    return s;
}

}  // namespace

// --- registration ----------------------------------------------------------------------------

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), node_(std::move(o.node_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        node_ = std::move(o.node_);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
    if (node_) state_->remove(node_);
    node_.reset();
    state_.reset();
}

// --- token / source --------------------------------------------------------------------------

bool CancelToken::cancelled() const noexcept { return state_ && state_->cancelled(); }

Status CancelToken::status() const noexcept { return state_ ? state_->status() : Status::ok; }

std::optional<Clock::time_point> CancelToken::deadline() const noexcept {
    if (!state_ || state_->deadline == CancelState::kNoDeadline) return std::nullopt;
    return state_->deadline;
}

bool CancelToken::covers(const CancelToken& other) const noexcept {
    for (const CancelState* s = other.state_.get(); s; s = s->parent.get())
        if (s == state_.get()) return true;
    return !state_ && !other.state_;
}

CancelRegistration CancelToken::on_cancel(std::move_only_function<void()> cb) const {
    if (!state_) return {};
    if (state_->cancelled()) {  // includes a deadline the timer has not reached yet
        cb();
        return {};
    }
    std::shared_ptr<detail::CancelCallback> node;
    if (state_->add(node, std::move(cb), true)) return CancelAccess::make(state_, std::move(node));
    node->fn();  // cancelled meanwhile
    return {};
}

CancelSource::CancelSource() : state_(std::make_shared<CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : state_(make_state(parent, CancelState::kNoDeadline)) {}

CancelSource CancelSource::with_deadline(Clock::time_point deadline, const CancelToken& parent) {
    return CancelSource(make_state(parent, deadline));
}

CancelSource CancelSource::with_timeout(Clock::duration timeout, const CancelToken& parent) {
    auto now = Clock::now();
    auto limit = Clock::time_point::max() - now;
    return with_deadline(timeout >= limit ? Clock::time_point::max() : now + timeout, parent);
}

void CancelSource::cancel() const noexcept { state_->cancel(Status::cancelled); }

// --- waiting ---------------------------------------------------------------------------------

namespace detail {

namespace {

thread_local int tl_refused_os_error = 0;

// One wait inside a BlockingScope, `lk` held throughout but in the condition waits.
Status wait_in_scope(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const std::shared_ptr<void>& owner,
                     const CancelToken& token, ReadyFn ready, std::size_t* waiting, Clock::time_point until) {
    CancelRegistration reg;
    const auto& st = CancelAccess::state(token);
    if (st) {
        // The callback may fire after this wait has returned; `owner` keeps the mutex and the
        // condition alive for it, so dropping the registration never has to wait.
        std::mutex* m = lk.mutex();
        std::shared_ptr<CancelCallback> node;
        bool linked = st->add(
            node,
            [owner, m, &cv] {
                { std::lock_guard g(*m); }
                cv.notify_all();
            },
            false);
        if (!linked) return token.status();
        reg = CancelAccess::make(st, std::move(node));
    }
    auto dl = until;
    if (auto d = token.deadline()) dl = std::min(dl, *d);

    if (waiting) ++*waiting;
    Status result = Status::ok;
    while (!ready()) {
        if (token.cancelled()) {
            result = token.status();
            break;
        }
        if (dl == Clock::time_point::max()) {
            cv.wait(lk);
        } else if (Clock::now() >= until) {
            result = Status::empty;
            break;
        } else {
            cv.wait_until(lk, dl);
        }
    }
    if (waiting) --*waiting;
    return result;
}

}  // namespace

namespace {
bool untimed(const CancelToken& token, Clock::time_point until) {
    return until == Clock::time_point::max() && !token.deadline();
}
}  // namespace

Status wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::shared_ptr<void> owner,
            const CancelToken& token, ReadyFn ready, std::size_t* waiting, Clock::time_point until) {
    for (;;) {
        if (ready()) return Status::ok;
        if (token.cancelled()) return token.status();
        // Untimed, the wait is on other work of the runtime's (the caller may name it: OnWorkScope), or
        // the program's next move (OnProgramScope); it counts where that is. With a deadline it comes
        // back by then at the latest. A wait the OS or the HTTP engine ends says so with an outer
        // BlockingScope of its own.
        BlockingScope scope(untimed(token, until) ? WaitOn::work : WaitOn::itself);
        if (!scope.ok()) {
            tl_refused_os_error = scope.os_error();
            return scope.status();
        }
        Status result = wait_in_scope(lk, cv, owner, token, ready, waiting, until);
        // A blocking-pool thread takes a place again before it runs on. When it must wait for one,
        // it waits without `lk`, which running threads may need to get on (and so free a place).
        if (scope.try_resume()) return result;
        lk.unlock();
        scope.resume();
        lk.lock();
        if (ready()) return Status::ok;
        if (result != Status::ok) return result;
        // What it waited for was taken meanwhile: it waits again.
    }
}

int last_refused_os_error() noexcept { return tl_refused_os_error != 0 ? tl_refused_os_error : EAGAIN; }

}  // namespace detail

Status sleep_until(Clock::time_point tp, const CancelToken& token) {
    struct Sleeper {
        std::mutex m;
        std::condition_variable cv;
    };
    if (Clock::now() >= tp) return token.status();
    auto s = std::make_shared<Sleeper>();
    std::unique_lock lk(s->m);
    auto never = [] { return false; };
    Status r = detail::wait(lk, s->cv, s, token, never, nullptr, tp);
    return r == Status::empty ? Status::ok : r;
}

Status sleep_for(Clock::duration d, const CancelToken& token) {
    auto now = Clock::now();
    if (d >= Clock::time_point::max() - now) return sleep_until(Clock::time_point::max(), token);
    return sleep_until(now + d, token);
}

}  // namespace corvane::rt
