// Duration arithmetic that saturates instead of overflowing: settings may be any 64-bit count of
// milliseconds, factors any float, and a deadline far in the future simply means "never".
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::resilience {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kMaxDuration = Duration::max();

// `ms` milliseconds exactly, or the largest duration when that does not fit.
Duration from_millis(std::uint64_t ms) noexcept;

// `seconds` as a duration, rounded to the nanosecond: NaN and negatives give 0, values beyond the
// largest duration give the largest.
Duration from_seconds(double seconds) noexcept;

// a + b, saturating at the smallest and the largest duration (either may be negative: a policy
// built in C++ may carry a negative delay, and jitter then adds a negative part to it).
Duration saturating_add(Duration a, Duration b) noexcept;

}  // namespace corvane::resilience
