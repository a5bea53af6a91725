/*
 * Puts a scripted fake model behind a wrapper that asks for schema-shaped JSON, then compares the
 * options the fake recorded or the result the wrapper returned. invoke and batch reject text that
 * is not JSON, invoke_structured also rejects empty content, and streamed text passes through
 * unchecked. The reply is fixed by the callback given to the fake, so a failure points at the
 * wrapper and not at a live provider.
 */
#include <gtest/gtest.h>

#include "core/fakes.hpp"
#include "parsers/structured.hpp"

using namespace corvane::core;
using namespace corvane::parsers;
using corvane::core::testing::FakeChatModel;
using nlohmann::json;

namespace {

// Sent with the request but not enforced on replies: a bare 42 passes further down although this
// schema asks for an object.
const json kSchema = {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};

std::vector<Message> user(std::string text) {
    Message m;
    m.content.push_back(TextPart{std::move(text)});
    return {m};
}

// A model that answers every call with `text`.
std::shared_ptr<FakeChatModel> replying(std::string text) {
    // The callback holds its own copy of the text, because it runs after this function has
    // returned.
    return std::make_shared<FakeChatModel>("inner-model", [text](const auto&, const auto&) -> Result<ChatResponse> {
        return FakeChatModel::reply(text);
    });
}

TEST(StructuredChatModel, ReplacesResponseFormatAndKeepsOtherOptions) {
    // Both values matter because the flag is copied into the request, not just used inside the
    // wrapper.
    for (bool strict : {true, false}) {
        auto inner = replying("{}");
        StructuredChatModel model("Person", kSchema, inner, strict);
        ChatOptions options;
        options.temperature = 0.5f;
        options.top_p = 0.9f;
        options.max_tokens = 7;
        options.stop = std::vector<std::string>{};
        options.seed = 3;
        options.tools.push_back(ToolSchema{"t", "d", json::object()});
        // A conflicting format is set on purpose, so that the test shows replacement and not just
        // filling an empty field.
        options.response_format = json{{"type", "json_object"}};
        options.tool_choice = json("auto");
        ASSERT_TRUE(model.invoke(user("hi"), options, {}).has_value());
        ASSERT_TRUE(model.stream(user("hi"), options, {}).has_value());

        // Starting from a full copy means that a change to any other compared option fails the
        // equality check too.
        ChatOptions expected = options;
        expected.response_format =
            json{{"type", "json_schema"}, {"json_schema", {{"name", "Person"}, {"schema", kSchema}, {"strict", strict}}}};
        // This loop would pass on an empty record, so the count after it is what proves that
        // invoke and stream both reached the inner model.
        for (const auto& sent : inner->options()) EXPECT_EQ(sent, expected);
        ASSERT_EQ(inner->options().size(), 2u);
        // The exact text can be compared because nlohmann::json sorts object keys by default:
        // json_schema comes before type, and name before schema before strict.
        EXPECT_EQ(inner->options()[0].response_format->get().dump(),
                  std::string(R"({"json_schema":{"name":"Person","schema":)") + kSchema.dump() +
                      R"(,"strict":)" + (strict ? "true" : "false") + R"(},"type":"json_schema"})");
        EXPECT_EQ(options.response_format, (json{{"type", "json_object"}}));  // the caller's copy is untouched
    }
}

TEST(StructuredChatModel, NameIsTheInnerModels) {
    StructuredChatModel model("Schema", kSchema, replying("{}"), true);
    EXPECT_EQ(model.name(), "inner-model");
}

TEST(StructuredChatModel, RepliesThatAreJson) {
    // Scalars and null count as JSON, and whitespace around the value is accepted. Key order does
    // not affect equality, so the first case can list a before b.
    const std::pair<std::string, json> cases[] = {
        {"\n  {\"b\": 1, \"a\": [true, null, 2.5]}\r\n\t", {{"a", {true, nullptr, 2.5}}, {"b", 1}}},
        {"42", 42},
        {"\"text\"", "text"},
        {"true", true},
        {"false", false},
        {"null", nullptr},
        {"[1, 2]", {1, 2}},
    };
    for (const auto& [text, value] : cases) {
        StructuredChatModel model("S", kSchema, replying(text), true);
        auto response = model.invoke(user("q"), {}, {});
        ASSERT_TRUE(response.has_value()) << text;
        EXPECT_EQ(message_text(response->message), text);  // the response is passed on unchanged
        EXPECT_EQ(response->model, "fake-model");
        auto parsed = model.invoke_structured(user("q"), {}, {});
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value);
        // Returns the model's own text, not a fresh dump of the parsed value, so the first case
        // keeps its newlines and its order of keys.
        EXPECT_EQ(model.invoke_structured_text(user("q"), {}, {}).value(), text);
    }
}

TEST(StructuredChatModel, NonJsonRepliesFailWithTheRawTextLast) {
    // Code fences and chatty prefixes are not stripped. Columns count from 1: in the second case
    // the object fills columns 1 to 8, a space is column 9, and the stray text starts at 10.
    const std::pair<std::string, std::string> cases[] = {
        {"```json\n{\"a\": 1}\n```", "expected value at line 1 column 1"},
        {"{\"a\": 1} and more", "trailing characters at line 1 column 10"},
        {"Sure: {}", "expected value at line 1 column 1"},
    };
    for (const auto& [text, reader_message] : cases) {
        StructuredChatModel model("Person", kSchema, replying(text), true);
        const std::string message =
            "structured output: model returned non-JSON for schema `Person`: " + reader_message + "\n--- raw ---\n" + text;
        auto response = model.invoke(user("q"), {}, {});
        ASSERT_FALSE(response.has_value()) << text;
        EXPECT_EQ(response.error().kind(), Error::Kind::Other);
        EXPECT_EQ(response.error().to_string(), "other: " + message);
        auto parsed = model.invoke_structured(user("q"), {}, {});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().to_string(), "other: " + message);
        // A bad reply fails the whole batch with a single error. Both inputs get the same reply,
        // so the check does not depend on which one is reported.
        auto batch = model.batch({user("a"), user("b")}, {}, {});
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().to_string(), "other: " + message);
    }
}

TEST(StructuredChatModel, EmptyContentPassesInvokeButNotInvokeStructured) {
    // A turn that only calls tools has no text. invoke must let it through or tool calls could not
    // be used with this wrapper, while invoke_structured has no value to return and fails.
    auto inner = std::make_shared<FakeChatModel>("m", [](const auto&, const auto&) -> Result<ChatResponse> {
        ChatResponse r;
        r.message.role = Role::Assistant;
        r.message.tool_calls.push_back(ToolCall{"call_1", "lookup", json{{"q", 1}}});
        r.finish_reason = FinishReason::ToolCalls;
        return r;
    });
    StructuredChatModel model("Person", kSchema, inner, true);
    auto response = model.invoke(user("q"), {}, {});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message.tool_calls.size(), 1u);
    EXPECT_EQ(response->finish_reason, FinishReason::ToolCalls);
    const std::string empty = "other: structured output: model returned empty content for schema `Person`";
    EXPECT_EQ(model.invoke_structured(user("q"), {}, {}).error().to_string(), empty);
    EXPECT_EQ(model.invoke_structured_text(user("q"), {}, {}).error().to_string(), empty);
}

// The error kind must survive the wrapper, so that a caller can still tell a rate limit from a
// malformed reply.
TEST(StructuredChatModel, InnerErrorsPassUnchanged) {
    auto inner = std::make_shared<FakeChatModel>("m", [](const auto&, const auto&) -> Result<ChatResponse> {
        return fail(Error::rate_limited());
    });
    inner->stream_error = "down";
    StructuredChatModel model("S", kSchema, inner, true);
    EXPECT_EQ(model.invoke(user("q"), {}, {}).error().kind(), Error::Kind::RateLimited);
    EXPECT_EQ(model.invoke_structured(user("q"), {}, {}).error().kind(), Error::Kind::RateLimited);
    auto stream = model.stream(user("q"), {}, {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().to_string(), "provider error: down");
}

TEST(StructuredChatModel, StreamIsNotChecked) {
    auto inner = replying("unused");
    inner->deltas = {"not ", "json"};
    StructuredChatModel model("S", kSchema, inner, true);
    auto stream = model.stream(user("q"), {}, {});
    ASSERT_TRUE(stream.has_value());
    std::string text;
    // The loop ends when next gives nothing. Otherwise it gives a result that may hold an error,
    // hence the check before the two dereferences that reach the event.
    while (auto item = (*stream)->next({})) {
        ASSERT_TRUE(item->has_value());
        if (auto* d = std::get_if<StreamDelta>(&**item)) text += d->text;
    }
    EXPECT_EQ(text, "not json");
}

}  // namespace
