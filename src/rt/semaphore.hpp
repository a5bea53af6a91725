// A fair (FIFO) counting semaphore whose waiters need not hold a thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "rt/cancel.hpp"
#include "rt/runtime.hpp"

namespace corvane::rt {

namespace detail {
struct SemState;
struct GateTicket;
}

// Shared handle: copies refer to one semaphore. Permits are handed out strictly in request order;
// a free permit is never taken past a queued waiter.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // One permit; released on destruction (or by release()).
    class Permit {
    public:
        Permit() noexcept = default;
        Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
        Permit& operator=(Permit&& o) noexcept;
        ~Permit() { release(); }
        void release() noexcept;
        explicit operator bool() const noexcept { return st_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::SemState> s) noexcept : st_(std::move(s)) {}
        std::shared_ptr<detail::SemState> st_;
    };

    // Blocks this thread (compensated on a worker) until a permit is granted or the token ends.
    std::expected<Permit, Status> acquire(const CancelToken& token = {}) const;
    // A permit if one is free and nobody is queued.
    std::optional<Permit> try_acquire() const;
    // Adds `n` permits, handing each to the oldest waiter first.
    void add_permits(std::size_t n) const;

    std::size_t available() const;
    std::size_t waiting() const;  // queued waiters and gated jobs

    // Queues `job` behind earlier waiters; once it is granted a permit it is submitted to `rt`
    // (the blocking pool when `blocking`). The job then owns the permit and must return it with
    // add_permits(1). No thread is held while it waits. Used by permit-gated spawn. Returns a
    // ticket for withdraw() while the job waits, nullptr when it was submitted at once. All the
    // memory the job needs to be queued is taken here (std::bad_alloc is thrown here if any),
    // so granting it later cannot fail.
    std::shared_ptr<detail::GateTicket> enqueue_gated(Runtime& rt, Job job, bool blocking = false) const;
    // Takes a job queued by enqueue_gated out of the queue before it was granted a permit: the
    // job is returned (it holds no permit), or an empty one when it was granted one already.
    PreparedJob withdraw(const std::shared_ptr<detail::GateTicket>& ticket) const noexcept;

private:
    std::shared_ptr<detail::SemState> st_;
};

}  // namespace corvane::rt
