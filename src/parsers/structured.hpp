// A chat model bound to one JSON Schema.
//
// Every call asks the wrapped model for JSON that follows the schema, by replacing the call's
// `response_format` with {"type": "json_schema", "json_schema": {"name", "schema", "strict"}}
// (every other option passes through), and every reply `invoke` passes on is JSON: its text is
// read with the strict reader (white space around the value only; no code fence or prose is
// removed). The parsed value is not checked against the schema. `stream` is passed through
// unchecked. Immutable and shareable: calls may run at once on any threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"

namespace corvane::parsers {

class StructuredChatModel final : public core::ChatModel {
public:
    // Checks nothing: the caller has chosen the name and the flag.
    StructuredChatModel(std::string name, nlohmann::json schema, core::ChatModelPtr inner, bool strict);

    // The wrapped model's name.
    std::string_view name() const override;
    // The wrapped model's response, unchanged, when its text is empty or one JSON value; a text that
    // is not JSON fails with Other "structured output: model returned non-JSON for schema `{}`: {}
    // \n--- raw ---\n{}" (name, reader message, whole text). Model errors pass unchanged.
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

    // The reply as a JSON value of any kind; an empty reply text fails with Other
    // "structured output: model returned empty content for schema `{}`".
    core::Result<nlohmann::json> invoke_structured(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options, const rt::CancelToken& token);
    // As invoke_structured, but the checked reply text itself, for callers that read it with a
    // reader of their own (one that sees a key given twice, for instance).
    core::Result<std::string> invoke_structured_text(std::vector<core::Message> messages,
                                                     const core::ChatOptions& options, const rt::CancelToken& token);

    const std::string& schema_name() const noexcept { return name_; }
    const nlohmann::json& schema() const noexcept { return schema_; }
    bool strict() const noexcept { return strict_; }
    const core::ChatModelPtr& inner() const noexcept { return inner_; }
    // The response_format object every call sends.
    const nlohmann::json& response_format() const noexcept { return response_format_; }

private:
    core::ChatOptions call_options(const core::ChatOptions& options) const;
    // invoke, keeping the parsed value of a non-empty text in `parsed`.
    core::Result<core::ChatResponse> invoke_checked(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options, const rt::CancelToken& token,
                                                    nlohmann::json* parsed);

    std::string name_;
    nlohmann::json schema_;
    core::ChatModelPtr inner_;
    bool strict_;
    nlohmann::json response_format_;
};

}  // namespace corvane::parsers
