// The InvokeModel and Converse wire formats: request bodies, replies, and the two streams fed frame
// by frame (the frames are what the Bedrock fake and the service send).
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <random>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/bedrock/config.hpp"
#include "providers/bedrock/converse_wire.hpp"
#include "providers/bedrock/embeddings.hpp"
#include "providers/bedrock/invoke_wire.hpp"
#include "net/event_stream_frames.hpp"

namespace corvane::providers::bedrock {
namespace {

using core::ChatOptions;
using core::Message;
using core::Role;
using nlohmann::json;
using Items = std::vector<core::Result<core::ChatStreamEvent>>;

// A parse failure is recorded but does not end the test: the caller gets a null json and carries
// on, so a typo in a literal shows up here with its text printed, usually followed by a mismatch
// in the comparison that used it.
json J(std::string_view text) {
  auto v = core::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// Sets the role and content and leaves the other fields at their defaults; cache marks and tool
// calls are added by the caller afterwards.
Message msg(Role role, std::vector<core::ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}
core::TextPart text(std::string t) { return core::TextPart{std::move(t)}; }

// Empty text gives a message without content parts, not one with an empty part, so the tables can
// cover a call that has no text block. The arguments are written b before a, yet the bodies expect
// a before b, because a json object keeps its keys sorted.
Message with_call(std::string t) {
  Message m = msg(Role::Assistant, t.empty() ? std::vector<core::ContentPart>{} : std::vector<core::ContentPart>{text(t)});
  m.tool_calls.push_back({"tu_1", "calc", J(R"({"b":1,"a":[2]})")});
  return m;
}

// The tool call id is left unset. Both body builders must still write the id key, with an empty
// string as its value.
Message tool_without_id(std::string t) {
  Message m = msg(Role::Tool, {text(std::move(t))});
  return m;
}

// Shared by both body tables. The values sit on edges: 0.7f is not exact, so it widens to the
// double 0.699999988079071; infinity has no JSON form and is dumped as null; and a stop list that
// is set but empty must still be written as []. Seed, response_format and tool_choice are set so
// that the tables can show they leave no trace in either body.
ChatOptions all_options() {
  ChatOptions o;
  o.temperature = 0.7f;
  o.top_p = std::numeric_limits<float>::infinity();
  o.max_tokens = 50;
  o.stop = std::vector<std::string>{};
  o.seed = 3;
  o.tools.push_back({"calc", "adds", J(R"({"type":"object"})")});
  o.response_format = J(R"({"type":"json_object"})");
  o.tool_choice = J(R"("auto")");
  return o;
}

TEST(BedrockAnthropicBody, Table) {
  // Two blocks, so the table can tell a mark on the last block from a mark on the first:
  // cache_control must land on the image and leave the text block bare.
  Message cached = msg(Role::User, {text("a"), core::ImagePart{core::ImageUrl{"https://x/i.png"}}});
  cached.cache = true;
  Message cached_system = Message::system("sys");
  cached_system.cache = true;
  struct Case {
    const char* what;
    std::vector<Message> messages;
    ChatOptions options;
    const char* body;
  };
  // Bodies are compared as whole strings, so an extra key fails a case just as a missing one does.
  // Keys appear in sorted order at each level. System messages leave the messages array for the
  // top-level system key, and tool results travel under the user role. Adjacent text parts are
  // joined ("a" and "b" become "ab") unless an image stands between them, since the order of text
  // and images has to survive.
  const std::vector<Case> cases = {
      {"system and user, no options", {Message::system("be brief"), Message::user("hi")}, {},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"system":[{"text":"be brief","type":"text"}]})"},
      {"an empty system message alone gives no system key", {Message::system(""), Message::user("")}, {},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"","type":"text"}],"role":"user"}]})"},
      {"text, image, text: three blocks; without the image one joined block",
       {msg(Role::User, {text("a"), core::ImagePart{core::ImageUrl{"https://x/i.png"}}, text("b")}),
        msg(Role::User, {text("a"), text("b")}),
        msg(Role::User, {core::ImagePart{core::ImageBase64{"image/png", "AAAA"}}})},
       {},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[)"
       R"({"content":[{"text":"a","type":"text"},{"source":{"type":"url","url":"https://x/i.png"},"type":"image"},{"text":"b","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"ab","type":"text"}],"role":"user"},)"
       R"({"content":[{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}]})"},
      {"tool calls with and without text; a tool result without id",
       {with_call("let me"), with_call(""), tool_without_id("42")}, {},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[)"
       R"({"content":[{"text":"let me","type":"text"},{"id":"tu_1","input":{"a":[2],"b":1},"name":"calc","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"id":"tu_1","input":{"a":[2],"b":1},"name":"calc","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"42","tool_use_id":"","type":"tool_result"}],"role":"user"}]})"},
      {"cache marks go on the last block and on the system block", {cached_system, cached}, {},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"source":{"type":"url","url":"https://x/i.png"},"type":"image"}],"role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}]})"},
      {"options: widened temperature, non-finite top_p, empty stop list, tools; no seed, format or choice",
       {Message::user("x")}, all_options(),
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":50,"messages":[{"content":[{"text":"x","type":"text"}],"role":"user"}],"stop_sequences":[],"temperature":0.699999988079071,"tools":[{"description":"adds","input_schema":{"type":"object"},"name":"calc"}],"top_p":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 4096 is the fallback for max_tokens: the cases without options show it, while all_options()
    // replaces it with 50.
    EXPECT_EQ(core::json_dump(bedrock_anthropic_body(4096, c.messages, c.options)), c.body);
  }
}

// Uses mostly the same inputs as the Anthropic table but pins a different shape: limits sit under
// inferenceConfig, blocks carry no type member, and an empty text yields no block at all, where
// the Anthropic body keeps an empty text block. A change to one builder should not be copied to
// the other without checking these differences.
TEST(BedrockConverseBody, Table) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    ChatOptions options;
    const char* body;
  };
  // Default options, whose tool list is empty: the expected body has no toolConfig key, rather
  // than one with an empty tools array.
  ChatOptions only_tools_empty;
  const std::vector<Case> cases = {
      {"system and user, no options", {Message::system("sys"), Message::user("hi")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"hi"}],"role":"user"}],"system":[{"text":"sys"}]})"},
      {"an empty system message still gives a system array", {Message::system("")}, {},
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[],"system":[]})"},
      {"tool result without id, calls without text, an empty user message",
       {tool_without_id(""), with_call(""), with_call("t"), Message::user("")}, only_tools_empty,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[)"
       R"({"content":[{"toolResult":{"content":[{"text":""}],"toolUseId":""}}],"role":"user"},)"
       R"({"content":[{"toolUse":{"input":{"a":[2],"b":1},"name":"calc","toolUseId":"tu_1"}}],"role":"assistant"},)"
       R"({"content":[{"text":"t"},{"toolUse":{"input":{"a":[2],"b":1},"name":"calc","toolUseId":"tu_1"}}],"role":"assistant"},)"
       R"({"content":[],"role":"user"}]})"},
      {"all options", {Message::user("x")}, all_options(),
       R"({"inferenceConfig":{"maxTokens":50,"stopSequences":[],"temperature":0.699999988079071,"topP":null},"messages":[{"content":[{"text":"x"}],"role":"user"}],"toolConfig":{"tools":[{"toolSpec":{"description":"adds","inputSchema":{"json":{"type":"object"}},"name":"calc"}}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The token fallback is the second argument here but the first in bedrock_anthropic_body.
    EXPECT_EQ(core::json_dump(bedrock_converse_body(c.messages, 4096, c.options)), c.body);
  }
}

// One row for either reply table. When error is set, the members after it are left out of the
// initializer, take their default values and are not looked at. The usage numbers are in the order
// prompt, completion, total, cache creation, cache read.
struct ReplyCase {
  const char* what;
  const char* reply;
  const char* error;  // nullptr: success
  std::string text;
  std::size_t calls;
  core::FinishReason finish;
  core::Usage usage;
};

TEST(BedrockInvokeReply, Table) {
  using F = core::FinishReason;
  // This format sends no total, so it is computed: 3 + 4 = 7 in the first row. Cache counts stay
  // out of the sum: 1 and 2 give 3 although 5 and 6 cache tokens are reported. Content entries
  // that are not objects, or are of an unhandled type such as thinking, are skipped without
  // failing the reply, and a negative count reads as 0.
  const std::vector<ReplyCase> cases = {
      {"text, tool use, text; stop_sequence is Stop; no cache members",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n","input":{"x":1}},7,{"type":"thinking"},{"type":"text","text":"b"}],"stop_reason":"stop_sequence","usage":{"input_tokens":3,"output_tokens":4}})",
       nullptr, "ab", 1, F::Stop, {3, 4, 7, 0, 0}},
      {"cache counts, tool_use, max_tokens, others", R"({"content":[],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":5,"cache_read_input_tokens":6}})",
       nullptr, "", 0, F::ToolCalls, {1, 2, 3, 5, 6}},
      {"max_tokens", R"({"content":[],"stop_reason":"max_tokens"})", nullptr, "", 0, F::Length, {}},
      {"unknown reason, negative count", R"({"content":[],"stop_reason":"refusal","usage":{"input_tokens":-1}})", nullptr, "", 0, F::Other, {}},
      {"content not an array", R"({"content":"hi"})", "provider error: bedrock: missing content blocks"},
      {"not an object", R"([1])", "provider error: bedrock: missing content blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_invoke_reply(J(c.reply), "m");
    if (c.error) {
      // A failed ASSERT returns from the whole test, so later rows do not run; a failed EXPECT
      // lets them go on. The fatal form is needed here because error() is read next.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(core::message_text(r->message), c.text);
    EXPECT_EQ(r->message.tool_calls.size(), c.calls);
    EXPECT_EQ(r->finish_reason, c.finish);
    EXPECT_EQ(r->usage, c.usage);
    // The replies in the table carry no model, so the name comes from the second argument.
    EXPECT_EQ(r->model, "m");
  }
}

TEST(BedrockConverseReply, Table) {
  using F = core::FinishReason;
  // Here the total is taken from the reply, not computed: 99 stays 99 beside 1 and 2, and a
  // missing totalTokens gives 0, not 3. A missing stopReason reads as Stop, while an unknown one
  // reads as Other. A message without content is accepted, and a toolUse that is not an object
  // still counts as one call. The two errors differ by how far the path output.message could be
  // followed.
  const std::vector<ReplyCase> cases = {
      {"text, toolUse, text; total as sent",
       R"({"output":{"message":{"content":[{"text":"a"},{"toolUse":{"toolUseId":"t","name":"n","input":{"x":1}}},{"text":"b"}]}},"stopReason":"tool_use","usage":{"inputTokens":1,"outputTokens":2,"totalTokens":99}})",
       nullptr, "ab", 1, F::ToolCalls, {1, 2, 99, 0, 0}},
      {"no totalTokens gives total 0", R"({"output":{"message":{}},"usage":{"inputTokens":1,"outputTokens":2}})", nullptr, "", 0,
       F::Stop, {1, 2, 0, 0, 0}},
      {"unknown reason", R"({"output":{"message":{"content":[]}},"stopReason":"guardrail_intervened"})", nullptr, "", 0, F::Other, {}},
      {"content_filtered", R"({"output":{"message":{"content":[{"toolUse":3}]}},"stopReason":"content_filtered"})", nullptr, "", 1,
       F::ContentFilter, {}},
      {"no output", R"({"usage":{}})", "provider error: converse: missing output"},
      {"output not an object", R"({"output":[]})", "provider error: converse: missing output.message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_converse_reply(J(c.reply), "m");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(core::message_text(r->message), c.text);
    EXPECT_EQ(r->message.tool_calls.size(), c.calls);
    EXPECT_EQ(r->finish_reason, c.finish);
    EXPECT_EQ(r->usage, c.usage);
  }
}

// ------------------------------------------------------------------------------------ streams

std::string b64(std::string_view in) { return testing::base64_text(in); }

// The headers decide how a stream state treats the frame, so cases build them by hand, including
// sets that lack the message type.
net::EventStreamFrame frame(core::KeyedMap<std::string, std::string> headers, std::string payload) {
  return net::EventStreamFrame{std::move(headers), std::move(payload), 0};
}
// Wraps one JSON event the way the InvokeModel stream carries it: base64 under bytes, inside an
// outer JSON object. For example, {} travels as "e30=". The extra p member is there to be ignored.
net::EventStreamFrame chunk(std::string_view inner) {
  return frame({{":event-type", "chunk"}, {":message-type", "event"}}, R"({"bytes":")" + b64(inner) + R"(","p":"ab"})");
}

// Renders what a stream yielded: "D:text", "T:index:id:name:args", "E:error text", and at the end
// "done:text|calls|finish|usage".
template <class State>
std::vector<std::string> run(State& state, const std::vector<net::EventStreamFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    // A fresh list for each frame, so an event from an earlier frame cannot be rendered twice.
    Items items;
    auto step = state.on_frame(f, items);
    for (auto& item : items) {
      if (!item) {
        out.push_back("E:" + item.error().to_string());
        continue;
      }
      if (auto* d = std::get_if<core::StreamDelta>(&*item)) out.push_back("D:" + d->text);
      // A missing optional prints as "-", which keeps it apart from one that is present but empty:
      // "T:1:t:f:-" has no arguments, "T:1:-:-:" has an empty piece.
      if (auto* t = std::get_if<core::StreamToolCallDelta>(&*item))
        out.push_back("T:" + std::to_string(t->index) + ":" + t->id.value_or("-") + ":" + t->name.value_or("-") + ":" +
                      t->arguments_delta.value_or("-"));
    }
    // Checked after the items are rendered, so the error that ended the stream is still in the
    // output. Returning before finish() is why a failed stream shows no "done:" entry.
    if (step == State::Step::failed) return out;
  }
  core::ChatResponse r = state.finish();
  std::string calls;
  // Arguments are dumped as JSON, so the three outcomes look different: a parsed object as
  // {"a":1}, text that did not parse as a quoted string, and a call without arguments as null.
  for (const auto& c : r.message.tool_calls) calls += c.id + "/" + c.name + "=" + core::json_dump(*c.arguments) + ";";
  out.push_back("done:" + core::message_text(r.message) + "|" + calls + "|" +
                std::string(core::finish_reason_text(r.finish_reason)) + "|" + std::to_string(r.usage.prompt) + "," +
                std::to_string(r.usage.completion) + "," + std::to_string(r.usage.total));
  return out;
}

TEST(BedrockInvokeStream, Table) {
  using V = std::vector<std::string>;
  // Prompt tokens arrive in this first event and completion tokens in the message_delta built by
  // stop below, so the state has to hold one until the other comes: 10 and 2 give the total 12.
  const auto start = chunk(R"({"type":"message_start","message":{"usage":{"input_tokens":10}}})");
  const auto tool0 = chunk(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"calc"}})");
  const auto tool1 = chunk(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2","name":"f"}})");
  // The piece is itself a fragment of JSON, such as {"a", so it goes through json_dump to be
  // escaped as a string inside the event.
  auto args = [](int index, std::string_view piece) {
    return chunk(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                 R"(,"delta":{"type":"input_json_delta","partial_json":)" + core::json_dump(std::string(piece)) + "}}");
  };
  auto text_delta = [](std::string_view t) {
    return chunk(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                 core::json_dump(std::string(t)) + "}}");
  };
  auto stop = [](std::string_view reason) {
    return chunk(R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) + R"("},"usage":{"output_tokens":2}})");
  };
  struct Case {
    const char* what;
    std::vector<net::EventStreamFrame> frames;
    V expected;
  };
  // A tool block start yields no event; the argument pieces that follow carry neither id nor name,
  // and both turn up in the finished response. Call numbers count tool blocks, so a block index of
  // 1 can be call 0, and a piece for an index with no tool block is dropped. An empty text delta
  // yields nothing. The stream reports stop_sequence as other, while parse_invoke_reply reports it
  // as Stop. In the inner JSON row, "e3g=" is valid base64 for {x, so the failure comes from the
  // second parse.
  const std::vector<Case> cases = {
      {"text", {start, text_delta("Hel"), text_delta(""), text_delta("lo"), stop("end_turn")},
       V{"D:Hel", "D:lo", "done:Hello||stop|10,2,12"}},
      {"one tool call", {start, tool0, args(0, R"({"a")"), args(0, ":1}"), stop("tool_use")},
       V{"T:0:-:-:{\"a\"", "T:0:-:-::1}", "done:|t1/calc={\"a\":1};|toolcalls|10,2,12"}},
      {"text block first: the tool block's index 1 maps to call 0",
       {start, text_delta("x"), tool1, args(1, "{}"), args(0, "lost"), stop("stop_sequence")},
       V{"D:x", "T:0:-:-:{}", "done:x|t2/f={};|other|10,2,12"}},
      {"arguments that never form JSON; a call without arguments keeps null", {tool0, args(0, "{oops"), tool1},
       V{"T:0:-:-:{oops", "done:|t1/calc=\"{oops\";t2/f=null;|stop|0,0,0"}},
      {"frames that are not chunks change nothing", {frame({{":event-type", "other"}}, "junk"), frame({}, "junk")},
       V{"done:||stop|0,0,0"}},
      {"an exception frame ends the stream without Done",
       {text_delta("a"), frame({{":message-type", "exception"}, {":exception-type", "throttlingException"}, {":event-type", "x"}},
                               "{\"message\":\"slow \xff\"}")},
       V{"D:a", "E:provider error: bedrock stream throttlingException: {\"message\":\"slow \xEF\xBF\xBD\"}"}},
      {"an error frame: its code, and its message when the payload is empty",
       {frame({{":message-type", "error"}, {":error-code", "InternalFailure"}, {":error-message", "boom"}}, "")},
       V{"E:provider error: bedrock stream InternalFailure: boom"}},
      {"outer JSON", {frame({{":event-type", "chunk"}}, "nope")}, V{}},
      {"missing bytes", {frame({{":event-type", "chunk"}}, R"({"b":1})")}, V{"E:provider error: chunk missing bytes"}},
      {"non-canonical base64", {frame({{":event-type", "chunk"}}, R"({"bytes":"e30"})")},
       V{"E:provider error: chunk base64: invalid length 3"}},
      {"inner JSON", {frame({{":event-type", "chunk"}}, R"({"bytes":"e3g="})")}, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InvokeStreamState state("m");
    V got = run(state, c.frames);
    // An empty expected list marks the rows whose message ends in the JSON parser's own wording.
    // Just the prefix is compared, and the size check shows that the error is the single entry,
    // with no "done:" after it.
    if (c.expected.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("E:provider error: chunk outer json: ") || got[0].starts_with("E:provider error: inner json: "))
          << got[0];
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Content-block indices are integers from the reply, and std::hash of an integer is the integer:
// indices that are all multiples of the bucket count an unkeyed table of n of them ends with share
// one bucket, which each later start and each argument piece then walks. n starts and n pieces of
// such indices must cost what random indices cost (within 3 times at 10,000 and at 40,000), and
// twice the blocks about twice as much (under 3 times; quadratic work costs 4).
TEST(BedrockInvokeStream, CraftedBlockIndicesCostWhatRandomOnesCost) {
  // Makes 2n frames, with the starts ahead of the pieces, so that each piece is looked up among n
  // open blocks. The same tool id is used throughout, so the index is the one thing that tells
  // blocks apart.
  auto frames_for = [](const std::vector<uint64_t>& indices) {
    std::vector<net::EventStreamFrame> frames;
    for (uint64_t i : indices)
      frames.push_back(chunk(R"({"type":"content_block_start","index":)" + std::to_string(i) +
                             R"(,"content_block":{"type":"tool_use","id":"t","name":"f"}})"));
    for (uint64_t i : indices)
      frames.push_back(chunk(R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                             R"(,"delta":{"type":"input_json_delta","partial_json":"{}"}})"));
    return frames;
  };
  // Fills a plain map with n keys just to learn its final bucket count, then returns multiples of
  // it. If that count were 13, the indices would be 13, 26, 39 and so on, which all leave
  // remainder 0 and fall into one bucket.
  auto crafted = [](std::size_t n) {
    std::unordered_map<uint64_t, uint32_t> unkeyed;
    for (uint64_t i = 0; i < n; ++i) unkeyed.insert_or_assign(i, uint32_t(i));
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= n; ++i) out.push_back(i * unkeyed.bucket_count());
    return out;
  };
  auto random = [](std::size_t n) {
    // The fixed seed gives the same indices in each run, so a failure can be repeated.
    std::mt19937_64 rng(20261217);
    std::vector<uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(rng() >> 12);  // no wider than a JSON double keeps
    return out;
  };
  // Measures CPU time of this thread rather than wall time, so time spent waiting while other
  // processes run is not counted.
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const std::size_t sizes[] = {10'000, 20'000, 40'000};
  // The key is the kind (0 crafted, 1 random) and the number of blocks. Frames are built here,
  // outside the timed loop, so encoding them does not blur the measurement.
  std::map<std::pair<int, std::size_t>, std::vector<net::EventStreamFrame>> inputs;
  for (std::size_t n : sizes) {
    inputs[{0, n}] = frames_for(crafted(n));
    inputs[{1, n}] = frames_for(random(n));
  }
  std::map<std::pair<int, std::size_t>, double> best;
  // Reads best for all six keys, so it gives a useful answer once a full round has been timed. The
  // last line checks growth: doubling the blocks costs about 2 times when work is linear and 4
  // times when quadratic, and the limit of 3 lies between.
  auto holds = [&] {
    for (std::size_t n : {sizes[0], sizes[2]})
      if (best[{0, n}] >= 3 * best[{1, n}]) return false;
    return best[{0, sizes[1]}] < 3 * best[{0, sizes[0]}] && best[{0, sizes[2]}] < 3 * best[{0, sizes[1]}];
  };
  // Stops at the first round after which the limits hold, and tries at most ten. Since best keeps
  // the lowest time, a slow round caused by noise is corrected by a later one, whereas cost that
  // really grows with the square stays high in all of them. Round 0 must run first because holds()
  // needs its times.
  for (int round = 0; round < 10 && (round == 0 || !holds()); ++round) {
    for (const auto& [key, frames] : inputs) {
      InvokeStreamState state("m");
      Items items;
      const double start = cpu_seconds();
      for (const auto& f : frames) {
        // Cleared for each frame so that, after the loop, items holds just what the last piece
        // produced; the size check below depends on it.
        items.clear();
        state.on_frame(f, items);
      }
      const double took = cpu_seconds() - start;
      // Shows that the work was really done: n separate calls, none merged or lost. It would also
      // catch a repeated random index.
      ASSERT_EQ(state.finish().message.tool_calls.size(), key.second);
      ASSERT_EQ(items.size(), 1u);  // the last piece found its block
      // try_emplace stores the time when the key is new and otherwise returns the stored one
      // untouched; the min then lowers it.
      auto& b = best.try_emplace(key, took).first->second;
      b = std::min(b, took);
    }
  }
  std::string shown;
  for (const auto& [key, s] : best)
    shown += (key.first == 0 ? " crafted " : " random ") + std::to_string(key.second) + ": " + std::to_string(s * 1e3) + " ms";
  EXPECT_TRUE(holds()) << shown;
  std::printf("%s\n", shown.c_str());
}

TEST(BedrockConverseStream, Table) {
  using V = std::vector<std::string>;
  // Converse names the event in a header and sends the payload as plain JSON, without the base64
  // layer that chunk() adds.
  auto ev = [](std::string type, std::string payload) {
    return frame({{":event-type", std::move(type)}, {":message-type", "event"}}, std::move(payload));
  };
  const auto start1 = ev("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t","name":"f"}}})");
  auto input = [&](std::string_view piece) {
    return ev("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":)" + core::json_dump(std::string(piece)) + "}}}");
  };
  // This event closes the block, and the arguments depend on it: a started block that is stopped
  // without input ends with the empty string, while one that is not stopped ends with null.
  const auto stop1 = ev("contentBlockStop", R"({"contentBlockIndex":1})");
  const auto meta = ev("metadata", R"({"usage":{"inputTokens":3,"outputTokens":4,"totalTokens":9}})");
  struct Case {
    const char* what;
    std::vector<net::EventStreamFrame> frames;
    V expected;
  };
  // Unlike the InvokeModel stream, a block start yields an event of its own with id and name, and
  // the index shown is the block index as sent, 1 here, not the number of the call. One delta may
  // yield two events, text first. The usage total is passed on as sent, 9 for 3 and 4. Without an
  // exception-type header the error takes its name from the event type, and a broken UTF-8 byte in
  // the payload becomes U+FFFD.
  const std::vector<Case> cases = {
      {"a tool call in two pieces", {start1, input(R"({"a")"), input(":1}"), stop1, ev("messageStop", R"({"stopReason":"tool_use"})"), meta},
       V{"T:1:t:f:-", "T:1:-:-:{\"a\"", "T:1:-:-::1}", "done:|t/f={\"a\":1};|toolcalls|3,4,9"}},
      {"start and stop without input: the empty JSON string", {start1, stop1},
       V{"T:1:t:f:-", "done:|t/f=\"\";|stop|0,0,0"}},
      {"text and tool input in one delta; input for an unstarted block is dropped",
       {start1, ev("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":"hi","toolUse":{"input":""}}})"),
        ev("contentBlockDelta", R"({"contentBlockIndex":4,"delta":{"toolUse":{"input":"x"}}})"),
        ev("messageStop", R"({"stopReason":"end_turn"})")},
       V{"T:1:t:f:-", "D:hi", "T:1:-:-:", "done:hi|t/f=null;|stop|0,0,0"}},
      {"exception frame", {ev("contentBlockDelta", R"({"delta":{"text":"a"}})"),
                           frame({{":message-type", "exception"}, {":event-type", "validationException"}}, "bad \xc3")},
       V{"D:a", "E:provider error: bedrock converse stream validationException: bad \xEF\xBF\xBD"}},
      {"payload that is not JSON", {ev("messageStart", "{")}, V{}},
      {"unknown events and usage that is not an object", {ev("other", "{}"), ev("metadata", R"({"usage":5})")},
       V{"done:||stop|0,0,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConverseStreamState state("m");
    V got = run(state, c.frames);
    // As in the InvokeModel table, an empty list stands for an error whose tail is the parser's
    // wording; the fixed part also names the event type.
    if (c.expected.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("E:provider error: converse event json (messageStart): ")) << got[0];
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ----------------------------------------------------------------------------- config, embed

TEST(BedrockEndpoint, OverrideRegionAndPrefix) {
  // Trailing slashes are removed, both of them here, so that a path can be appended. The host
  // keeps the port but not the scheme.
  auto e = bedrock_endpoint("us-east-1", std::string("http://127.0.0.1:8080//"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(e->host, "127.0.0.1:8080");
  // A path prefix stays in base_url but must not reach host, which is the bare authority.
  e = bedrock_endpoint("x", std::string("https://proxy.example/prefix/"));
  EXPECT_EQ(e->base_url, "https://proxy.example/prefix");
  EXPECT_EQ(e->host, "proxy.example");
  e = bedrock_endpoint("eu-west-3", std::nullopt);
  EXPECT_EQ(e->base_url, "https://bedrock-runtime.eu-west-3.amazonaws.com");
  EXPECT_EQ(e->host, "bedrock-runtime.eu-west-3.amazonaws.com");
  EXPECT_EQ(bedrock_endpoint("", std::string(""))->host, "");
  // Without an override the region becomes part of the host name, so dots, slashes, spaces, @ and
  // underscores are refused. Otherwise a value such as the second one would point the URL at a
  // different domain.
  for (const char* bad : {"", "us-east-1.evil.com/x", "a b", "r@h", "us_east"}) {
    auto r = bedrock_endpoint(bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("provider error: send: region `")) << r.error().to_string();
  }
}

TEST(BedrockEmbedWire, BodiesAndReplies) {
  EXPECT_EQ(core::json_dump(titan_embed_body("hi", 256, false)), R"({"dimensions":256,"inputText":"hi","normalize":false})");
  EXPECT_EQ(core::json_dump(cohere_bedrock_embed_body({"a", "b"}, "search_query")),
            R"({"embedding_types":["float"],"input_type":"search_query","texts":["a","b"]})");
  // An element that is not a number is skipped, not treated as an error, so the vector comes out
  // shorter: three elements give two floats.
  EXPECT_EQ(*parse_titan_reply(J(R"({"embedding":[1,"x",2.5]})")), (core::Vector{1.0f, 2.5f}));
  for (const char* bad : {R"({"embedding":"x"})", "{}", "[]"})
    EXPECT_EQ(parse_titan_reply(J(bad)).error().to_string(), "provider error: titan embed: missing `embedding`");
  // Two reply shapes are accepted, a bare array of rows and an object keyed by type; in the
  // second, the float member is required, so a reply with int8 rows alone is an error.
  EXPECT_EQ(*parse_cohere_bedrock_reply(J(R"({"embeddings":[[0.5,1]]})")), (std::vector<core::Vector>{{0.5f, 1.0f}}));
  EXPECT_EQ(*parse_cohere_bedrock_reply(J(R"({"embeddings":{"float":[[0.5,1]]}})")), (std::vector<core::Vector>{{0.5f, 1.0f}}));
  for (const char* bad : {R"({"embeddings":{"int8":[[1]]}})", R"({"embeddings":3})", "{}"})
    EXPECT_EQ(parse_cohere_bedrock_reply(J(bad)).error().to_string(),
              "provider error: cohere bedrock embed: missing `embeddings`");
  // A row of the wrong type fails the whole reply, unlike a bad element inside a row.
  EXPECT_EQ(parse_cohere_bedrock_reply(J(R"({"embeddings":[[1],2]})")).error().to_string(),
            "provider error: cohere bedrock embed: row not array");
  // Letter case is ignored and the match is made at the start of the id, so one with a prefix
  // before cohere falls to Titan, which is also the default.
  EXPECT_EQ(detect_embed_format("COHERE.embed-english-v3"), BedrockEmbedFormat::Cohere);
  EXPECT_EQ(detect_embed_format("us.cohere.embed-english-v3"), BedrockEmbedFormat::Titan);
  EXPECT_EQ(detect_embed_format(""), BedrockEmbedFormat::Titan);
}

}  // namespace
}  // namespace corvane::providers::bedrock
