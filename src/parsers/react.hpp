// The prose tool protocol for models without native tool calling: Thought / Action /
// Action Input / Observation / Final Answer. `react_format_instructions` teaches it in a system
// prompt; `parse_react_step` reads one reply into a tool action or a final answer. Labels are
// compared ASCII-case-insensitively and may stand behind Markdown headings or in bold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvane::parsers {

struct ReactFinal {
    std::optional<std::string> thought;
    std::string answer;
};

struct ReactAction {
    std::optional<std::string> thought;
    std::string tool;      // never empty
    nlohmann::json input;  // the Action Input as JSON, or a JSON string of its text
};

using ReactStep = std::variant<ReactFinal, ReactAction>;

// "You have access to the following tools:\n", one "- " line per entry (each entry composed by the
// caller, e.g. "name: description"), then the fixed description of the format.
std::string react_format_instructions(const std::vector<std::string>& tools);

// The value of `label` in `text`, trimmed; nothing when the label is missing or its value empty.
// A label counts at the start of the text or after a tab, line break, space, '#' or '*', when a ':'
// follows it past spaces, tabs and '*'. The value runs to the next label that starts a line.
std::optional<std::string> extract_react_field(std::string_view text, std::string_view label);

// A Final when the reply has a "Final Answer"; otherwise an Action from "Action" and
// "Action Input" (a code fence around the input removed). Parse errors name what is missing.
core::Result<ReactStep> parse_react_step(std::string_view reply);

}  // namespace corvane::parsers
