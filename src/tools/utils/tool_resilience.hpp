// Two wrappers that give any tool resilience without changing its schema or name:
// `RetryTool` calls again after a growing pause when a call fails with Provider, RateLimited or
// Timeout; `TimeoutTool` answers Timeout when the inner call has not finished by a deadline.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/interfaces.hpp"

namespace corvane::tools {

class RetryTool final : public core::Tool {
public:
    RetryTool(core::ToolPtr inner, std::chrono::milliseconds initial_delay, std::chrono::milliseconds max_delay,
              double multiplier, std::uint32_t max_attempts)
        : inner_(std::move(inner)),
          initial_delay_(initial_delay),
          max_delay_(max_delay),
          multiplier_(multiplier),
          max_attempts_(max_attempts) {}

    core::ToolSchema schema() const override { return inner_->schema(); }
    std::string name() const override { return inner_->name(); }
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    // The pause after `delay`: delay × multiplier in whole milliseconds (truncated; a negative or
    // NaN product is 0, one past 128 bits the largest value), at most `max_delay`.
    static std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, double multiplier,
                                                std::chrono::milliseconds max_delay);

private:
    core::ToolPtr inner_;
    std::chrono::milliseconds initial_delay_, max_delay_;
    double multiplier_;
    std::uint32_t max_attempts_;
};

// The inner call runs as a task of its own, so the deadline holds whatever the tool does while it
// runs (a Python function included): at the deadline the task is abandoned (cancelled, never
// waited for) and the call answers Timeout. A result ready when the deadline is seen still wins.
class TimeoutTool final : public core::Tool {
public:
    TimeoutTool(core::ToolPtr inner, std::chrono::milliseconds timeout) : inner_(std::move(inner)), timeout_(timeout) {}

    core::ToolSchema schema() const override { return inner_->schema(); }
    std::string name() const override { return inner_->name(); }
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    core::ToolPtr inner_;
    std::chrono::milliseconds timeout_;
};

}  // namespace corvane::tools
