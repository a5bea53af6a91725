// The parts of the Anthropic and Gemini request bodies that Python message dicts cannot express
// (tool calls, tool-call ids, tool names, tool lists, seed and tool choice), and the mapping of
// streamed tool-input fragments by content-block index. The rest is tested end to end from Python.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/gemini/wire.hpp"

namespace corvane::providers {
namespace {

using core::Message;
using core::Role;
using nlohmann::json;

json J(std::string_view text) {
  auto v = core::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

Message msg(Role role, std::string text) {
  Message m;
  m.role = role;
  if (!text.empty()) m.content.push_back(core::TextPart{std::move(text)});
  return m;
}

std::vector<Message> tool_conversation(bool cache_last_call) {
  Message calls = msg(Role::Assistant, "");
  calls.tool_calls.push_back({"toolu_1", "lookup", J(R"({"q":"x"})")});
  calls.tool_calls.push_back({"toolu_2", "now", json()});
  calls.cache = cache_last_call;
  Message with_text = msg(Role::Assistant, "checking");
  with_text.tool_calls.push_back({"toolu_3", "f", J("[1]")});
  Message result = Message::tool_result("toolu_1", "42");
  result.name = "lookup";
  Message not_json = Message::tool_result("toolu_2", "{\"a\":1} and more");
  Message user = msg(Role::User, "hi");
  user.tool_calls.push_back({"ignored", "ignored", json()});  // only assistants carry calls
  user.tool_call_id = "ignored";
  return {calls, with_text, result, not_json, user};
}

core::ChatOptions with_tools() {
  core::ChatOptions o;
  o.tools.push_back({"lookup", "", J(R"({"type":"object"})")});
  o.tools.push_back({"now", "the time", J("{}")});
  o.seed = 7;
  o.tool_choice = json("auto");
  return o;
}

TEST(AnthropicBody, ToolBlocksAndForcedToolAfterCallerTools) {
  core::ChatOptions o = with_tools();
  o.response_format = J(R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"array"}}})");
  json body = anthropic::anthropic_build_body({"claude", 4096, std::nullopt}, tool_conversation(true), o, false);
  EXPECT_EQ(body["messages"], J(R"([
    {"role":"assistant","content":[
      {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"x"}},
      {"type":"tool_use","id":"toolu_2","name":"now","input":null,"cache_control":{"type":"ephemeral"}}]},
    {"role":"assistant","content":[{"type":"text","text":"checking"},
      {"type":"tool_use","id":"toolu_3","name":"f","input":[1]}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"42"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_2","content":"{\"a\":1} and more"}]},
    {"role":"user","content":[{"type":"text","text":"hi"}]}])"));
  EXPECT_EQ(body["tools"], J(R"([
    {"name":"lookup","description":"","input_schema":{"type":"object"}},
    {"name":"now","description":"the time","input_schema":{}},
    {"name":"corvane__submit_response",
     "description":"Submit your final response. Always call this \u2014 never reply with plain text.",
     "input_schema":{"type":"array"}}])"));
  EXPECT_EQ(body["tool_choice"], J(R"({"type":"tool","name":"corvane__submit_response"})"));
  EXPECT_FALSE(body.contains("seed"));
}

TEST(AnthropicBody, CallerToolsAloneGetNoToolChoice) {
  json body = anthropic::anthropic_build_body({"claude", 4096, std::nullopt}, {}, with_tools(), true);
  EXPECT_EQ(body["tools"].size(), 2u);
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_EQ(body["messages"], json::array());
}

TEST(GeminiBody, FunctionCallsResponsesAndDeclarations) {
  json body = gemini::gemini_build_body(tool_conversation(false), with_tools());
  EXPECT_EQ(body["contents"], J(R"([
    {"role":"model","parts":[{"function_call":{"name":"lookup","args":{"q":"x"}}},
                             {"function_call":{"name":"now","args":null}}]},
    {"role":"model","parts":[{"text":"checking"},{"function_call":{"name":"f","args":[1]}}]},
    {"role":"function","parts":[{"function_response":{"name":"lookup","response":42}}]},
    {"role":"function","parts":[{"function_response":{"name":"","response":"{\"a\":1} and more"}}]},
    {"role":"user","parts":[{"text":"hi"}]}])"));
  EXPECT_EQ(body["tools"], J(R"([{"function_declarations":[
    {"name":"lookup","description":"","parameters":{"type":"object"}},
    {"name":"now","description":"the time","parameters":{}}]}])"));
  // Seed and tool choice are not part of this format.
  EXPECT_FALSE(body.contains("generationConfig"));
  EXPECT_FALSE(body.contains("toolConfig"));
}

// The service numbers "index" over every content block: fragments find their tool call through
// the block index of its start, and report the call's own position.
TEST(AnthropicStream, FragmentsFollowTheirBlockIndex) {
  anthropic::AnthropicStreamAssembler a("claude");
  std::vector<core::Result<core::ChatStreamEvent>> out;
  for (const char* data : {
           R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"a"}})",
           R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"b"}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"[2"}})",
           R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"x"}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"]"}})",
       }) {
    EXPECT_TRUE(a.on_data(data, out));
  }
  ASSERT_EQ(out.size(), 3u);
  std::vector<uint32_t> indexes;
  for (auto& item : out) indexes.push_back(std::get<core::StreamToolCallDelta>(*item).index);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 0, 1}));
  core::ChatResponse r = a.finish();
  ASSERT_EQ(r.message.tool_calls.size(), 2u);
  EXPECT_EQ(*r.message.tool_calls[0].arguments, json::object());
  EXPECT_EQ(*r.message.tool_calls[1].arguments, J("[2]"));
}

TEST(AnthropicStream, UsageCountsWrapIn32Bits) {
  anthropic::AnthropicStreamAssembler a("claude");
  std::vector<core::Result<core::ChatStreamEvent>> out;
  a.on_data(R"({"type":"message_start","message":{"usage":{"input_tokens":4294967297}}})", out);
  a.on_data(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":4294967295}})", out);
  core::Usage u = a.finish().usage;
  EXPECT_EQ(u.prompt, 1u);
  EXPECT_EQ(u.completion, 4294967295u);
  EXPECT_EQ(u.total, 0u);
}

TEST(GeminiUrls, PublicVertexAndLocations) {
  EXPECT_EQ(gemini::public_url("http://h//", "m", "generateContent", "k"),
            "http://h/v1beta/models/m:generateContent?key=k");
  EXPECT_EQ(gemini::public_url("http://h", "m", "streamGenerateContent?alt=sse", ""),
            "http://h/v1beta/models/m:streamGenerateContent?alt=sse&key=");
  EXPECT_EQ(gemini::vertex_url("http://h/", "p", "l", "m", "generateContent"),
            "http://h/v1/projects/p/locations/l/publishers/google/models/m:generateContent");
  EXPECT_EQ(gemini::vertex_default_base_url("us-central1"), "https://us-central1-aiplatform.googleapis.com");
  for (const char* ok : {"us-central1", "EU", "a", "0-0"}) EXPECT_TRUE(gemini::is_dns_label(ok)) << ok;
  for (const char* bad : {"", "evil.example/#", "a b", "x:1", "us_central1", "\xc3\xa9"})
    EXPECT_FALSE(gemini::is_dns_label(bad)) << bad;
}

TEST(Bodies, EmptyStopListIsStillSent) {
  core::ChatOptions o;
  o.stop = std::vector<std::string>{};
  EXPECT_EQ(anthropic::anthropic_build_body({"claude", 1, std::nullopt}, {}, o, false)["stop_sequences"], json::array());
  EXPECT_EQ(gemini::gemini_build_body({}, o)["generationConfig"], J(R"({"stopSequences":[]})"));
  o.stop = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(gemini::gemini_build_body({}, o)["generationConfig"]["stopSequences"], J(R"(["a","b"])"));
}

// What Python's response dict leaves out: the tool calls themselves.
TEST(AnthropicReply, ToolCalls) {
  auto r = anthropic::parse_anthropic_reply(J(R"({"content":[
      {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"x"}},
      {"type":"tool_use"},
      {"type":"tool_use","id":"toolu_s","name":"corvane__submit_response","input":{"a":1}}],
    "stop_reason":"tool_use"})"),
                                            "claude");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->message.tool_calls.size(), 2u);
  EXPECT_EQ(r->message.tool_calls[0], (core::ToolCall{"toolu_1", "lookup", J(R"({"q":"x"})")}));
  EXPECT_EQ(r->message.tool_calls[1], (core::ToolCall{"", "", json()}));
  EXPECT_EQ(core::message_text(r->message), R"({"a":1})");
  EXPECT_EQ(r->finish_reason, core::FinishReason::ToolCalls);
  EXPECT_EQ(r->message.role, Role::Assistant);
}

TEST(AnthropicStream, ToolCallArgumentsAtTheEnd) {
  anthropic::AnthropicStreamAssembler a("claude");
  std::vector<core::Result<core::ChatStreamEvent>> out;
  for (const char* data : {
           R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"f","input":{"x":1}}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"g"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"open"}})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"c","name":"corvane__submit_response"}})",
           R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"k\":2}"}})",
       }) {
    a.on_data(data, out);
  }
  core::ChatResponse r = a.finish();
  ASSERT_EQ(r.message.tool_calls.size(), 3u);
  EXPECT_EQ(*r.message.tool_calls[0].arguments, json());  // no fragments: null, the start's input unread
  EXPECT_EQ(*r.message.tool_calls[1].arguments, json("{\"open"));
  // The forced tool is an ordinary call in a stream, and the text stays untouched.
  EXPECT_EQ(r.message.tool_calls[2], (core::ToolCall{"c", "corvane__submit_response", J(R"({"k":2})")}));
  EXPECT_TRUE(r.message.content.empty());
}

TEST(GeminiReply, CallIdsCountPerReplyInvokeAndPerStream) {
  const char* reply = R"({"candidates":[{"content":{"parts":[
      {"functionCall":{"name":"a","args":{"x":1}}},{"text":"t"},{"functionCall":{"name":"b","args":{}}},
      {"functionCall":"odd"},{"functionCall":{"name":5}}]}}]})";
  for (int round = 0; round < 2; ++round) {  // a later reply numbers from 0 again
    auto r = gemini::parse_gemini_reply(J(reply), "g");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->message.tool_calls.size(), 4u);
    EXPECT_EQ(r->message.tool_calls[0], (core::ToolCall{"gemini-0", "a", J(R"({"x":1})")}));
    EXPECT_EQ(r->message.tool_calls[1], (core::ToolCall{"gemini-1", "b", json::object()}));
    EXPECT_EQ(r->message.tool_calls[2], (core::ToolCall{"gemini-2", "", json()}));
    EXPECT_EQ(r->message.tool_calls[3], (core::ToolCall{"gemini-3", "", json()}));
  }
  gemini::GeminiStreamAssembler s("g");
  std::vector<core::Result<core::ChatStreamEvent>> out;
  s.on_data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a"}}]}}]})", out);
  s.on_data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"b","args":[1]}}]}}]})", out);
  EXPECT_TRUE(out.empty());  // calls make no items
  core::ChatResponse r = s.finish();
  ASSERT_EQ(r.message.tool_calls.size(), 2u);
  EXPECT_EQ(r.message.tool_calls[1], (core::ToolCall{"gemini-1", "b", J("[1]")}));
  EXPECT_EQ(r.finish_reason, core::FinishReason::ToolCalls);
}

}  // namespace
}  // namespace corvane::providers
