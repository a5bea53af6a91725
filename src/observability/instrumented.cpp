/*
 * Forwards chat calls to an inner model and puts events about them on the bus, stamped with the
 * wall clock. Sending does not wait for the handlers, so they do not hold up the call.
 */
#include "observability/instrumented.hpp"

namespace corvane::observability {

core::Result<core::ChatResponse> InstrumentedChatModel::invoke(std::vector<core::Message> messages,
                                                               const core::ChatOptions& options,
                                                               const rt::CancelToken& token) {
    // Copied into a string because the events outlive this call. Started takes a copy; the closing
    // event may move it, as only one of the two branches runs.
    std::string model(inner_->name());
    sender_.send(ModelCallEvent{ModelCallKind::Started, model, now_ms(), std::nullopt, std::nullopt});
    auto result = inner_->invoke(std::move(messages), options, token);
    if (result) {
        sender_.send(ModelCallEvent{ModelCallKind::Ended, std::move(model), now_ms(), result->usage, std::nullopt});
    } else {
        sender_.send(
            ModelCallEvent{ModelCallKind::Failed, std::move(model), now_ms(), std::nullopt, result.error().to_string()});
    }
    return result;
}

core::Result<core::EventStreamPtr> InstrumentedChatModel::stream(std::vector<core::Message> messages,
                                                                 const core::ChatOptions& options,
                                                                 const rt::CancelToken& token) {
    // Sent before the inner call, so a stream that fails to open has been reported as Started too.
    sender_.send(ModelCallEvent{ModelCallKind::Started, std::string(inner_->name()), now_ms(), std::nullopt,
                                std::nullopt});
    return inner_->stream(std::move(messages), options, token);
}

}  // namespace corvane::observability
