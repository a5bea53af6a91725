/*
 * Wraps a chat model so that each request carries one fixed response format, built once in the
 * constructor. The three invoke methods share invoke_checked, which sends the request and reads
 * the reply text as JSON. They differ in what they hand back and in whether an empty reply is a
 * success. Streaming uses the same options but forwards the inner model's events without reading
 * them.
 */
#include "parsers/structured.hpp"

#include <fmt/core.h>

#include "core/json_read.hpp"

namespace corvane::parsers {

StructuredChatModel::StructuredChatModel(std::string name, nlohmann::json schema, core::ChatModelPtr inner,
                                         bool strict)
    : name_(std::move(name)), schema_(std::move(schema)), inner_(std::move(inner)), strict_(strict) {
    // Built from the members, not the parameters, because name and schema have already been moved
    // from by the initializer list. inner_ is used without a null test by the calls below, so it
    // must hold a model.
    response_format_ = {
        {"type", "json_schema"},
        {"json_schema", {{"name", name_}, {"schema", schema_}, {"strict", strict_}}},
    };
}

std::string_view StructuredChatModel::name() const { return inner_->name(); }

core::ChatOptions StructuredChatModel::call_options(const core::ChatOptions& options) const {
    core::ChatOptions copy = options;
    // Whatever response format the caller had set is replaced in the copy; the caller's own
    // options stay as they were.
    copy.response_format = response_format_;
    return copy;
}

core::Result<core::ChatResponse> StructuredChatModel::invoke_checked(std::vector<core::Message> messages,
                                                                     const core::ChatOptions& options,
                                                                     const rt::CancelToken& token,
                                                                     nlohmann::json* parsed) {
    auto response = inner_->invoke(std::move(messages), call_options(options), token);
    if (!response) return response;
    const std::string text = core::message_text(response->message);
    // Empty text counts as success here and leaves *parsed untouched. A caller that needs content
    // has to test the text itself, as both structured methods do.
    if (text.empty()) return response;
    auto value = core::json_parse(text);
    if (!value) {
        return core::fail(core::Error::other(fmt::format(
            "structured output: model returned non-JSON for schema `{}`: {}\n--- raw ---\n{}", name_,
            value.error().to_string(), text)));
    }
    // The text is parsed even when parsed is null, because the parse is also the check. Callers
    // that pass null want only that check.
    if (parsed) *parsed = std::move(*value);
    return response;
}

core::Result<core::ChatResponse> StructuredChatModel::invoke(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options,
                                                             const rt::CancelToken& token) {
    return invoke_checked(std::move(messages), options, token, nullptr);
}

core::Result<core::EventStreamPtr> StructuredChatModel::stream(std::vector<core::Message> messages,
                                                               const core::ChatOptions& options,
                                                               const rt::CancelToken& token) {
    return inner_->stream(std::move(messages), call_options(options), token);
}

core::Result<nlohmann::json> StructuredChatModel::invoke_structured(std::vector<core::Message> messages,
                                                                    const core::ChatOptions& options,
                                                                    const rt::CancelToken& token) {
    nlohmann::json value;
    auto response = invoke_checked(std::move(messages), options, token, &value);
    if (!response) return core::fail(std::move(response.error()));
    // Without this test an empty reply would come back as the null that value starts with, and
    // could not be told from a model that really answered null.
    if (core::message_text(response->message).empty()) {
        return core::fail(core::Error::other(
            fmt::format("structured output: model returned empty content for schema `{}`", name_)));
    }
    return value;
}

core::Result<std::string> StructuredChatModel::invoke_structured_text(std::vector<core::Message> messages,
                                                                      const core::ChatOptions& options,
                                                                      const rt::CancelToken& token) {
    auto response = invoke_checked(std::move(messages), options, token, nullptr);
    if (!response) return core::fail(std::move(response.error()));
    // The text is taken from the response again and not written out from a parsed value, so
    // spacing, key order and repeated keys stay as the model sent them.
    std::string text = core::message_text(response->message);
    if (text.empty()) {
        return core::fail(core::Error::other(
            fmt::format("structured output: model returned empty content for schema `{}`", name_)));
    }
    return text;
}

}  // namespace corvane::parsers
