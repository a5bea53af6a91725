/*
 * Puts two limits in front of a chat model: dollars already spent and estimated prompt tokens. The
 * cost wrapper checks its total, forwards the call, then adds the price of the response; for a
 * stream that charge waits until the reader reaches the Done event. The total lives in a
 * mutex-guarded object shared by the wrapper and the streams it opened. The token wrapper keeps no
 * running state: it measures each message list, then sends it, trims it or refuses it.
 */
#include "resilience/cost_cap.hpp"

#include <cmath>

#include <fmt/core.h>

#include "core/trace.hpp"
#include "resilience/transient.hpp"
#include "tokenizers/token_count.hpp"

namespace corvane::resilience {
namespace {

namespace trace = core::trace;

// Zero passes, so a free model can be listed. An infinite price times zero tokens is NaN, and a
// NaN total would make the comparison with the cap false on each later call.
bool usable(double price) { return std::isfinite(price) && price >= 0; }

// Charges the response of a stream's Done event to the wrapper's total; everything else passes.
class CostChargingStream final : public core::EventStream {
public:
    CostChargingStream(core::EventStreamPtr inner, observability::PriceSheet prices,
                       std::shared_ptr<CostCappedChatModel::Spent> spent)
        : inner_(std::move(inner)), prices_(std::move(prices)), spent_(std::move(spent)) {}

    std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken& token) override {
        auto item = inner_->next(token);
        // An empty optional carries no item and a filled one may hold an error; neither is
        // charged. The first dereference reaches the Result, the second the event itself.
        if (item && *item) {
            if (const auto* done = std::get_if<core::StreamDone>(&**item)) spent_->add(call_cost(prices_, done->response));
        }
        return item;
    }

private:
    core::EventStreamPtr inner_;
    observability::PriceSheet prices_;
    std::shared_ptr<CostCappedChatModel::Spent> spent_;
};

}  // namespace

double call_cost(const observability::PriceSheet& prices, const core::ChatResponse& response) {
    // The price follows the model named in the response, not the wrapper's name. With input 3 and
    // output 15, a response of 1000 prompt, 200 completion, 400 cache creation and 2000 cache read
    // tokens costs 0.003 + 0.003 + 0.0015 + 0.0006 = 0.0081.
    auto price = observability::lookup(prices, response.model);
    if (!price) return 0;
    const core::Usage& u = response.usage;
    return double(u.prompt) * price->input / 1e6 + double(u.completion) * price->output / 1e6 +
           double(u.cache_creation) * price->input * 1.25 / 1e6 + double(u.cache_read) * price->input * 0.1 / 1e6;
}

std::optional<std::string> price_problem(std::string_view model, const observability::Price& price) {
    if (usable(price.input) && usable(price.output)) return std::nullopt;
    return fmt::format("price for '{}' must be finite and not negative", model);
}

core::Result<std::shared_ptr<CostCappedChatModel>> CostCappedChatModel::create(core::ChatModelPtr inner,
                                                                               observability::PriceSheet prices,
                                                                               double max_usd) {
    // Prices are checked here and not in the constructor, so a sheet that has not been checked
    // should come in through this function.
    for (const auto& [model, price] : prices)
        if (auto problem = price_problem(model, price)) return core::fail(core::Error::invalid_input(*problem));
    return std::make_shared<CostCappedChatModel>(std::move(inner), std::move(prices), max_usd);
}

CostCappedChatModel::CostCappedChatModel(core::ChatModelPtr inner, observability::PriceSheet prices, double max_usd)
    : inner_(std::move(inner)), prices_(std::move(prices)), spent_(std::make_shared<Spent>()),
      // NaN and negatives become 0 (std::max would keep a NaN first argument).
      max_usd_(max_usd > 0 ? max_usd : 0.0) {}

double CostCappedChatModel::total_usd() const { return spent_->read(); }

double CostCappedChatModel::remaining_usd() const {
    // Calls that overlap can push the total past the cap, so the difference may be negative: a cap
    // of 1.00 with 1.25 spent reports 0.
    const double left = max_usd_ - spent_->read();
    return left > 0 ? left : 0.0;
}

void CostCappedChatModel::reset() {
    // The shared object is zeroed in place, not replaced, so streams already open still charge the
    // total that the wrapper reads.
    std::lock_guard g(spent_->m);
    spent_->usd = 0;
}

std::optional<core::Error> CostCappedChatModel::refusal() const {
    // Read once, so the amount compared is also the amount printed in the error.
    const double spent = spent_->read();
    // Reaching the cap is enough to refuse: with a cap of 0 the first call already fails, since 0
    // >= 0.
    if (!(spent >= max_usd_)) return std::nullopt;
    return core::Error::invalid_input(
        fmt::format("CostCappedChatModel: cost cap exceeded (${:.4f} used, ${:.4f} limit)", spent, max_usd_));
}

core::Result<core::ChatResponse> CostCappedChatModel::invoke(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options,
                                                             const rt::CancelToken& token) {
    if (auto e = refusal()) return core::fail(std::move(*e));
    auto r = inner_->invoke(std::move(messages), options, token);
    if (!r) return r;
    const double cost = call_cost(prices_, *r);
    spent_->add(cost);
    if (trace::enabled(trace::Level::Debug, kTarget)) {
        // The total is read again under its lock, so it may include charges from other calls that
        // finished in the meantime.
        trace::event(trace::Level::Debug, kTarget, "CostCappedChatModel charged",
                     {{"model", r->model}, {"call_usd", cost}, {"total_usd", spent_->read()}, {"cap_usd", max_usd_}});
    }
    return r;
}

core::Result<core::EventStreamPtr> CostCappedChatModel::stream(std::vector<core::Message> messages,
                                                               const core::ChatOptions& options,
                                                               const rt::CancelToken& token) {
    if (auto e = refusal()) return core::fail(std::move(*e));
    auto s = inner_->stream(std::move(messages), options, token);
    if (!s) return s;
    // Nothing is charged at this point. The stream gets its own copy of the prices and a share of
    // the total, so it can still charge after this wrapper is gone.
    return core::EventStreamPtr(std::make_unique<CostChargingStream>(std::move(*s), prices_, spent_));
}

core::Result<std::vector<core::Message>> TokenBudgetChatModel::fit(std::vector<core::Message> messages,
                                                                   bool for_stream) const {
    const std::string_view model = inner_->name();
    const std::uint64_t n = tokenizers::count_message_tokens(model, messages);
    // A list exactly at the budget is sent untouched: 1000 tokens pass a budget of 1000, 1001 do
    // not.
    if (n <= max_tokens_) return messages;
    if (!auto_trim_) {
        return core::fail(core::Error::invalid_input(
            for_stream ? fmt::format("TokenBudgetChatModel: messages use ~{} tokens, budget is {}.", n, max_tokens_)
                       : fmt::format("TokenBudgetChatModel: messages use ~{} tokens, budget is {}. Trim upstream or "
                                     "enable .auto_trim().",
                                     n, max_tokens_)));
    }
    // The input is not moved here, because its size is still needed for the trace below.
    std::vector<core::Message> trimmed = tokenizers::trim_messages(model, messages, max_tokens_);
    if (!for_stream && trace::enabled(trace::Level::Debug, kTarget)) {
        trace::event(trace::Level::Debug, kTarget, "TokenBudgetChatModel auto-trimmed history",
                     {{"model", model}, {"input", messages.size()}, {"kept", trimmed.size()}, {"budget", max_tokens_}});
    }
    return trimmed;
}

core::Result<core::ChatResponse> TokenBudgetChatModel::invoke(std::vector<core::Message> messages,
                                                              const core::ChatOptions& options,
                                                              const rt::CancelToken& token) {
    auto sent = fit(std::move(messages), false);
    // The two Results hold different value types, so the error is moved into a new failure.
    if (!sent) return core::fail(std::move(sent.error()));
    return inner_->invoke(std::move(*sent), options, token);
}

core::Result<core::EventStreamPtr> TokenBudgetChatModel::stream(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options,
                                                                const rt::CancelToken& token) {
    auto sent = fit(std::move(messages), true);
    if (!sent) return core::fail(std::move(sent.error()));
    return inner_->stream(std::move(*sent), options, token);
}

}  // namespace corvane::resilience
