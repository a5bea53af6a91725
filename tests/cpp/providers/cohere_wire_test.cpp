// The Cohere chat and embed wire formats, and the reply reading that Jina and Voyage share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/cohere/chat_wire.hpp"
#include "providers/cohere/embeddings.hpp"
#include "providers/data_embeddings.hpp"
#include "providers/jina/embeddings.hpp"
#include "providers/voyage/embeddings.hpp"

namespace corvane::providers {
namespace {

using core::Message;
using core::Role;
using nlohmann::json;

// Bad JSON marks the test as failed and yields null, so the checks that follow still run.
json J(std::string_view text) {
  auto v = core::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

TEST(CohereBody, MessagesAndOptions) {
  // An assistant turn with both text and a call: the text must go out as tool_plan, with no
  // content key, and the arguments as a string holding JSON, with its keys sorted.
  Message call;
  call.role = Role::Assistant;
  call.content.push_back(core::TextPart{"plan"});
  call.tool_calls.push_back({"c1", "calc", J(R"({"b":1,"a":"x y"})")});
  // No id and no content: both keys must still be written, as empty strings.
  Message tool;
  tool.role = Role::Tool;
  // top_p is sent under the name p, and the empty stop list as stop_sequences []. The seed is set
  // to show that it does not reach the body.
  core::ChatOptions o;
  o.top_p = 0.7f;
  o.stop = std::vector<std::string>{};
  o.seed = 1;
  o.max_tokens = 9;
  EXPECT_EQ(core::json_dump(cohere::cohere_build_body("command-r", {Message::system("s"), Message::user(""), call, tool,
                                                                   Message::tool_result("c1", "42")},
                                                      o, true)),
            R"({"max_tokens":9,"messages":[{"content":"s","role":"system"},{"content":"","role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x y\",\"b\":1}","name":"calc"},"id":"c1","type":"function"}],"tool_plan":"plan"},)"
            R"({"content":"","role":"tool","tool_call_id":""},{"content":"42","role":"tool","tool_call_id":"c1"}],)"
            R"("model":"command-r","p":0.699999988079071,"stop_sequences":[],"stream":true})");
  core::ChatOptions t;
  // 0.5f is exact in binary, so it prints as 0.5, with none of the extra digits that 0.7f picks up
  // above.
  t.temperature = 0.5f;
  t.tools.push_back({"calc", "adds", J(R"({"type":"object"})")});
  EXPECT_EQ(core::json_dump(cohere::cohere_build_body("m", {}, t, false)),
            R"({"messages":[],"model":"m","stream":false,"temperature":0.5,"tools":[{"function":{"description":"adds","name":"calc","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(CohereReply, Table) {
  using F = core::FinishReason;
  struct Case {
    const char* reply;
    std::string text;
    std::string calls;  // id/name=arguments;...
    F finish;
    core::Usage usage;
  };
  // Tool calls outweigh the reason: the second row says COMPLETE and still ends as ToolCalls.
  // Arguments must be a string that parses; a bad string or a plain object gives null, and an
  // entry that is not an object still yields a call with empty id and name. Reasons are matched by
  // case for stop_sequence but not for tool_call. A missing reason reads as Stop, and absent token
  // counts as zeros.
  const std::vector<Case> cases = {
      {R"({"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},"finish_reason":"COMPLETE","usage":{"tokens":{"input_tokens":2,"output_tokens":3}}})",
       "ab", "", F::Stop, {2, 3, 5, 0, 0}},
      {R"({"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"x\":1}"}},{"id":"d","function":{"name":"g","arguments":"nope"}},{"function":{"arguments":{"x":1}}},7]},"finish_reason":"COMPLETE"})",
       "", "c/f={\"x\":1};d/g=null;/=null;/=null;", F::ToolCalls, {}},
      {R"({"message":{"content":"plain"},"finish_reason":"STOP_SEQUENCE"})", "plain", "", F::Stop, {}},
      {R"({"message":{},"finish_reason":"stop_sequence"})", "", "", F::Other, {}},
      {R"({"message":{},"finish_reason":"tool_call"})", "", "", F::ToolCalls, {}},
      {R"({"message":5,"finish_reason":"MAX_TOKENS","usage":{"billed_units":{}}})", "", "", F::Length, {}},
      {R"({"message":{}})", "", "", F::Stop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = cohere::parse_cohere_reply(J(c.reply), "m");
    ASSERT_TRUE(r);
    EXPECT_EQ(core::message_text(r->message), c.text);
    std::string calls;
    for (const auto& tc : r->message.tool_calls) calls += tc.id + "/" + tc.name + "=" + core::json_dump(*tc.arguments) + ";";
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r->finish_reason, c.finish);
    EXPECT_EQ(r->usage, c.usage);
  }
  // A missing message is the error; one of the wrong type, such as the 5 above, is read as empty.
  EXPECT_EQ(cohere::parse_cohere_reply(J(R"({"text":"x"})"), "m").error().to_string(),
            "provider error: cohere: missing `message`");
}

TEST(CohereStream, Events) {
  // Events arrive here as plain values, not results, so data that cannot be read has no way to
  // report an error and simply adds nothing to the output.
  auto run = [](std::vector<std::string> datas) {
    cohere::CohereStreamState s("m");
    std::vector<std::string> out;
    for (const auto& d : datas) {
      std::vector<core::ChatStreamEvent> items;
      s.on_data(d, items);
      for (auto& it : items) {
        if (auto* t = std::get_if<core::StreamDelta>(&it)) out.push_back("D:" + t->text);
        if (auto* t = std::get_if<core::StreamToolCallDelta>(&it))
          out.push_back("T:" + std::to_string(t->index) + ":" + t->arguments_delta.value_or("-"));
      }
    }
    auto r = s.finish();
    std::string calls;
    for (const auto& tc : r.message.tool_calls) calls += tc.id + "/" + tc.name + "=" + core::json_dump(*tc.arguments) + ";";
    out.push_back("done:" + core::message_text(r.message) + "|" + calls + "|" +
                  std::string(core::finish_reason_text(r.finish_reason)) + "|" + std::to_string(r.usage.total));
    return out;
  };
  const std::string start = R"({"type":"tool-call-start","delta":{"message":{"tool_calls":{"id":"c","function":{"name":"f"}}}}})";
  // The index 5 in the payload is not what the events report: they show 0, the number of the call.
  auto delta = [](std::string a) {
    return R"({"type":"tool-call-delta","index":5,"delta":{"message":{"tool_calls":{"function":{"arguments":)" +
           core::json_dump(a) + "}}}}}";
  };
  auto end = [](std::string reason) {
    return R"({"type":"message-end","delta":{"finish_reason":")" + reason +
           R"(","usage":{"tokens":{"input_tokens":4,"output_tokens":1}}}})";
  };
  using V = std::vector<std::string>;
  // A piece that comes before a start is still passed on as an event, but it is not kept: the
  // finished arguments come from the two later pieces alone, {"x" and :1}. The start itself yields
  // no event. The total is 4 + 1 = 5.
  EXPECT_EQ(run({delta("early"), start, delta(R"({"x")"), delta(":1}"), end("COMPLETE")}),
            (V{"T:0:early", "T:0:{\"x\"", "T:0::1}", "done:|c/f={\"x\":1};|stop|5"}));
  // The end marker, text that is not JSON, and JSON that is not an object are passed over, and the
  // stream goes on to its end event. STOP_SEQUENCE reads as other here, where the full reply gives
  // Stop.
  EXPECT_EQ(run({R"({"type":"content-delta","delta":{"message":{"content":{"text":"hi"}}}})", "[DONE]", "", "not json", "[1]",
                 R"({"type":"content-delta","delta":{"message":{"content":{"text":""}}}})", end("STOP_SEQUENCE")}),
            (V{"D:hi", "done:hi||other|5"}));
  // Arguments that do not parse are kept as a string in a stream, while parse_cohere_reply turns
  // them into null. A malformed start still opens a second call, with nothing filled in.
  EXPECT_EQ(run({start, delta("{bad"), R"({"type":"tool-call-start","delta":{"message":{"tool_calls":3}}})", end("TOOL_CALL")}),
            (V{"T:0:{bad", "done:|c/f=\"{bad\";/=null;|toolcalls|5"}));
}

TEST(EmbedWire, CohereJinaVoyage) {
  EXPECT_EQ(core::json_dump(cohere::cohere_embed_body("e", {"a"}, "search_query")),
            R"({"embedding_types":["float"],"input_type":"search_query","model":"e","texts":["a"]})");
  EXPECT_EQ(*cohere::parse_cohere_embed_reply(J(R"({"embeddings":{"float":[[1,"x",2.5]]}})")),
            (std::vector<core::Vector>{{1.0f, 2.5f}}));
  // A bare array of rows is refused here, although parse_cohere_bedrock_reply accepts it.
  EXPECT_EQ(cohere::parse_cohere_embed_reply(J(R"({"embeddings":[[1]]})")).error().to_string(),
            "provider error: cohere embed: missing embeddings.float");
  EXPECT_EQ(cohere::parse_cohere_embed_reply(J(R"({"embeddings":{"float":[1]}})")).error().to_string(),
            "provider error: cohere embed: row not array");

  // Unset task and dimensions leave their keys out altogether, rather than sending null.
  EXPECT_EQ(core::json_dump(jina::jina_embed_body("j", {"a"}, std::nullopt, std::nullopt)), R"({"input":["a"],"model":"j"})");
  EXPECT_EQ(core::json_dump(jina::jina_embed_body("j", {"a"}, "retrieval.query", 256)),
            R"({"dimensions":256,"input":["a"],"model":"j","task":"retrieval.query"})");
  EXPECT_EQ(core::json_dump(voyage::voyage_embed_body("v", {"a"}, "query")), R"({"input":["a"],"input_type":"query","model":"v"})");
  EXPECT_EQ(*parse_data_vectors(J(R"({"data":[{"index":1,"embedding":[1,"s",2.5]},{"index":0,"embedding":[]}]})"), "jina"),
            (std::vector<core::Vector>{{}, {1.0f, 2.5f}}));  // placed by index
  // One row means that 0 is the only valid index. Checking range and repeats ensures that each
  // slot is filled exactly once and no input is left without its vector.
  EXPECT_EQ(parse_data_vectors(J(R"({"data":[{"index":1,"embedding":[1]}]})"), "voyage").error().to_string(),
            "provider error: voyage embed: `index` 1 out of range or repeated");
  // The second argument names the provider in the error text, since the reader is shared.
  EXPECT_EQ(parse_data_vectors(J(R"([])"), "jina").error().to_string(), "provider error: jina embed: missing `data`");
  EXPECT_EQ(parse_data_vectors(J(R"({"data":[[1]]})"), "voyage").error().to_string(),
            "provider error: voyage embed: missing `embedding`");
}

TEST(Base64, StrictAndCanonical) {
  EXPECT_EQ(*core::base64_decode(""), "");
  EXPECT_EQ(*core::base64_decode("aGk="), "hi");
  EXPECT_EQ(*core::base64_decode("aGkh"), "hi!");
  EXPECT_EQ(*core::base64_decode("/+8="), "\xff\xef");
  // Offsets count characters from the start of the input. Canonical means that the unused low bits
  // of the last character are zero: k is 36 (100100) and passes, while l is 37 (100101) and would
  // decode to the same "hi", so it is refused. With two padding characters, four bits must be
  // zero, and R is 17 (010001). Padding is allowed only at the very end, so two padded pieces
  // cannot be joined.
  const std::pair<const char*, const char*> bad[] = {
      {"aGk", "invalid length 3"},
      {"aG=k", "invalid padding at offset 2"},
      {"a===", "invalid padding at offset 1"},
      {"aGk=aGk=", "invalid padding at offset 3"},
      {"aGl=", "non-canonical trailing bits at offset 2"},
      {"aR==", "non-canonical trailing bits at offset 1"},
      {"aG-k", "invalid byte 45 at offset 2"},
      {"aGk\n", "invalid byte 10 at offset 3"},
  };
  for (auto [in, err] : bad) EXPECT_EQ(core::base64_decode(in).error(), err) << in;
  std::string out = "keep";
  // The first four characters are valid and decode to "hi!", so the failure comes in the second
  // group, when there is already something that could have been appended.
  EXPECT_FALSE(core::base64_decode_append("aGkhaG=k", out));
  EXPECT_EQ(out, "keep");  // nothing of a failed decode is left behind
}

}  // namespace
}  // namespace corvane::providers
