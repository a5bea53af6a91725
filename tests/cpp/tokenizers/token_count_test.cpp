/*
 * Checks how model names map to encodings, how texts and messages are counted, how a conversation
 * is trimmed to a budget, and how one counter answers for every suffix of a text. Names without an
 * encoding fall back to an estimate from the byte length, and the trimming cases use such a name
 * so that their budgets can be worked out by hand. Counts for known models are mostly built from
 * count_tokens itself, which ties the message and suffix functions to it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokenizers/token_count.hpp"

using namespace corvane;
using namespace corvane::tokenizers;

namespace {

// An exact name does not act as a prefix: "gpt-4" resolves but "gpt-4.1" does not. Matching is
// case-sensitive, and a prefix may need more than the family name, as "o1-mini" resolves and "o1"
// alone does not.
TEST(TokenCount, ModelNamesResolveByExactNameThenPrefix) {
    const std::pair<const char*, std::optional<EncodingId>> cases[] = {
        {"gpt-4o", EncodingId::O200kBase},
        {"chatgpt-4o-latest", EncodingId::O200kBase},
        {"gpt-4o-2024-08-06", EncodingId::O200kBase},
        {"o1-mini", EncodingId::O200kBase},
        {"gpt-4", EncodingId::Cl100kBase},
        {"gpt-4-0613", EncodingId::Cl100kBase},
        {"gpt-3.5", EncodingId::Cl100kBase},
        {"ft:gpt-4o-mini", EncodingId::Cl100kBase},  // "ft:gpt-4" is a cl100k prefix
        {"ft:babbage-002:org", EncodingId::Cl100kBase},
        {"davinci-002", EncodingId::Cl100kBase},
        {"text-davinci-003", EncodingId::P50kBase},
        {"cushman-codex", EncodingId::P50kBase},
        {"text-davinci-edit-001", EncodingId::P50kEdit},
        {"davinci", EncodingId::R50kBase},
        {"code-search-ada-code-001", EncodingId::R50kBase},
        {"o1", std::nullopt},
        {"gpt-4.1", std::nullopt},
        {"GPT-4O", std::nullopt},
        {"davinci-003", std::nullopt},
        {"text-davinci-003-x", std::nullopt},  // exact names have no prefix rule
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(encoding_for_model(name), want) << name;
}

// The estimate is the byte length divided by four, rounded up: 0 bytes give 0, 3 give 1 and 5 give
// 2. The emoji case has 5 bytes but only 2 characters, so counting characters would give 1.
TEST(TokenCount, UnknownModelsAreEstimatedFromTheUtf8Length) {
    EXPECT_EQ(count_tokens("claude", ""), 0u);
    EXPECT_EQ(count_tokens("claude", "abc"), 1u);
    EXPECT_EQ(count_tokens("claude", "abcde"), 2u);
    EXPECT_EQ(count_tokens("claude", "\xf0\x9f\x98\x80x"), 2u);  // one 4-byte character and one byte
    EXPECT_EQ(count_tokens("gpt-4", "hello world"), 2u);
    EXPECT_EQ(count_tokens("gpt-4", "<|endoftext|>"), 1u);
}

// The arguments are parsed, not kept as text, and nlohmann::json stores object keys in sorted
// order. The caller's key order and spacing are therefore gone before anything is counted.
core::Message with_tool_call(std::string text, std::string name, const char* arguments) {
    core::Message m;
    m.role = core::Role::Assistant;
    m.content.emplace_back(core::TextPart{std::move(text)});
    m.tool_calls.push_back(core::ToolCall{"call_1", std::move(name), nlohmann::json::parse(arguments)});
    return m;
}

// The fixed costs are 2 for the list and 4 for each message, whether the model is known or
// estimated: no messages give 2, one empty message gives 6.
TEST(TokenCount, MessageCountsAddOverheadsAndToolCalls) {
    for (const char* model : {"gpt-4o", "gpt-4", "gpt2", "other"}) {
        EXPECT_EQ(count_message_tokens(model, {}), 2u) << model;
        const core::Message empty = core::Message::user("");
        EXPECT_EQ(count_message_tokens(model, std::span(&empty, 1)), 6u) << model;
    }
    // Parts: text parts joined, images add nothing; the tool call adds its name and its
    // arguments as compact JSON with sorted keys.
    core::Message m = with_tool_call("Let me look", "search", R"({"query": "tea", "limit": 3, "a": [1.5, null]})");
    m.content.emplace_back(core::ImagePart{core::ImageUrl{"https://example.com/x.png"}});
    m.content.emplace_back(core::TextPart{" that up."});
    // Both fields are set but have no term in the expected sum, so counting either of them would
    // fail the test.
    m.tool_call_id = "ignored";
    m.name = "ignored too";
    const core::Message msgs[] = {core::Message::system("Be brief."), m};
    const uint64_t expected = 2 + (count_tokens("gpt-4o", "Be brief.") + 4) +
                              (count_tokens("gpt-4o", "Let me look that up.") + 4 + count_tokens("gpt-4o", "search") +
                               count_tokens("gpt-4o", R"({"a":[1.5,null],"limit":3,"query":"tea"})"));
    EXPECT_EQ(count_message_tokens("gpt-4o", msgs), expected);
}

// Reduces messages to "role:text" so that expected lists are short to write. Tool calls and other
// fields are lost here, so a check that needs them must compare the messages themselves.
std::vector<std::string> texts(const std::vector<core::Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(std::string(core::role_text(m.role)) + ":" + core::message_text(m));
    return out;
}

core::Message make(core::Role role, std::string text) {
    core::Message m;
    m.role = role;
    m.content.emplace_back(core::TextPart{std::move(text)});
    return m;
}

TEST(TokenCount, TrimKeepsSystemMessagesAndTheNewestThatFit) {
    using core::Role;
    const std::string big(400, 'x');  // 100 estimated tokens
    const std::vector<core::Message> convo = {make(Role::User, "aaaa"), make(Role::System, "ssss"),
                                              make(Role::User, big), make(Role::Assistant, "bbbb"),
                                              make(Role::User, "cccc")};
    // Estimated: each short message 1 + 4 = 5, the big one 104, plus 2 for the list.
    const std::string model = "other";
    // From the newest message back, the running total is 2 + 5 = 7 with the system message, then
    // 12, 17, 121 with the big one and 126 with "aaaa". A budget of 125 therefore drops only
    // "aaaa", and 120 already stops at the big message.
    EXPECT_EQ(count_message_tokens(model, convo), 2u + 5 + 5 + 104 + 5 + 5);
    EXPECT_EQ(texts(trim_messages(model, convo, 1000)), texts(convo));  // fits: unchanged, in place
    EXPECT_EQ(texts(trim_messages(model, convo, 126)), texts(convo));   // exactly the total
    // One below: the system message moves to the front, the oldest message goes.
    EXPECT_EQ(texts(trim_messages(model, convo, 125)),
              (std::vector<std::string>{"system:ssss", "user:" + big, "assistant:bbbb", "user:cccc"}));
    // The big message does not fit, and the walk stops there although "aaaa" would fit.
    EXPECT_EQ(texts(trim_messages(model, convo, 120)),
              (std::vector<std::string>{"system:ssss", "assistant:bbbb", "user:cccc"}));
    // System messages and the newest message stay whatever the budget is, so even 0 leaves these
    // two.
    EXPECT_EQ(texts(trim_messages(model, convo, 0)), (std::vector<std::string>{"system:ssss", "user:cccc"}));
    // The newest message is kept even when it alone exceeds the budget.
    const std::vector<core::Message> one_big = {make(Role::User, "aaaa"), make(Role::User, big)};
    EXPECT_EQ(texts(trim_messages(model, one_big, 10)), (std::vector<std::string>{"user:" + big}));
    const std::vector<core::Message> systems = {make(Role::System, big), make(Role::System, "s")};
    // With system messages only, nothing can be dropped, although the total is far above 0.
    EXPECT_EQ(texts(trim_messages(model, systems, 0)), texts(systems));
    EXPECT_TRUE(trim_messages(model, {}, 0).empty());
    // Copies keep every field.
    const std::vector<core::Message> calls = {with_tool_call("t", "f", R"({"x": 1})")};
    // Compares whole messages, so the tool call has to survive as well. A budget of 0 makes the
    // list go through trimming instead of being returned because it fits.
    EXPECT_EQ(trim_messages("gpt-4", calls, 0), calls);
}

}  // namespace

// Tries each byte offset, not just character starts. A suffix may then begin inside a multi-byte
// character, or inside a "<|endoftext|>" marker that is ordinary text once its start is cut off.
TEST(TokenCount, SuffixCountsEqualCountsOfEverySuffix) {
    const std::string texts[] = {
        "Hello, world! It's 12345 o'clock;  spaces   and\ttabs\n\n\nnew lines\r\n",
        "naïve café — 東京タワー and ２０２４年, emoji 😀😀 ok?? ...!!!",
        "<|endoftext|>start <|endoftext|> mid<|endoftext|>end <|fim_prefix|>x",
        "    indented code:\n    def f(x):\n        return x**2  # comment\n",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb",
        "",
    };
    for (const char* model : {"gpt-4o", "gpt-4", "text-davinci-003", "davinci", "no-such-model"}) {
        for (const std::string& text : texts) {
            // Built once for each text and asked for all offsets, while count_tokens starts anew
            // each time. The last offset equals the size, where substr gives an empty view and the
            // count must be 0.
            const SuffixTokenCounter counter(model, text);
            for (std::size_t start = 0; start <= text.size(); ++start) {
                ASSERT_EQ(counter.count_from(start), count_tokens(model, std::string_view(text).substr(start)))
                    << model << " start " << start << " of " << text;
            }
        }
    }
}
