// A token bucket for pacing calls: full at creation, refilled continuously at `rate_per_sec` up to
// `capacity`; a call takes one token, or sleeps until one has accrued. The sleeper holds the
// bucket's fair lock (a FIFO semaphore of one permit), so callers that find it empty are released
// one by one, in arrival order, 1/rate seconds apart.
//
// While nobody waits, a call takes its token under a plain mutex held for a few instructions, so
// concurrent callers of a bucket with tokens to spare do not queue on the fair lock; once a caller
// has to wait, every later one queues behind it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "core/error.hpp"
#include "rt/cancel.hpp"
#include "rt/fork.hpp"
#include "rt/semaphore.hpp"

namespace corvane::resilience {

class TokenBucket {
public:
    // A rate of 0 or below (or NaN) turns the bucket off. A positive rate needs a capacity of at
    // least 1: a smaller one could never hold a whole token, so it is refused here.
    static core::Result<std::unique_ptr<TokenBucket>> create(double rate_per_sec, double capacity);

    // Takes one token, sleeping first when fewer than one is left. With the bucket off it returns
    // at once. A token that ends while waiting for the lock changes nothing; one that ends during
    // the sleep releases the lock at once and takes no token. Fails only on such an ending.
    rt::Status acquire(const rt::CancelToken& token);

    double rate_per_sec() const noexcept { return rate_; }
    double capacity() const noexcept { return capacity_; }

    TokenBucket(double rate_per_sec, double capacity);

private:
    const double rate_;
    const double capacity_;
    // Brings the fill up to date and takes a token if there is one; else the seconds to wait.
    // Called with state_ held.
    double refill_and_take(rt::Clock::time_point now);

    rt::Semaphore fair_{1};  // held by the caller that refills after waiting, across its sleep
    std::mutex state_;       // guards the fields below; never held across a wait
    std::size_t queued_ = 0;  // callers in or waiting for the fair lock
    double tokens_;
    rt::Clock::time_point last_refill_;
    // A fork child starts with the lock free and nobody queued: the parent's callers that held or
    // awaited it do not exist there. The parent's semaphore is leaked, not destroyed.
    rt::ForkHook fork_hook_{[this] {
        (void)new rt::Semaphore(std::move(fair_));
        new (&fair_) rt::Semaphore(1);
        new (&state_) std::mutex;
        queued_ = 0;
    }};
};

}  // namespace corvane::resilience
