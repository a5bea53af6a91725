/*
 * Adds up the tokens and dollars of ended model calls, overall and per model, in one struct behind
 * a shared mutex. on_events and reset lock it exclusively, snapshot and usd lock it shared, so a
 * reader sees the totals between batches and not halfway through one.
 */
#include "observability/cost_tracker.hpp"

#include <mutex>

namespace corvane::observability {

void CostTracker::on_events(std::vector<ModelCallEvent> batch) {
    std::unique_lock lk(m_);
    for (const auto& e : batch) {
        if (e.kind != ModelCallKind::Ended || !e.usage) continue;
        const Price price = lookup(prices_, e.model).value_or(Price{});
        const std::uint64_t prompt = e.usage->prompt;
        const std::uint64_t completion = e.usage->completion;
        // Prices are per million tokens: at 2 and 8 dollars, 500,000 prompt and 250,000 completion
        // tokens cost 1 + 2 = 3 dollars.
        const double cost = price.input * (double(prompt) / 1'000'000.0) + price.output * (double(completion) / 1'000'000.0);
        totals_.calls += 1;
        totals_.prompt_tokens += prompt;
        totals_.completion_tokens += completion;
        totals_.usd += cost;
        // A model seen for the first time gets a zeroed entry here.
        ModelCost& m = totals_.per_model[e.model];
        m.calls += 1;
        m.prompt_tokens += prompt;
        m.completion_tokens += completion;
        m.usd += cost;
    }
}

void CostTracker::reset() {
    std::unique_lock lk(m_);
    totals_ = CostSnapshot{};
}

CostSnapshot CostTracker::snapshot() const {
    std::shared_lock lk(m_);
    return totals_;
}

double CostTracker::usd() const {
    std::shared_lock lk(m_);
    return totals_.usd;
}

}  // namespace corvane::observability
