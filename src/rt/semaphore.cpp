// The semaphore keeps one FIFO of requests: blocking waiters (a thread asleep on its own
// condition) and gated jobs (no thread at all until granted). A released permit goes straight to
// the oldest request, so nobody can overtake.
#include "rt/semaphore.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "rt/detail/wait.hpp"

namespace corvane::rt {

namespace detail {

struct SemWaiter {
    std::shared_ptr<SemState> sem;  // keeps the mutex alive for a late cancellation wake-up
    std::condition_variable cv;
    bool granted = false;
};

// Prepared when queued, so that the permit's release (which must not fail) can start it.
struct Gated {
    Runtime* rt;
    PreparedJob job;
    bool blocking;

    void submit() noexcept {
        if (blocking)
            rt->submit_blocking(std::move(job));
        else
            rt->submit(std::move(job));
    }
};

struct SemRequest {
    std::shared_ptr<SemWaiter> waiter;  // null for a gated job
    std::optional<Gated> gated;
    std::shared_ptr<GateTicket> ticket;  // a gated job's, for withdraw()
};

// Where a gated job waits; guarded by SemState::m.
struct GateTicket {
    std::list<SemRequest>::iterator pos;
    bool queued = true;
};

struct SemState {
    std::mutex m;
    std::size_t permits = 0;  // invariant: permits > 0 only while `queue` is empty
    std::list<SemRequest> queue;

    void add(std::size_t n) {
        for (; n > 0; --n) {
            std::optional<Gated> run;
            {
                std::lock_guard g(m);
                if (queue.empty()) {
                    permits += n;
                    return;
                }
                SemRequest r = std::move(queue.front());
                queue.pop_front();
                if (r.waiter) {
                    r.waiter->granted = true;
                    r.waiter->cv.notify_one();
                } else {
                    r.ticket->queued = false;
                    run = std::move(r.gated);
                }
            }
            if (run) run->submit();
        }
    }
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemState>()) { st_->permits = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

void Semaphore::Permit::release() noexcept {
    if (auto s = std::move(st_)) s->add(1);
}

std::expected<Semaphore::Permit, Status> Semaphore::acquire(const CancelToken& token) const {
    auto& s = *st_;
    std::unique_lock lk(s.m);
    if (s.queue.empty() && s.permits > 0) {
        --s.permits;
        return Permit(st_);
    }
    if (token.cancelled()) return std::unexpected(token.status());
    auto w = std::make_shared<detail::SemWaiter>();
    w->sem = st_;
    auto pos = s.queue.insert(s.queue.end(), detail::SemRequest{w, std::nullopt, nullptr});
    auto ready = [&w] { return w->granted; };
    Status r = detail::wait(lk, w->cv, w, token, ready);
    if (w->granted) return Permit(st_);  // granted while the wait ended otherwise: keep it
    s.queue.erase(pos);
    return std::unexpected(r);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
    std::lock_guard g(st_->m);
    if (!st_->queue.empty() || st_->permits == 0) return std::nullopt;
    --st_->permits;
    return Permit(st_);
}

void Semaphore::add_permits(std::size_t n) const { st_->add(n); }

std::size_t Semaphore::available() const {
    std::lock_guard g(st_->m);
    return st_->permits;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard g(st_->m);
    return st_->queue.size();
}

std::shared_ptr<detail::GateTicket> Semaphore::enqueue_gated(Runtime& rt, Job job, bool blocking) const {
    detail::Gated g{&rt, PreparedJob(std::move(job)), blocking};
    {
        std::lock_guard lk(st_->m);
        if (!st_->queue.empty() || st_->permits == 0) {
            auto ticket = std::make_shared<detail::GateTicket>();
            ticket->pos = st_->queue.insert(st_->queue.end(), detail::SemRequest{nullptr, std::move(g), ticket});
            return ticket;
        }
        --st_->permits;
    }
    g.submit();
    return nullptr;
}

PreparedJob Semaphore::withdraw(const std::shared_ptr<detail::GateTicket>& ticket) const noexcept {
    std::optional<detail::Gated> taken;
    {
        std::lock_guard lk(st_->m);
        if (!ticket->queued) return {};
        ticket->queued = false;
        taken = std::move(ticket->pos->gated);
        st_->queue.erase(ticket->pos);
    }
    return std::move(taken->job);
}

}  // namespace corvane::rt
