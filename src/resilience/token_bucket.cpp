#include "resilience/token_bucket.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "resilience/durations.hpp"

namespace corvane::resilience {

core::Result<std::unique_ptr<TokenBucket>> TokenBucket::create(double rate_per_sec, double capacity) {
    if (rate_per_sec > 0 && !(capacity >= 1))
        return core::fail(core::Error::invalid_input(fmt::format(
            "token bucket capacity must be at least 1 when the rate is positive (got {})", capacity)));
    return std::make_unique<TokenBucket>(rate_per_sec, capacity);
}

TokenBucket::TokenBucket(double rate_per_sec, double capacity)
    : rate_(rate_per_sec), capacity_(capacity), tokens_(capacity), last_refill_(rt::Clock::now()) {}

rt::Status TokenBucket::acquire(const rt::CancelToken& token) {
    if (!(rate_ > 0)) return rt::Status::ok;
    std::optional<rt::Semaphore::Permit> permit = lock_.try_acquire();
    if (!permit) {
        auto waited = lock_.acquire(token);
        if (!waited) return waited.error();
        permit.emplace(std::move(*waited));
    }
    const auto now = rt::Clock::now();
    const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
    tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
    last_refill_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return rt::Status::ok;
    }
    // Sleep with the lock held; the token that accrues meanwhile is the one taken.
    const Duration wait = from_seconds((1 - tokens_) / rate_);
    if (rt::Status s = rt::sleep_for(wait, token); s != rt::Status::ok) return s;
    tokens_ = 0;
    last_refill_ = rt::Clock::now();
    return rt::Status::ok;
}

}  // namespace corvane::resilience
