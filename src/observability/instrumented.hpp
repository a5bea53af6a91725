// A chat model that reports each of its calls to an instrumentation bus: `invoke` sends Started,
// then Ended (with the response's usage) or Failed (with the error's display text); `stream`
// sends Started only and returns the inner stream unchanged. Results and errors pass unchanged.
#pragma once

#include "core/interfaces.hpp"
#include "observability/callback_bus.hpp"

namespace corvane::observability {

class InstrumentedChatModel final : public core::ChatModel {
public:
    InstrumentedChatModel(core::ChatModelPtr inner, EventSender sender)
        : inner_(std::move(inner)), sender_(std::move(sender)) {}

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    core::ChatModelPtr inner_;
    EventSender sender_;
};

}  // namespace corvane::observability
