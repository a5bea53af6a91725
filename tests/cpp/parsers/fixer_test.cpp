/*
 * Exercises the repair of unparsable output by a model, with a scripted fake in place of a real
 * one. The fixer sends a system message and a user message holding the error, the failed text and
 * optional format instructions, and returns the reply as it came. The retry functions parse first,
 * and on failure pass the text to the fixer and parse its reply, until one parses, the model fails
 * or the retries run out. The fake records messages, options and call counts, which the tests
 * compare with exact prompts and expected numbers.
 */
#include <deque>

#include <gtest/gtest.h>

#include "core/fakes.hpp"
#include "parsers/fixer.hpp"

using namespace corvane::core;
using namespace corvane::parsers;
using corvane::core::testing::FakeChatModel;
using nlohmann::json;

namespace {

const std::string kSystem =
    "You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY a "
    "corrected version. Do not explain, do not apologize, do not wrap in markdown.";
const std::string kTail = "\nReturn ONLY the corrected output. No explanation, no prose, no markdown code fences.";

// A model that gives its scripted replies in order (then the last one again).
std::shared_ptr<FakeChatModel> scripted(std::vector<std::string> replies) {
    // The queue sits behind a shared pointer so that the non-mutable lambda can pop from it and
    // any copies of the lambda share one script. The reply list must not be empty, since front()
    // on an empty deque is undefined.
    auto queue = std::make_shared<std::deque<std::string>>(replies.begin(), replies.end());
    return std::make_shared<FakeChatModel>("fixer", [queue](const auto&, const auto&) -> Result<ChatResponse> {
        std::string text = queue->front();
        // The last reply stays in the queue, so extra calls repeat it, and a test sees them in the
        // call count instead of a crash.
        if (queue->size() > 1) queue->pop_front();
        return FakeChatModel::reply(text);
    });
}

TEST(FixWithLlm, PromptWithAndWithoutInstructions) {
    struct Case {
        std::optional<std::string> instructions;
        std::string block;
    };
    // Missing and empty instructions differ: nullopt leaves the whole block out, while "" keeps
    // the heading and the format tags around an empty line.
    const Case cases[] = {
        {std::nullopt, ""},
        {"", "\nThe correct format is:\n\n<format>\n\n</format>\n"},
        {"a JSON object", "\nThe correct format is:\n\n<format>\na JSON object\n</format>\n"},
    };
    for (const auto& c : cases) {
        auto model = scripted({"```\nfixed\n```"});
        // Sets one option to a non-default value, so the comparison at the end of the loop shows
        // that the options reach the model unchanged.
        ChatOptions options;
        options.max_tokens = 9;
        std::optional<std::string_view> instructions;
        if (c.instructions) instructions = *c.instructions;
        auto fixed = fix_with_llm(model, "{bad", "EOF while parsing", instructions, options, {});
        ASSERT_TRUE(fixed.has_value());
        EXPECT_EQ(*fixed, "```\nfixed\n```");  // unchanged, fence and all
        ASSERT_EQ(model->sent().size(), 1u);
        const auto sent = model->sent();
        const auto& messages = sent[0];
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].role, Role::System);
        EXPECT_EQ(messages[0].content, (std::vector<ContentPart>{TextPart{kSystem}}));
        EXPECT_EQ(messages[1].role, Role::User);
        EXPECT_EQ(messages[1].content,
                  (std::vector<ContentPart>{TextPart{
                      "The previous output failed to parse:\n\n<error>\nEOF while parsing\n</error>\n\nThe previous "
                      "output was:\n\n<previous_output>\n{bad\n</previous_output>\n" + c.block + kTail}}));
        for (const auto& m : messages) {
            EXPECT_TRUE(m.tool_calls.empty());
            EXPECT_FALSE(m.tool_call_id || m.name || m.cache);
        }
        EXPECT_EQ(model->options()[0], options);
    }
}

TEST(FixWithLlm, ReplacementOrder) {
    // "{raw}" inside the error becomes the raw output, and "{format_block}" inside the raw output
    // (wherever it now stands) the block; "{error}" inside the raw output stays.
    const std::string block = "\nThe correct format is:\n\n<format>\nF\n</format>\n";
    // The placeholders are filled in the order error, raw, format_block. The error slot becomes "E
    // {raw}", then "E R {format_block} {error}", and last the block goes in. The remaining
    // "{error}" stays because its step is already over. A change of order would change this text.
    EXPECT_EQ(fixer_prompt("R {format_block} {error}", "E {raw}", "F"),
              "The previous output failed to parse:\n\n<error>\nE R " + block + " {error}\n</error>\n\nThe previous "
              "output was:\n\n<previous_output>\nR \nThe correct format is:\n\n<format>\nF\n</format>\n {error}\n"
              "</previous_output>\n\nThe correct format is:\n\n<format>\nF\n</format>\n" + kTail);
    // Inserted text is not searched again within its own step.
    EXPECT_EQ(fixer_prompt("{raw}", "x", std::nullopt),
              "The previous output failed to parse:\n\n<error>\nx\n</error>\n\nThe previous output was:\n\n"
              "<previous_output>\n{raw}\n</previous_output>\n" + kTail);
}

TEST(FixWithLlm, EmptyReplyAndModelError) {
    // An empty reply is a success with an empty string; the fixer does not judge what the model
    // returned.
    auto empty = scripted({""});
    EXPECT_EQ(fix_with_llm(empty, "x", "e", std::nullopt, {}, {}).value(), "");
    auto failing = std::make_shared<FakeChatModel>("m", [](const auto&, const auto&) -> Result<ChatResponse> {
        return fail(Error::provider("500 Internal Server Error: boom"));
    });
    // The model's error comes back as it was, with no added wording.
    auto r = fix_with_llm(failing, "x", "e", std::nullopt, {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "provider error: 500 Internal Server Error: boom");
}

// max_retries limits the calls to the model, not the parses: the text is parsed once before the
// first call, so 1 retry means up to 2 parses.
TEST(ParseJsonWithRetry, AttemptsAndResults) {
    struct Case {
        std::string raw;
        std::vector<std::string> replies;
        uint64_t max_retries;
        int calls;
        std::optional<json> value;
        std::string error;  // when no value
    };
    // In the last row "{bad", "nope" and "[" all fail and "true" parses, which takes 3 of the 5
    // allowed calls. The fenced reply in the row before fails at column 1, because this path does
    // not strip fences. json(true) needs its parentheses, as braces could build the array [true].
    const Case cases[] = {
        {" {\"a\": 1} ", {"unused"}, 3, 0, json{{"a", 1}}, ""},
        {"{bad", {"unused"}, 0, 0, std::nullopt, "serialization error: key must be a string at line 1 column 2"},
        {"{bad", {"[1, 2]"}, 1, 1, json{1, 2}, ""},
        // The last parse error is returned: that of the last fixed text.
        {"{bad", {"still bad"}, 1, 1, std::nullopt, "serialization error: expected value at line 1 column 1"},
        {"{bad", {"nope", "```json\n1\n```"}, 2, 2, std::nullopt, "serialization error: expected value at line 1 column 1"},
        {"{bad", {"nope", "[", "true"}, 5, 3, json(true), ""},
    };
    for (const auto& c : cases) {
        auto model = scripted(c.replies);
        auto r = parse_json_with_retry(c.raw, model, "valid JSON", c.max_retries, {}, {});
        EXPECT_EQ(model->invokes.load(), c.calls) << c.raw;
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            // When the retries run out, the caller gets the parse error itself, not a separate
            // error about retries.
            EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ParseJsonWithRetry, FixerSeesTheDisplayedErrorAndTheCurrentText) {
    auto model = scripted({"nope", "{}"});
    auto r = parse_json_with_retry("{bad", model, std::nullopt, 2, {}, {});
    ASSERT_TRUE(r.has_value());
    const auto sent = model->sent();
    ASSERT_EQ(sent.size(), 2u);
    auto prompt = [&](std::size_t i) { return message_text(sent[i][1]); };
    // The fixer is given the error's display text, with its "serialization error: " prefix.
    EXPECT_NE(prompt(0).find("<error>\nserialization error: key must be a string at line 1 column 2\n</error>"),
              std::string::npos);
    // Without instructions only one empty line stands between the output and the closing request.
    EXPECT_NE(prompt(0).find("<previous_output>\n{bad\n</previous_output>\n\nReturn"), std::string::npos);
    // The second prompt carries the first reply, "nope", and not the original "{bad", so each
    // round works on the latest text.
    EXPECT_NE(prompt(1).find("<previous_output>\nnope\n</previous_output>"), std::string::npos);
}

// Only parse failures are retried. A timeout from the model ends the loop after 1 call, although 5
// were allowed.
TEST(ParseJsonWithRetry, ModelErrorStopsAtOnce) {
    auto failing = std::make_shared<FakeChatModel>("m", [](const auto&, const auto&) -> Result<ChatResponse> {
        return fail(Error::timeout());
    });
    auto r = parse_json_with_retry("{bad", failing, std::nullopt, 5, {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
    EXPECT_EQ(failing->invokes.load(), 1);
}

TEST(ParseWithRetry, OtherParsers) {
    // Any parse operation: here an integer reader whose errors are Parse errors.
    const std::function<Result<int>(std::string_view)> parse = [](std::string_view s) -> Result<int> {
        if (s == "7") return 7;
        return fail(Error::parse("not seven: " + std::string(s)));
    };
    auto model = scripted({"7"});
    // "six" fails with a Parse error, the model answers "7", and the same parse function then
    // yields 7. The retry logic does not depend on JSON or on the kind of parse error.
    auto r = parse_with_retry<int>("six", parse, model, "the digit 7", 1, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    EXPECT_NE(message_text(model->sent()[0][1]).find("<error>\nparse error: not seven: six\n</error>"),
              std::string::npos);
}

}  // namespace
