// A token bucket for pacing calls: full at creation, refilled continuously at `rate_per_sec` up to
// `capacity`; a call takes one token, or sleeps until one has accrued. The sleeper holds the
// bucket's lock (a FIFO semaphore of one permit), so callers that find it empty are released one by
// one, in arrival order, 1/rate seconds apart.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "rt/cancel.hpp"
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
    rt::Semaphore lock_{1};
    // Guarded by lock_.
    double tokens_;
    rt::Clock::time_point last_refill_;
};

}  // namespace corvane::resilience
