// Request bodies and reply reading of the OpenAI chat, Responses and embeddings formats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/openai/chat_stream_state.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/openai/embeddings_wire.hpp"
#include "providers/openai/responses_wire.hpp"

namespace corvane::providers::openai {
namespace {

using core::ChatOptions;
using core::Message;
using core::Role;
using nlohmann::json;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A malformed literal is
// therefore reported with its text, and the test runs on with a null value.
json J(std::string_view text) {
  auto v = core::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// Sets the parts as given, including none at all, and leaves the remaining fields at their
// defaults for the test to fill in.
Message msg(Role role, std::vector<core::ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

core::TextPart text(std::string t) { return core::TextPart{std::move(t)}; }
core::ImagePart url_image(std::string u) { return core::ImagePart{core::ImageUrl{std::move(u)}}; }
// Media type and payload are passed apart; the request builders join them into a data URL, so
// "image/png" and "AAAA" become data:image/png;base64,AAAA.
core::ImagePart b64_image(std::string mt, std::string d) {
  return core::ImagePart{core::ImageBase64{std::move(mt), std::move(d)}};
}

// ------------------------------------------------------------------------------------------------
// Chat request body

TEST(ChatRequest, MessagesAndContentForms) {
  // No text parts, just calls: the chat body must still carry "content":"" beside "tool_calls".
  Message call_only = msg(Role::Assistant, {});
  json args = json::object();
  // Inserted as b, then a, yet the arguments string is expected to start with a: the default
  // nlohmann::json object keeps its keys sorted.
  args["b"] = 1;
  args["a"] = "x";
  call_only.tool_calls.push_back({"call_1", "lookup", args});
  // Arguments that are no object are dumped as JSON text too, so the string plain is sent with its
  // quotes, as "\"plain\"".
  call_only.tool_calls.push_back({"call_2", "echo", json("plain")});
  Message tool = Message::tool_result("call_1", "42");
  tool.name = "lookup";
  // The flag must leave no key in the chat body, while the name set above is sent along with the
  // tool message.
  tool.cache = true;
  // Covers the forms content can take: text parts alone are joined into one string ("be " and
  // "brief" give "be brief"), a message with images becomes an array of typed parts, and a message
  // without parts gives an empty string.
  std::vector<Message> msgs{
      msg(Role::System, {text("be "), text("brief")}),
      msg(Role::User, {text("look"), url_image("https://x/y.png"), b64_image("image/png", "AAAA")}),
      msg(Role::User, {}),
      call_only,
      tool,
  };
  // The last argument is the stream flag, which is written even when false. Comparing the dumped
  // text instead of json values also pins the key order, the escaping and the number format.
  json body = chat_request_body("gpt-4o", msgs, ChatOptions{}, false);
  EXPECT_EQ(core::json_dump(body),
            R"({"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"https://x/y.png"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"},)"
            R"({"content":"","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x\",\"b\":1}","name":"lookup"},"id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"\"plain\"","name":"echo"},"id":"call_2","type":"function"}]},)"
            R"({"content":"42","name":"lookup","role":"tool","tool_call_id":"call_1"}],)"
            R"("model":"gpt-4o","stream":false})");
}

// An option left unset must add no key, while one that is set must be sent even if its value is an
// empty list or null. Comparing the whole remaining body makes an unexpected key fail the case as
// well.
TEST(ChatRequest, Options) {
  struct Case {
    const char* name;
    ChatOptions opts;
    const char* expected_tail;  // the body without "messages" and "model"
  };
  ChatOptions all;
  // Dumped as 0.699999988079071, because the float nearest to 0.7 is widened to double before it
  // is written.
  all.temperature = 0.7f;
  all.top_p = 1.0f;
  all.max_tokens = 256;
  all.stop = std::vector<std::string>{"END", "\n"};
  // The largest unsigned 64-bit value: passing it through a double or a signed integer on the way
  // would change the digits in the body.
  all.seed = 18446744073709551615ull;
  all.tools.push_back({"get_weather", "", J(R"({"type":"object","properties":{"city":{"type":"string"}}})")});
  all.response_format = J(R"({"type":"json_object"})");
  all.tool_choice = json("auto");
  // JSON has no NaN or infinity. The keys stay in the body with null as their value, so the dumped
  // text remains valid JSON.
  ChatOptions nan;
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  nan.top_p = std::numeric_limits<float>::infinity();
  // Set but empty is not the same as unset: the empty vector gives "stop":[] and the null gives
  // "response_format":null, whereas the defaults case has neither key.
  ChatOptions empties;
  empties.stop = std::vector<std::string>{};
  empties.response_format = json(nullptr);
  std::vector<Case> cases{
      {"defaults", ChatOptions{}, R"({"stream":true})"},
      {"all", all,
       R"({"max_tokens":256,"response_format":{"type":"json_object"},"seed":18446744073709551615,"stop":["END","\n"],)"
       R"("stream":true,"temperature":0.699999988079071,"tool_choice":"auto",)"
       R"("tools":[{"function":{"description":"","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"type":"object"}},"type":"function"}],)"
       R"("top_p":1.0})"},
      {"non-finite", nan, R"({"stream":true,"temperature":null,"top_p":null})"},
      {"empty stop, null format", empties, R"({"response_format":null,"stop":[],"stream":true})"},
  };
  for (const auto& c : cases) {
    json body = chat_request_body("m", {}, c.opts, true);
    // An empty message list must still come out as an array, not as null or a missing key.
    EXPECT_EQ(body["messages"], json::array()) << c.name;
    EXPECT_EQ(body["model"], "m") << c.name;
    // Both keys have been checked by now; removing them lets each expected text hold just the
    // options and the stream flag.
    body.erase("messages");
    body.erase("model");
    EXPECT_EQ(core::json_dump(body), c.expected_tail) << c.name;
  }
}

// ------------------------------------------------------------------------------------------------
// Chat reply

TEST(ChatReply, MissingStructures) {
  // "choices" has to be a non-empty array. A reply that is no object, an object in place of the
  // array and an empty array all give the same error.
  for (const char* reply : {R"([])", R"({})", R"({"choices":{}})", R"({"choices":[]})", R"("x")"}) {
    auto r = parse_chat_reply(J(reply), "m");
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().to_string(), "provider error: missing choices") << reply;
  }
  // Here there is a first choice, but it has no "message" key or is no object. A message that is
  // present but null is accepted, as the length case in the next test shows.
  for (const char* reply : {R"({"choices":[{}]})", R"({"choices":[3]})", R"({"choices":[{"finish_reason":"stop"}]})"}) {
    auto r = parse_chat_reply(J(reply), "m");
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error().to_string(), "provider error: missing message") << reply;
  }
}

// Once the first choice has a "message" key, reading is lenient: content, finish reasons and
// counts of the wrong kind fall back to defaults instead of failing the reply.
TEST(ChatReply, TextFinishAndUsage) {
  struct Case {
    const char* reply;
    const char* text;
    core::FinishReason finish;
    // The first three values are the prompt, completion and total counts, such as 12, 5 and 17 in
    // the first case; the last two stay 0 throughout.
    core::Usage usage;
  };
  using F = core::FinishReason;
  // A missing or non-string finish_reason reads as Stop, an unknown string such as "eos" as Other.
  // A missing total is not computed: 12 and 5 leave it at 0. The count 4294967297 is 2^32 + 1, so
  // its low 32 bits give 1. Of two choices, the first one is read.
  std::vector<Case> cases{
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})",
       "hi", F::Stop, {12, 5, 17, 0, 0}},
      {R"({"choices":[{"message":null,"finish_reason":"length"}]})", "", F::Length, {}},
      {R"({"choices":[{"message":{"content":["a"]},"finish_reason":"content_filter"}]})", "", F::ContentFilter, {}},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":12,"completion_tokens":5}})", "x", F::Stop,
       {12, 5, 0, 0, 0}},
      {R"({"choices":[{"message":{},"finish_reason":"function_call"}]})", "", F::ToolCalls, {}},
      {R"({"choices":[{"message":{},"finish_reason":"eos"}]})", "", F::Other, {}},
      {R"({"choices":[{"message":{},"finish_reason":7}]})", "", F::Stop, {}},
      // Negative, fractional and string counts read as 0; large ones keep their low 32 bits.
      {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":4294967297}})", "",
       F::Stop, {0, 0, 1, 0, 0}},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first", F::Stop, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_reply(J(c.reply), "configured");
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(core::message_text(r->message), c.text) << c.reply;
    // Without text the message must hold no content part at all, rather than one part with an
    // empty string.
    EXPECT_EQ(r->message.content.empty(), std::string_view(c.text).empty()) << c.reply;
    EXPECT_EQ(r->finish_reason, c.finish) << c.reply;
    EXPECT_EQ(r->usage, c.usage) << c.reply;
    // The name passed by the caller is reported. The ToolCalls test below checks the same with a
    // reply that names a model of its own.
    EXPECT_EQ(r->model, "configured");
    EXPECT_EQ(r->message.role, Role::Assistant);
  }
}

TEST(ChatReply, ToolCalls) {
  // Six entries yield three calls: the one without an id, the one without "arguments" and the bare
  // string are dropped, and the others keep their order.
  auto r = parse_chat_reply(J(R"({"model":"gpt-4o-2024-08-06","choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},
      {"type":"function","function":{"name":"dropped","arguments":"{}"}},
      {"id":"c3","function":{"name":"b","arguments":"not json"}},
      {"id":"c4","function":{"name":"c","arguments":""}},
      {"id":"c5","function":{"name":"d"}},
      "junk"]}}]})"),
                            "gpt-4o");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->message.content.empty());
  EXPECT_EQ(r->finish_reason, core::FinishReason::ToolCalls);
  EXPECT_EQ(r->model, "gpt-4o");
  ASSERT_EQ(r->message.tool_calls.size(), 3u);
  EXPECT_EQ(r->message.tool_calls[0], (core::ToolCall{"c1", "a", J(R"({"x":1})")}));
  // Arguments that do not parse, the empty string included, become null while the call itself is
  // kept. The stream assembler differs here: it keeps the unparsed text.
  EXPECT_EQ(r->message.tool_calls[1], (core::ToolCall{"c3", "b", json(nullptr)}));
  EXPECT_EQ(r->message.tool_calls[2], (core::ToolCall{"c4", "c", json(nullptr)}));
}

// ------------------------------------------------------------------------------------------------
// Stream assembly

struct Fed {
  // Events and errors in the order the assembler appended them. A chunk may add none, so positions
  // here need not match the chunks fed.
  std::vector<core::Result<core::ChatStreamEvent>> items;
  ChatStreamAssembler::Step last = ChatStreamAssembler::Step::more;
};

// Passes the payloads one by one and stops at the first step other than more, so whatever a test
// lists after "[DONE]" or a bad chunk never reaches the assembler. The assembler is taken by
// reference because the tests call finish() on it afterwards.
Fed feed(ChatStreamAssembler& a, std::initializer_list<const char*> datas) {
  Fed f;
  for (const char* d : datas) {
    f.last = a.on_data(d, f.items);
    if (f.last != ChatStreamAssembler::Step::more) break;
  }
  return f;
}

// Six chunks are fed but two events come out: the empty content, the finish reason, the usage
// without choices and "[DONE]" produce none. What they carry is kept in the assembler, and
// finish() returns it with the joined text.
TEST(ChatStream, TextDeltasAndDone) {
  ChatStreamAssembler a("m");
  auto f = feed(a, {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
                    R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
                    R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                    R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})", "[DONE]",
                    R"({"choices":[{"delta":{"content":"after done"}}]})"});
  EXPECT_EQ(f.last, ChatStreamAssembler::Step::done);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(std::get<core::StreamDelta>(*f.items[0]).text, "Hel");
  EXPECT_EQ(std::get<core::StreamDelta>(*f.items[1]).text, "lo");
  auto r = a.finish();
  EXPECT_EQ(core::message_text(r.message), "Hello");
  EXPECT_EQ(r.finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(r.usage, (core::Usage{3, 2, 5, 0, 0}));
  EXPECT_EQ(r.model, "m");
}

TEST(ChatStream, ToolCallFragments) {
  // Fragments are collected by index: for index 1 the pieces {"q":, "x" and } add up to {"q":"x"},
  // which is valid JSON only once complete and is parsed for finish(). Each fragment is also
  // reported right away as an event holding just what its chunk contained.
  ChatStreamAssembler a("m");
  auto f = feed(a, {
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"lookup","arguments":"{\"q\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"arguments":"}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"call_c","function":{"name":"bad","arguments":"{\"open"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":["junk"]},"finish_reason":"tool_calls"}]})",
  });
  // No "[DONE]" was fed, so the assembler still expects more, yet finish() below can build a reply
  // from what has arrived.
  EXPECT_EQ(f.last, ChatStreamAssembler::Step::more);
  ASSERT_EQ(f.items.size(), 5u);
  auto d0 = std::get<core::StreamToolCallDelta>(*f.items[0]);
  EXPECT_EQ(d0, (core::StreamToolCallDelta{1, "call_b", "lookup", "{\"q\":"}));
  // nullopt stands for a key that the fragment did not have, which differs from a key present with
  // an empty string, as in the next event.
  EXPECT_EQ(std::get<core::StreamToolCallDelta>(*f.items[1]), (core::StreamToolCallDelta{1, std::nullopt, std::nullopt, "\"x\""}));
  // An empty id is reported but does not erase the one set before.
  EXPECT_EQ(std::get<core::StreamToolCallDelta>(*f.items[2]), (core::StreamToolCallDelta{1, "", std::nullopt, "}"}));
  // An entry that is no object is not skipped: it reads as a fragment for index 0 with no field
  // set.
  EXPECT_EQ(std::get<core::StreamToolCallDelta>(*f.items[4]), (core::StreamToolCallDelta{0, std::nullopt, std::nullopt, std::nullopt}));
  auto r = a.finish();
  EXPECT_EQ(r.finish_reason, core::FinishReason::ToolCalls);
  EXPECT_TRUE(r.message.content.empty());
  // The list reaches from 0 to the highest index seen. With 2 as the highest there are three
  // calls, and slot 0, which got no id, name or arguments, holds empty strings and null.
  ASSERT_EQ(r.message.tool_calls.size(), 3u);
  EXPECT_EQ(r.message.tool_calls[0], (core::ToolCall{"", "", json(nullptr)}));
  EXPECT_EQ(r.message.tool_calls[1], (core::ToolCall{"call_b", "lookup", J(R"({"q":"x"})")}));
  // Arguments cut off in the middle cannot be parsed, so their raw text is kept as a JSON string.
  // The caller can tell this from slot 0, where no arguments arrived and the value is null.
  EXPECT_EQ(r.message.tool_calls[2], (core::ToolCall{"call_c", "bad", json("{\"open")}));
}

TEST(ChatStream, BadDataEndsWithError) {
  ChatStreamAssembler a("m");
  // The delta read before the bad chunk stays in the items and the error is appended after it. The
  // third payload is not fed, since feed stops at failed.
  auto f = feed(a, {R"({"choices":[{"delta":{"content":"a"}}]})", "{not json", R"({"choices":[]})"});
  EXPECT_EQ(f.last, ChatStreamAssembler::Step::failed);
  ASSERT_EQ(f.items.size(), 2u);
  ASSERT_FALSE(f.items[1]);
  // Only the start is compared, because the detail that follows the prefix is not fixed by this
  // test.
  EXPECT_TRUE(f.items[1].error().to_string().starts_with("provider error: sse json: ")) << f.items[1].error().to_string();
}

TEST(ChatStream, UsageResetAndNonObjects) {
  ChatStreamAssembler a("m");
  // A later "usage":null wipes the counts read before, so 3, 2 and 5 end as a default Usage. A
  // choice that is a number and a delta that is a string add no events, but the finish_reason
  // beside that delta still counts. The last chunk has two choices and the first alone is read,
  // which leaves one event and the text "a".
  auto f = feed(a, {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
                    R"({"choices":[5],"usage":null})", R"({"choices":[{"delta":"x","finish_reason":"length"}]})",
                    R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"});
  EXPECT_EQ(f.last, ChatStreamAssembler::Step::more);
  ASSERT_EQ(f.items.size(), 1u);
  auto r = a.finish();
  EXPECT_EQ(r.usage, core::Usage{});
  EXPECT_EQ(r.finish_reason, core::FinishReason::Length);
  EXPECT_EQ(core::message_text(r.message), "a");
}

// finish() returns a slot for each index up to the highest, so without a bound one short chunk
// could demand an enormous list. Index 1023 is the last one accepted, which allows 1024 calls;
// 1024 itself ends the stream with a provider error.
TEST(ChatStream, ToolCallIndexIsCapped) {
  ChatStreamAssembler a("m");
  auto f = feed(a, {R"({"choices":[{"delta":{"tool_calls":[{"index":1023,"id":"last"}]}}]})",
                    R"({"choices":[{"delta":{"tool_calls":[{"index":1024,"id":"over"}]}}]})"});
  EXPECT_EQ(f.last, ChatStreamAssembler::Step::failed);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(std::get<core::StreamToolCallDelta>(*f.items[0]).index, 1023u);
  ASSERT_FALSE(f.items[1]);
  EXPECT_EQ(f.items[1].error().kind(), core::Error::Kind::Provider);
  EXPECT_NE(f.items[1].error().to_string().find("1024"), std::string::npos);

  // A fresh assembler, since the first one has already failed. This index is the largest unsigned
  // 64-bit value: adding 1 to get a list size would wrap to 0, so the limit has to hold for the
  // index itself.
  ChatStreamAssembler huge("m");
  auto g = feed(huge, {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})"});
  EXPECT_EQ(g.last, ChatStreamAssembler::Step::failed);
  ASSERT_EQ(g.items.size(), 1u);
  EXPECT_FALSE(g.items[0]);
}

// ------------------------------------------------------------------------------------------------
// Responses

TEST(Responses, RequestBody) {
  Message call_only = msg(Role::Assistant, {});
  call_only.tool_calls.push_back({"c", "f", json::object()});
  // Just the text parts of a tool result are sent, joined across the image between them: "out" and
  // "put" give "output". msg() sets no tool call id, hence the empty "call_id".
  Message tool = msg(Role::Tool, {text("out"), url_image("u"), text("put")});
  std::vector<Message> msgs{msg(Role::System, {text("sys")}),
                            msg(Role::User, {text("look"), b64_image("image/jpeg", "QQ==")}),
                            msg(Role::Assistant, {text("seen")}), call_only, tool};
  ChatOptions opts;
  // Sent under another name than in the chat body: "max_output_tokens" instead of "max_tokens".
  opts.max_tokens = 256;
  // The stop list, the seed and the response format are set to show that this body leaves them
  // out: the expected text has no key for them.
  opts.stop = std::vector<std::string>{"x"};
  opts.seed = 1;
  opts.response_format = J(R"({"type":"json_object"})");
  opts.temperature = 0.2f;
  // The tool is written flat, with name, description and parameters next to "type", where the chat
  // body nests them under "function".
  opts.tools.push_back({"f", "does f", J(R"({"type":"object"})")});
  opts.tool_choice = json("required");
  ResponsesSettings settings{"be nice", "resp_1"};
  // The type of a text part follows the role: "input_text" for system and user, "output_text" for
  // the assistant. An image is a plain string under "image_url", not an object with a "url" key as
  // in the chat body.
  EXPECT_EQ(core::json_dump(responses_request_body("gpt-4.1", msgs, opts, settings)),
            R"({"input":[{"content":[{"text":"sys","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"look","type":"input_text"},{"image_url":"data:image/jpeg;base64,QQ==","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"text":"seen","type":"output_text"}],"role":"assistant"},)"
            R"({"content":[],"role":"assistant"},)"
            R"({"call_id":"","output":"output","type":"function_call_output"}],)"
            R"("instructions":"be nice","max_output_tokens":256,"model":"gpt-4.1","previous_response_id":"resp_1",)"
            R"("temperature":0.20000000298023224,"tool_choice":"required",)"
            R"("tools":[{"description":"does f","name":"f","parameters":{"type":"object"},"type":"function"}]})");
  // With no options and empty settings just "input" and "model" remain; unlike the chat body, this
  // one carries no stream key.
  EXPECT_EQ(core::json_dump(responses_request_body("m", {}, ChatOptions{}, {})), R"({"input":[],"model":"m"})");
}

TEST(Responses, Reply) {
  using F = core::FinishReason;
  // "output" has to be an array, and a status of completed does not make up for its absence.
  for (const char* bad : {R"({})", R"([])", R"({"output":{}})", R"({"status":"completed"})"}) {
    auto r = parse_responses_reply(J(bad), "m");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "provider error: responses: missing output");
  }
  // An empty "output" is a valid reply without content, whereas an empty "choices" array is an
  // error in the chat format. The incomplete status reads as Length.
  auto empty = parse_responses_reply(J(R"({"output":[],"status":"incomplete"})"), "m");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->message.content.empty());
  EXPECT_EQ(empty->finish_reason, F::Length);

  // Text is gathered over all message items in order, so "Hel", "lo" and "!" give "Hello!". The
  // reasoning item, the refusal part, the bare number and the item with a numeric type are passed
  // over without an error.
  auto r = parse_responses_reply(J(R"({"status":"incomplete","output":[
      {"type":"reasoning","summary":[]},
      {"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","refusal":"no"},{"type":"text","text":"lo"}]},
      {"type":"function_call","name":"f","arguments":"{\"a\":1}"},
      {"type":"function_call","call_id":"c2","name":"g","arguments":"nope"},
      {"type":"message","content":[{"type":"output_text","text":"!"}]},
      7, {"type":5}],
      "usage":{"input_tokens":10,"output_tokens":4,"total_tokens":14}})"),
                                  "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(core::message_text(r->message), "Hello!");
  // Tool calls take precedence over the status: the same incomplete status gave Length above,
  // where there were no calls.
  EXPECT_EQ(r->finish_reason, F::ToolCalls);
  ASSERT_EQ(r->message.tool_calls.size(), 2u);
  // A call without "call_id" is kept with an empty id, while parse_chat_reply drops a call that
  // has none.
  EXPECT_EQ(r->message.tool_calls[0], (core::ToolCall{"", "f", J(R"({"a":1})")}));
  EXPECT_EQ(r->message.tool_calls[1], (core::ToolCall{"c2", "g", json(nullptr)}));
  // This format names its counts "input_tokens" and "output_tokens"; they land in the same fields
  // as the prompt and completion counts of a chat reply.
  EXPECT_EQ(r->usage, (core::Usage{10, 4, 14, 0, 0}));

  auto done = parse_responses_reply(J(R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})"), "m");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->finish_reason, F::Stop);
}

// ------------------------------------------------------------------------------------------------
// Embeddings

TEST(Embeddings, RequestBody) {
  // Without a requested size the "dimensions" key is absent, not null.
  EXPECT_EQ(core::json_dump(embeddings_request_body("e", {"a", "b", "c"}, std::nullopt)),
            R"({"input":["a","b","c"],"model":"e"})");
  EXPECT_EQ(core::json_dump(embeddings_request_body("e", {"a"}, 256)), R"({"dimensions":256,"input":["a"],"model":"e"})");
}

TEST(Embeddings, Reply) {
  // The item for index 1 comes first, so plain list order would pair the vectors with the wrong
  // inputs. The string inside the first embedding is skipped, which leaves three floats out of
  // four entries.
  auto r = parse_embeddings_reply(J(R"({"data":[{"index":1,"embedding":[0.5,"x",1,-2.5e-3]},{"index":0,"embedding":[0.7]}]})"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);  // placed by "index"
  EXPECT_EQ((*r)[0], (std::vector<float>{0.7f}));
  EXPECT_EQ((*r)[1], (std::vector<float>{0.5f, 1.0f, -2.5e-3f}));
  // The 1 on the first item is ignored because the second item has no index, so [1] ends up at
  // position 0.
  auto listed = parse_embeddings_reply(J(R"({"data":[{"index":1,"embedding":[1]},{"embedding":[2]}]})"));
  ASSERT_TRUE(listed);  // one item without an index: list order
  EXPECT_EQ((*listed)[0], (std::vector<float>{1.0f}));

  // An empty array is a success with no vectors, distinct from the missing `data` error below.
  auto none = parse_embeddings_reply(J(R"({"data":[]})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* reply;
    const char* error;
  };
  // When all items carry an index, each has to name a free position within the list: a second 0
  // and a -1 are refused, and the message quotes the value. An "embedding" that is no array, such
  // as the string "1,2", counts as missing.
  for (const Case& c : {Case{R"({})", "provider error: embeddings: missing `data`"},
                        Case{R"({"data":{}})", "provider error: embeddings: missing `data`"},
                        Case{R"({"data":[{"embedding":[1]},{"index":1}]})", "provider error: embeddings: missing `embedding`"},
                        Case{R"({"data":[{}]})", "provider error: embeddings: missing `embedding`"},
                        Case{R"({"data":[{"embedding":"1,2"}]})", "provider error: embeddings: missing `embedding`"},
                        Case{R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})",
                             "provider error: embeddings: `index` 0 out of range or repeated"},
                        Case{R"({"data":[{"index":-1,"embedding":[1]}]})",
                             "provider error: embeddings: `index` -1 out of range or repeated"}}) {
    auto e = parse_embeddings_reply(J(c.reply));
    ASSERT_FALSE(e) << c.reply;
    EXPECT_EQ(e.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace corvane::providers::openai
