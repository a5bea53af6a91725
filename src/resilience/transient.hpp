// The one rule by which the wrappers tell a passing failure from a lasting one.
#pragma once

#include "core/error.hpp"
#include "rt/status.hpp"

namespace corvane::resilience {

// RateLimited and Timeout always; a Provider error when its own text, ASCII-lower-cased, contains
// "500 ", "502 ", "503 ", "504 ", "connection reset", "connection closed", "connect error" or
// "send: ". Every other kind never.
bool is_transient(const core::Error& error) noexcept;

// The error for a wait of the wrappers (a sleep, a lock, a join) that ended because the caller's
// token did: Cancelled, or Timeout for a deadline.
core::Error wait_ended(rt::Status status);

inline constexpr const char* kTarget = "corvane_resilience";

}  // namespace corvane::resilience
