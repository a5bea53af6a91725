// Running cost totals of instrumented model calls: calls, prompt and completion tokens and US
// dollars, overall and per model name, priced through a price sheet. A CallbackHandler of the
// instrumentation bus; one tracker may serve several buses.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "observability/callback_bus.hpp"
#include "observability/price_sheet.hpp"

namespace corvane::observability {

struct ModelCost {
    std::uint64_t calls = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    double usd = 0;
    friend bool operator==(const ModelCost&, const ModelCost&) = default;
};

struct CostSnapshot {
    std::map<std::string, ModelCost> per_model;
    std::uint64_t calls = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    double usd = 0;
};

class CostTracker final : public CallbackHandler {
public:
    explicit CostTracker(PriceSheet prices) : prices_(std::move(prices)) {}

    // Counts the Ended events that carry usage, priced by the event's model name (the inner
    // model's name, not the response's): input × prompt/1e6 + output × completion/1e6, without the
    // cache counts. An unpriced name costs 0 and is still counted. One write lock per batch.
    void on_events(std::vector<ModelCallEvent> batch) override;
    void reset();
    CostSnapshot snapshot() const;
    double usd() const;

private:
    PriceSheet prices_;  // never changed
    mutable std::shared_mutex m_;
    CostSnapshot totals_;
};

}  // namespace corvane::observability
