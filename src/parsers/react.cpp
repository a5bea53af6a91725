/*
 * Builds the prompt text for the reasoning format and turns a reply in that format into one step.
 * parse_react_step fetches each labelled value through extract_react_field, which searches a
 * lower-cased copy but cuts the value from the original text. A final answer is looked for first,
 * and only without one are the action and its input read. The input then loses a code fence, if it
 * has a closed one, and becomes JSON or a plain JSON string.
 */
#include "parsers/react.hpp"

#include <array>

#include "core/json_read.hpp"
#include "core/quoted.hpp"
#include "core/white_space.hpp"
#include "parsers/lines.hpp"

namespace corvane::parsers {

namespace {

constexpr std::string_view kNoTools = "(no tools available \u2014 you must respond with Final Answer only)";
constexpr std::string_view kFormat =
    "\n\nUse the following format to reason:\n\n"
    "Thought: reason about what to do next.\n"
    "Action: <exact name of one of the tools above>\n"
    "Action Input: <JSON object, or a plain string, matching the tool's expected input>\n"
    "Observation: (the tool's response will be provided here)\n"
    "... (Thought/Action/Action Input/Observation may repeat)\n\n"
    "When you have enough information to answer the user's question, respond with:\n\n"
    "Thought: I have the final answer.\n"
    "Final Answer: <your final answer to the user>";

// The labels that end a value, lower-cased, with their colon.
constexpr std::array<std::string_view, 5> kEndLabels = {"thought:", "action input:", "action:", "observation:",
                                                         "final answer:"};

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    // The text is longer than max here, so s[end] is in range. The loop steps back over UTF-8
    // continuation bytes until the cut stands before a lead byte, so a character that straddles
    // the limit is left out whole.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace

std::string react_format_instructions(const std::vector<std::string>& tools) {
    std::string out = "You have access to the following tools:\n";
    if (tools.empty()) {
        out += kNoTools;
    } else {
        for (std::size_t i = 0; i < tools.size(); ++i) {
            if (i > 0) out += '\n';
            out += "- ";
            out += tools[i];
        }
    }
    out += kFormat;
    return out;
}

std::optional<std::string> extract_react_field(std::string_view text, std::string_view label) {
    if (label.empty()) return std::nullopt;
    // Lowering changes bytes in place and never the length, so a position found in t is valid in
    // text as well. The value returned at the end therefore keeps its own case.
    const std::string lower = ascii_lowered(text);
    const std::string lower_label = ascii_lowered(label);
    const std::string_view t = lower;
    std::size_t value_start = std::string_view::npos;
    for (std::size_t pos = t.find(lower_label); pos != std::string_view::npos;
         pos = t.find(lower_label, pos + lower_label.size())) {
        // A match inside a longer word is passed over: in "Reaction:" the byte before "action" is
        // 'e', and the search goes on after that match.
        if (pos > 0) {
            char before = t[pos - 1];
            if (before != '\t' && before != '\n' && before != '\r' && before != ' ' && before != '#' && before != '*')
                continue;
        }
        std::size_t p = pos + lower_label.size();
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '*')) ++p;
        // Requiring the colon is what tells "Action" from "Action Input". In "Action Input: x" the
        // scan passes the space after "action" and meets 'i', so this match is refused and a later
        // one is tried.
        if (p < t.size() && t[p] == ':') {
            value_start = p + 1;
            break;
        }
    }
    if (value_start == std::string_view::npos) return std::nullopt;
    while (value_start < t.size() && t[value_start] == '*') ++value_start;

    // The value ends at the first label that only tabs, spaces, '#' and '*' separate from the
    // previous line break or from the value's start. Those characters dress the next label (a
    // heading, bold), so the value ends before them: a bold "**Action:**" line must not leave "**"
    // at the end of the thought.
    std::size_t end = t.size();
    // Starting as true lets a label right after the colon end the value at once. For
    // "Action:\nAction Input: {}" the value of "Action" is just the line feed, which trims to
    // nothing and counts as missing.
    bool line_start = true;
    std::size_t run_start = value_start;  // where the current line's leading dress begins
    for (std::size_t p = value_start; p < t.size(); ++p) {
        char c = t[p];
        if (c == '\n' || c == '\r') {
            line_start = true;
            run_start = p + 1;
        } else if (c == ' ' || c == '\t' || c == '#' || c == '*') {
            // keeps the line start as it is
        } else {
            if (line_start) {
                // Only the first undressed character of a line is tested, so "the next action:
                // wait" within a sentence stays part of the value.
                std::string_view rest = t.substr(p);
                bool is_label = false;
                for (auto l : kEndLabels) is_label = is_label || rest.starts_with(l);
                if (is_label) {
                    end = run_start;
                    break;
                }
            }
            line_start = false;
        }
    }
    std::string_view value = core::trim_white_space(text.substr(value_start, end - value_start));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

core::Result<ReactStep> parse_react_step(std::string_view reply) {
    auto thought = extract_react_field(reply, "Thought");
    // A final answer wins even when the same reply also holds an action, which is then dropped
    // without being read.
    if (auto answer = extract_react_field(reply, "Final Answer"))
        return ReactFinal{std::move(thought), std::move(*answer)};

    auto action = extract_react_field(reply, "Action");
    auto input = extract_react_field(reply, "Action Input");
    if (!action && !input) {
        std::string snippet(prefix_on_boundary(reply, 100));
        if (snippet.size() < reply.size()) snippet += "...";
        return core::fail(core::Error::parse(
            "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in " + core::quoted(snippet)));
    }
    if (!action) return core::fail(core::Error::parse("ReAct parse: found `Action Input:` but no `Action:`"));
    if (!input) return core::fail(core::Error::parse("ReAct parse: found `Action:` but no `Action Input:`"));

    std::string_view raw = core::trim_white_space(*input);
    // The rest of the opening fence line goes with the fence, so a language tag there is not taken
    // for input: "```json\n{\"a\":1}\n```" leaves {"a":1}. Without a line feed only the backticks
    // go. When the text does not end in a fence, the first closing one ends the input and the
    // prose behind it is dropped.
    if (raw.starts_with("```")) {
        std::string_view rest = raw.substr(3);
        if (auto lf = rest.find('\n'); lf != std::string_view::npos) rest.remove_prefix(lf + 1);
        if (rest.ends_with("```")) {
            rest.remove_suffix(3);
            raw = core::trim_white_space(rest);
        } else if (auto close = rest.find("```"); close != std::string_view::npos) {
            raw = core::trim_white_space(rest.substr(0, close));
        }
        // No closing fence: the input stays whole, opening fence included.
    }
    nlohmann::json value;
    // The extracted field is never empty, but a fence with nothing inside it is. It becomes an
    // empty JSON string instead of going to the JSON reader.
    if (raw.empty()) {
        value = "";
    } else if (auto parsed = core::json_parse(raw)) {
        value = std::move(*parsed);
    } else {
        // Text that is not JSON is no error: Paris becomes the string "Paris", while 42 was
        // already read above as a number.
        value = std::string(raw);
    }
    return ReactAction{std::move(thought), std::move(*action), std::move(value)};
}

}  // namespace corvane::parsers
