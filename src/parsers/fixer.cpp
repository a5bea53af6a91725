/*
 * Asks a chat model to repair text that failed to parse, and offers JSON parsing with such
 * repairs. A prompt is filled from a fixed template, sent after a system message, and the text of
 * the reply is returned as it came. The JSON retry form plugs the strict parser into the generic
 * loop of the header, where each round repairs the result of the previous one, not the first
 * input.
 */
#include "parsers/fixer.hpp"

#include "core/json_read.hpp"

namespace corvane::parsers {

namespace {

constexpr std::string_view kSystem =
    "You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY a "
    "corrected version. Do not explain, do not apologize, do not wrap in markdown.";
// The line of {format_block} is blank when no instructions are given, which leaves one empty line
// before the closing request.
constexpr std::string_view kTemplate =
    "The previous output failed to parse:\n\n<error>\n{error}\n</error>\n\nThe previous output was:\n\n"
    "<previous_output>\n{raw}\n</previous_output>\n{format_block}\nReturn ONLY the corrected output. No "
    "explanation, no prose, no markdown code fences.";

// Every occurrence of `from` replaced, left to right; inserted text is not searched again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // `from` must not be empty: an empty match would not move start forward and the loop would not
    // end. Searching resumes in `s` after the match, so replacing "{x}" by "{x}{x}" in "a{x}b"
    // gives "a{x}{x}b" and stops.
    std::string out;
    std::size_t start = 0;
    for (std::size_t p = s.find(from); p != std::string_view::npos; p = s.find(from, start)) {
        out.append(s.substr(start, p - start));
        out.append(to);
        start = p + from.size();
    }
    out.append(s.substr(start));
    return out;
}

core::Message text_message(core::Role role, std::string text) {
    core::Message m;
    m.role = role;
    m.content.push_back(core::TextPart{std::move(text)});
    return m;
}

}  // namespace

std::string fixer_prompt(std::string_view raw, std::string_view error, std::optional<std::string_view> instructions) {
    std::string block;
    if (instructions) {
        // The leading and trailing newlines set the block off with an empty line on either side
        // once it stands in the template.
        block = "\nThe correct format is:\n\n<format>\n";
        block += *instructions;
        block += "\n</format>\n";
    }
    // In this order, each in the result of the one before.
    std::string prompt = replace_all(kTemplate, "{error}", error);
    prompt = replace_all(prompt, "{raw}", raw);
    return replace_all(prompt, "{format_block}", block);
}

core::Result<std::string> fix_with_llm(const core::ChatModelPtr& model, std::string_view raw, std::string_view error,
                                       std::optional<std::string_view> instructions, const core::ChatOptions& options,
                                       const rt::CancelToken& token) {
    std::vector<core::Message> messages;
    messages.push_back(text_message(core::Role::System, std::string(kSystem)));
    messages.push_back(text_message(core::Role::User, fixer_prompt(raw, error, instructions)));
    // The model is dereferenced unchecked, so it must not be null whenever a repair is attempted.
    auto reply = model->invoke(std::move(messages), options, token);
    if (!reply) return core::fail(std::move(reply.error()));
    return core::message_text(reply->message);
}

core::Result<nlohmann::json> parse_json(std::string_view text) {
    auto value = core::json_parse(text);
    // The reader reports plain text; wrapping it as a serialization error gives the retry loop an
    // error whose display text it can put into the prompt.
    if (!value) return core::fail(core::Error::serialization(std::move(value.error())));
    return std::move(*value);
}

core::Result<nlohmann::json> parse_json_with_retry(std::string raw, const core::ChatModelPtr& model,
                                                   std::optional<std::string_view> instructions,
                                                   std::uint64_t max_retries, const core::ChatOptions& options,
                                                   const rt::CancelToken& token) {
    const std::function<core::Result<nlohmann::json>(std::string_view)> parse = parse_json;
    // With max_retries 0 the text is parsed once and the model is not called; with 2, a text that
    // keeps failing is parsed three times with two repairs between.
    return parse_with_retry<nlohmann::json>(std::move(raw), parse, model, instructions, max_retries, options, token);
}

}  // namespace corvane::parsers
