// The output fixer: hands output that failed to parse, with its parse error, to a chat model and
// asks for a corrected version. Both operations are explicit steps a caller runs; nothing here
// calls a model on its own.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"

namespace corvane::parsers {

// The user prompt of a fixer call. `instructions`, when present (even empty), adds the block
// "\nThe correct format is:\n\n<format>\n{}\n</format>\n".
std::string fixer_prompt(std::string_view raw, std::string_view error, std::optional<std::string_view> instructions);

// One fixer call: a system message that asks for the corrected output only and the prompt above,
// sent with `options`. The reply's text comes back unchanged (not trimmed, fences kept); the
// model's error passes unchanged.
core::Result<std::string> fix_with_llm(const core::ChatModelPtr& model, std::string_view raw, std::string_view error,
                                       std::optional<std::string_view> instructions, const core::ChatOptions& options,
                                       const rt::CancelToken& token);

// Parses `raw`; while retries remain, has the model fix the current text (given the parse error's
// display text) and parses the fixed text. At most max_retries + 1 parses and max_retries model
// calls. Fails with the last parse error, or at once with the fixer call's error.
template <class T>
core::Result<T> parse_with_retry(std::string raw, const std::function<core::Result<T>(std::string_view)>& parse,
                                 const core::ChatModelPtr& model, std::optional<std::string_view> instructions,
                                 std::uint64_t max_retries, const core::ChatOptions& options,
                                 const rt::CancelToken& token) {
    std::string current = std::move(raw);
    for (std::uint64_t attempt = 0;; ++attempt) {
        auto parsed = parse(current);
        if (parsed || attempt == max_retries) return parsed;
        auto fixed = fix_with_llm(model, current, parsed.error().to_string(), instructions, options, token);
        if (!fixed) return core::fail(std::move(fixed.error()));
        current = std::move(*fixed);
    }
}

// The JSON form: the whole text read as one value by the strict reader, a failure being the
// Serialization error.
core::Result<nlohmann::json> parse_json(std::string_view text);
core::Result<nlohmann::json> parse_json_with_retry(std::string raw, const core::ChatModelPtr& model,
                                                   std::optional<std::string_view> instructions,
                                                   std::uint64_t max_retries, const core::ChatOptions& options,
                                                   const rt::CancelToken& token);

}  // namespace corvane::parsers
