// Cost cap: a running total of the US dollars spent through the wrapper, priced from each
// response's usage and model name; once the total reaches the cap, calls are refused before the
// provider is contacted. The check and the charge are separate steps, so calls that start below the
// cap all go through and the total may end above it.
#pragma once

#include <memory>
#include <mutex>

#include "core/interfaces.hpp"
#include "observability/price_sheet.hpp"

namespace corvane::resilience {

// USD of one response: prompt × input + completion × output + cache_creation × input × 1.25 +
// cache_read × input × 0.1, each per 1,000,000 tokens, at the price of the response's model; 0 for
// a model without a price.
double call_cost(const observability::PriceSheet& prices, const core::ChatResponse& response);

// The text refusing a price that would keep the cap from ever refusing (NaN, infinite, negative),
// or nothing when every price of the sheet is usable.
std::optional<std::string> price_problem(std::string_view model, const observability::Price& price);

class CostCappedChatModel final : public core::ChatModel {
public:
    // `max_usd` below 0 or NaN becomes 0. Fails with InvalidInput "price for '{}' must be finite and
    // not negative" for the first unusable price of the sheet.
    static core::Result<std::shared_ptr<CostCappedChatModel>> create(core::ChatModelPtr inner,
                                                                     observability::PriceSheet prices, double max_usd);

    std::string_view name() const override { return inner_->name(); }
    // InvalidInput "CostCappedChatModel: cost cap exceeded (${:.4} used, ${:.4} limit)" once the
    // total is at or above the cap; inner errors pass unchanged and cost nothing.
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    // The same check when opening; the stream charges its Done event's response when it is read.
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

    double total_usd() const;
    // max_usd − total, never below 0.
    double remaining_usd() const;
    void reset();
    double max_usd() const noexcept { return max_usd_; }

    struct Spent {
        mutable std::mutex m;
        double usd = 0;
        void add(double cost) {
            std::lock_guard g(m);
            usd += cost;
        }
        double read() const {
            std::lock_guard g(m);
            return usd;
        }
    };

    CostCappedChatModel(core::ChatModelPtr inner, observability::PriceSheet prices, double max_usd);

private:
    std::optional<core::Error> refusal() const;

    core::ChatModelPtr inner_;
    observability::PriceSheet prices_;
    std::shared_ptr<Spent> spent_;
    double max_usd_;
};

// Token budget: estimates the prompt with the inner model's tokenizer and refuses a conversation
// over `max_tokens` (InvalidInput), or with `auto_trim` sends the trimmed conversation instead.
class TokenBudgetChatModel final : public core::ChatModel {
public:
    TokenBudgetChatModel(core::ChatModelPtr inner, std::uint64_t max_tokens, bool auto_trim)
        : inner_(std::move(inner)), max_tokens_(max_tokens), auto_trim_(auto_trim) {}

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    // The list to send, or the refusal; `stream` refuses without the hint and trims silently.
    core::Result<std::vector<core::Message>> fit(std::vector<core::Message> messages, bool for_stream) const;

    core::ChatModelPtr inner_;
    std::uint64_t max_tokens_;
    bool auto_trim_;
};

}  // namespace corvane::resilience
