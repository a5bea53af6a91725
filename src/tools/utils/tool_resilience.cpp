/*
 * Wraps an inner tool's `call` with repeated attempts or with a deadline. `RetryTool` runs the
 * inner call on the caller's thread and sleeps between attempts, with `next_delay` working out
 * each following pause. `TimeoutTool` starts the inner call as a task and waits under a token that
 * combines its own limit with the caller's.
 */
#include "tools/utils/tool_resilience.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/wait_error.hpp"
#include "rt/task.hpp"

namespace corvane::tools {

using core::Error;
using json = nlohmann::json;

std::chrono::milliseconds RetryTool::next_delay(std::chrono::milliseconds delay, double multiplier,
                                                std::chrono::milliseconds max_delay) {
    const double d = double(delay.count() < 0 ? 0 : delay.count());
    const double p = d * multiplier;
    // Converting a double outside the target's range is undefined, so both ends are handled before
    // the cast. 128 bits leave room for products beyond 64 bits until the cap brings them back
    // into range.
    unsigned __int128 product;
    if (!(p > 0)) {  // negative, zero or NaN
        product = 0;
    } else if (p >= 3.402823669209385e38) {  // 2^128
        product = ~static_cast<unsigned __int128>(0);
    } else {
        product = static_cast<unsigned __int128>(p);
    }
    const auto cap = static_cast<unsigned __int128>(max_delay.count() < 0 ? 0 : max_delay.count());
    // The cap fits in 64 bits, so the smaller value does too. 200 ms × 1.5 with a cap of 250 gives
    // 300, returned as 250.
    return std::chrono::milliseconds(static_cast<std::int64_t>(product < cap ? product : cap));
}

core::Result<json> RetryTool::call(json arguments, const rt::CancelToken& token) {
    std::chrono::milliseconds delay = initial_delay_;
    std::optional<Error> last;
    // With a first delay of 100 ms, multiplier 2, cap 300 and four attempts, the pauses are 100,
    // 200 and 300 ms.
    for (std::uint32_t attempt = 0;;) {
        if (attempt >= max_attempts_) {
            if (last) return core::fail(std::move(*last));
            // Reached only when `max_attempts_` is zero, as no error has been stored then.
            return core::fail(Error::other("RetryTool: no attempts ran"));
        }
        // The arguments are copied, not moved, because a later attempt needs them again.
        auto result = inner_->call(arguments, token);
        ++attempt;
        if (result) return result;
        const auto kind = result.error().kind();
        if (kind != Error::Kind::Provider && kind != Error::Kind::RateLimited && kind != Error::Kind::Timeout)
            return result;
        last.emplace(std::move(result.error()));
        // Returns to the check at the top, which hands back the last error without a pointless
        // pause.
        if (attempt == max_attempts_) continue;
        if (rt::Status s = rt::sleep_for(delay, token); s != rt::Status::ok)
            return core::fail(core::wait_error(s, "RetryTool wait"));
        delay = next_delay(delay, multiplier_, max_delay_);
    }
}

core::Result<json> TimeoutTool::call(json arguments, const rt::CancelToken& token) {
    const auto start = rt::Clock::now();
    // The task holds its own copy of the pointer and not `this`, since an abandoned task may still
    // be running after this call returns.
    core::ToolPtr inner = inner_;
    auto task = rt::spawn(
        [inner, args = std::move(arguments)](const rt::CancelToken& t) mutable { return inner->call(std::move(args), t); },
        token);
    // A deadline past the clock's range means none.
    std::optional<rt::CancelSource> limit;
    if (timeout_ < rt::Clock::time_point::max() - start)
        limit = rt::CancelSource::with_deadline(start + timeout_, token);
    auto joined = task.join(limit ? limit->token() : token);
    if (joined) return std::move(*joined);
    if (joined.error().kind == rt::JoinError::Kind::wait_cancelled) {
        // The waiting token also ends when the caller's does, so the caller's own state is checked
        // first; otherwise a cancellation would be reported as this tool's timeout.
        if (token.cancelled())
            return core::fail(token.status() == rt::Status::deadline ? Error::timeout() : Error::cancelled());
        if (task.finished()) {  // finished by the time the deadline was seen
            auto late = task.join();
            if (late) return std::move(*late);
        }
        return core::fail(Error::timeout());  // dropping `task` cancels it
    }
    return core::fail(Error::other("tool task join: " + joined.error().text));
}

}  // namespace corvane::tools
