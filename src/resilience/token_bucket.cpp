/*
 * Paces callers by drawing tokens from a fill that grows with elapsed time. A caller first tries
 * under the state mutex; failing that, it counts itself as queued, waits for the fair lock, tries
 * again, and sleeps off the shortfall while still holding that lock.
 */
#include "resilience/token_bucket.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "resilience/durations.hpp"

namespace corvane::resilience {

core::Result<std::unique_ptr<TokenBucket>> TokenBucket::create(double rate_per_sec, double capacity) {
    // Written as a negation so that a NaN capacity is refused as well.
    if (rate_per_sec > 0 && !(capacity >= 1))
        return core::fail(core::Error::invalid_input(fmt::format(
            "token bucket capacity must be at least 1 when the rate is positive (got {})", capacity)));
    return std::make_unique<TokenBucket>(rate_per_sec, capacity);
}

TokenBucket::TokenBucket(double rate_per_sec, double capacity)
    : rate_(rate_per_sec), capacity_(capacity), tokens_(capacity), last_refill_(rt::Clock::now()) {}

double TokenBucket::refill_and_take(rt::Clock::time_point now) {
    const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
    tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
    last_refill_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return 0;
    }
    // At rate 2 with 0.5 tokens left this gives (1 - 0.5) / 2 = 0.25 seconds.
    return (1 - tokens_) / rate_;
}

rt::Status TokenBucket::acquire(const rt::CancelToken& token) {
    if (!(rate_ > 0)) return rt::Status::ok;
    {
        std::lock_guard g(state_);
        if (queued_ == 0 && refill_and_take(rt::Clock::now()) == 0) return rt::Status::ok;
        ++queued_;  // from here on, later callers queue behind this one
    }
    // Declared before the permit and so destroyed after it: queued_ drops only once the permit is
    // gone, whichever return is taken.
    struct Leave {
        TokenBucket& b;
        ~Leave() {
            std::lock_guard g(b.state_);
            --b.queued_;
        }
    } leave{*this};
    auto permit = fair_.acquire(token);
    if (!permit) return permit.error();
    double wait;
    {
        std::lock_guard g(state_);
        wait = refill_and_take(rt::Clock::now());
    }
    if (wait == 0) return rt::Status::ok;
    // Sleep holding the fair lock; the token that accrues meanwhile is the one taken. Cancelled,
    // the bucket keeps the fill just recorded and no token is taken.
    if (rt::Status s = rt::sleep_for(from_seconds(wait), token); s != rt::Status::ok) return s;
    std::lock_guard g(state_);
    // Resetting both fields keeps the next refill from crediting the time slept a second time.
    tokens_ = 0;
    last_refill_ = rt::Clock::now();
    return rt::Status::ok;
}

}  // namespace corvane::resilience
