/*
 * Converts and adds nanosecond durations, testing each limit before the step that could overflow.
 */
#include "resilience/durations.hpp"

#include <cmath>
#include <limits>

namespace corvane::resilience {

Duration from_millis(std::uint64_t ms) noexcept {
    constexpr std::uint64_t kLimit = std::uint64_t(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
    if (ms > kLimit) return kMaxDuration;
    return Duration(Duration::rep(ms) * 1'000'000);
}

Duration from_seconds(double seconds) noexcept {
    // Negated so that NaN, which fails every ordering comparison, also gives zero.
    if (!(seconds > 0)) return Duration::zero();
    const double ns = seconds * 1e9;
    // 2^63 is exactly representable as a double; anything at or above it does not fit.
    if (!(ns < 9223372036854775808.0)) return kMaxDuration;
    return Duration(Duration::rep(std::llround(ns)));
}

Duration saturating_add(Duration a, Duration b) noexcept {
    // The limit is moved to the other side by subtraction, because computing a + b first would
    // already overflow.
    if (b > Duration::zero() && a > kMaxDuration - b) return kMaxDuration;
    if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
    return a + b;
}

}  // namespace corvane::resilience
