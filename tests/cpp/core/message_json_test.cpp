/*
 * Checks how chat messages, their parts and tool calls are turned into JSON and back. There are
 * two paths, one straight between text and Message and one through an nlohmann value, and the
 * tables run both so that they agree on what is accepted. Errors from text end with a line and
 * column, while those from a value have only the message. The last tests use the same readers and
 * writer inside larger documents: a snapshot read field by field, and an agent state object.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/message_json.hpp"

namespace corvane::core {
namespace {

// A message with no content parts but a tool call and the cache flag, to cover the fields that a
// plain user message leaves out.
Message assistant_with_call() {
  Message m;
  m.role = Role::Assistant;
  m.tool_calls.push_back(ToolCall{"c1", "search", JsonValue(nlohmann::json{{"q", "x"}})});
  m.cache = true;
  return m;
}

TEST(MessageJson, WrittenBytes) {
  Message img;
  img.content = {ImagePart{ImageUrl{"http://h/i.png"}}, ImagePart{ImageBase64{"image/png", "QUJD"}}};
  img.name = "n";
  img.tool_call_id = "";
  struct Case {
    Message m;
    std::string want;
  };
  // The written text has a fixed field order with role and content first. Content is written even
  // when it is an empty list, whereas tool_calls, tool_call_id, name and cache appear only when
  // they are set. For images, "kind" comes first and decides which fields follow.
  const std::vector<Case> cases = {
      {Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {Message::tool_result("c1", "42"), R"({"role":"tool","content":[{"type":"text","text":"42"}],"tool_call_id":"c1"})"},
      {assistant_with_call(),
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}],"cache":true})"},
      {img,
       R"({"role":"user","content":[{"type":"image","source":{"kind":"url","url":"http://h/i.png"}},)"
       R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"QUJD"}}],"tool_call_id":"","name":"n"})"},
      {Message::user("a\nb\"c\x01 \xC3\xA9"), "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\\nb\\\"c\\u0001 \xC3\xA9\"}]}"},
  };
  // Every case makes three trips: to the exact text, from that text back to an equal Message, and
  // through the value form and back.
  for (const auto& c : cases) {
    EXPECT_EQ(message_to_json(c.m), c.want);
    auto back = message_from_json(c.want);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.m);
    // The value form holds the same message, keys sorted.
    auto v = message_from_json_value(message_to_json_value(c.m));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, c.m);
  }
  // The value form loses the fixed field order, since nlohmann objects keep their keys sorted:
  // "cache" comes first here, and "arguments" stands before "id" within the call.
  EXPECT_EQ(json_dump(message_to_json_value(assistant_with_call())),
            R"({"cache":true,"content":[],"role":"assistant","tool_calls":[{"arguments":{"q":"x"},"id":"c1","name":"search"}]})");
}

TEST(MessageJson, ReadingIsLenientWhereItMayBe) {
  struct Case {
    std::string in;
    std::string written;  // what the message reads as, written back
  };
  const std::vector<Case> cases = {
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"content":[],"role":"user","tool_calls":[],"cache":false})", R"({"role":"user","content":[]})"},
      {R"({"role":"user","content":[],"tool_call_id":null,"name":null})", R"({"role":"user","content":[]})"},
      {R"({"role":"user","content":[{"text":"hi","type":"text"}]})",
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {R"({"id":7,"role":"user","content":[{"type":"text","extra":{"a":[1]},"text":"hi"}],"x":null})",
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      // Fields of the other variant are dropped, even twice.
      {R"({"role":"user","content":[{"source":1,"source":2,"type":"text","text":"t"}]})",
       R"({"role":"user","content":[{"type":"text","text":"t"}]})"},
      {R"({"role":"user","content":[{"source":{"data":"D","media_type":"m","kind":"base64"},"type":"image"}]})",
       R"({"role":"user","content":[{"type":"image","source":{"kind":"base64","media_type":"m","data":"D"}}]})"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"a","name":"b","arguments":null}]})",
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"a","name":"b","arguments":null}]})"},
      {" \t\r\n{\"role\":\"\\u0073ystem\",\"\\u0063ontent\":[]}\n ", R"({"role":"system","content":[]})"},
  };
  for (const auto& c : cases) {
    auto m = message_from_json(c.in);
    ASSERT_TRUE(m) << c.in << ": " << m.error().to_string();
    EXPECT_EQ(message_to_json(*m), c.written) << c.in;
    // The same text must give the same message through the value reader. Here nlohmann has already
    // merged repeated keys, so the doubled "source" reaches the reader only once.
    auto v = message_from_json_value(nlohmann::json::parse(c.in));
    ASSERT_TRUE(v) << c.in << ": " << v.error().to_string();
    EXPECT_EQ(message_to_json(*v), c.written) << c.in;
  }
}

// Error texts and positions are both part of what is checked, so a change in when the reader looks
// at a field shows up as a shifted column.
TEST(MessageJson, ReaderErrorsFromText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A missing field is noticed when its object closes: {"content":[]} is 14 bytes long, so the
  // column is 14. A value of the wrong type is mostly reported at its own last byte, as with "hi"
  // at column 29. Within a content part a repeated "type" fails at once, at the colon in column
  // 48, but a repeated "text" is reported at the part's closing brace, column 63. A top-level
  // value that is no object fails before anything is consumed, at column 0.
  const std::vector<Case> cases = {
      {R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {R"({})", "missing field `role` at line 1 column 2"},
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({"role":"user","role":"tool","content":[]})", "duplicate field `role` at line 1 column 22"},
      {R"({"role":"User","content":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 14"},
      {R"({"role":null,"content":[]})", "expected value at line 1 column 9"},
      {R"({"role":5,"content":[]})", "expected value at line 1 column 9"},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":[],"tool_calls":null})",
       "invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"role":"user","content":[],"cache":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"role":"user","content":[],"name":1})", "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"role":"user","content":[5]})", "invalid type: integer `5`, expected internally tagged enum ContentPart at line 1 column 27"},
      {R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected `text` or `image` at line 1 column 42"},
      {R"({"role":"user","content":[{"type":1}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 35"},
      {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type` at line 1 column 38"},
      {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text` at line 1 column 41"},
      {R"({"role":"user","content":[{"type":"text","type":"text","text":""}]})", "duplicate field `type` at line 1 column 48"},
      {R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})", "duplicate field `text` at line 1 column 63"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"file"}}]})",
       "unknown variant `file`, expected `url` or `base64` at line 1 column 66"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"base64","data":"d"}}]})",
       "missing field `media_type` at line 1 column 79"},
      {R"({"role":"user","content":[{"type":"image","source":"u"}]})",
       "invalid type: string \"u\", expected internally tagged enum ImageSource at line 1 column 54"},
      {R"({"role":"user","content":[{"type":"image"}]})", "missing field `source` at line 1 column 42"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"a","name":"b"}]})",
       "missing field `arguments` at line 1 column 68"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"name":"b","arguments":1}]})",
       "missing field `id` at line 1 column 73"},
      {R"({"role":"assistant","content":[],"tool_calls":["x"]})",
       "invalid type: string \"x\", expected struct ToolCall at line 1 column 50"},
      {R"({"role":"user","content":[]}{"role":"user","content":[]})", "trailing characters at line 1 column 29"},
      {R"([])", "invalid type: sequence, expected struct Message at line 1 column 0"},
      {R"({"role":"user","content":[)", "EOF while parsing a list at line 1 column 26"},
      {R"({"role":"user","content":[],)", "EOF while parsing a value at line 1 column 28"},
  };
  // ASSERT_FALSE has to come first, because error() is only meaningful on a failed result.
  for (const auto& c : cases) {
    auto m = message_from_json(c.in);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().to_string(), c.want) << c.in;
  }
}

TEST(MessageJson, ReaderErrorsFromValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // These messages carry no position, as a parsed value no longer knows where it stood in the
  // text. The wording for a bad role differs too: null gives "expected string or map" here but
  // "expected value" from text. Role names are matched exactly, so "tool " with a trailing space
  // is unknown.
  const std::vector<Case> cases = {
      {R"({"content":[]})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":null,"content":[]})", "invalid type: null, expected string or map"},
      {R"({"role":true,"content":[]})", "invalid type: boolean `true`, expected string or map"},
      {R"({"role":"tool ","content":[]})",
       "unknown variant `tool `, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","content":{}})", "invalid type: map, expected a sequence"},
      {R"({"role":"user","content":[],"cache":null})", "invalid type: null, expected a boolean"},
      {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"role":"user","content":[{"type":null}]})", "invalid type: null, expected variant identifier"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":"url"}}]})", "missing field `url`"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"a","name":"b"}]})", "missing field `arguments`"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":1,"name":"b","arguments":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"(3.5)", "invalid type: floating point `3.5`, expected struct Message"},
  };
  for (const auto& c : cases) {
    auto m = message_from_json_value(nlohmann::json::parse(c.in));
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().to_string(), c.want) << c.in;
  }
}

TEST(MessageJson, DeepArgumentsAreBounded) {
  // Places the given number of nested empty arrays into the arguments of an otherwise valid tool
  // call.
  auto message_with_args = [](int depth) {
    return R"({"role":"assistant","content":[],"tool_calls":[{"id":"a","name":"b","arguments":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  // message 1, tool_calls 2, call 3: arguments may nest 124 more levels.
  EXPECT_TRUE(message_from_json(message_with_args(124)));
  // One level more makes 3 + 125 = 128, the first depth refused. The levels around the arguments
  // count as well, so the limit holds for the text as a whole and does not start afresh for each
  // field.
  auto r = message_from_json(message_with_args(125));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// A record embedding messages inside a larger text, read the way the memory
// snapshot reader does.
TEST(MessageJson, ReadsInsideLargerText) {
  // "system" occurs twice, first as null and then as a message, with the history in between.
  const std::string text =
      R"({"version":1,"system":null,"history":[{"role":"user","content":[{"type":"text","text":"a"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"b"}]}],"system":{"role":"system","content":[]}})";
  JsonReader rd(text);
  ASSERT_TRUE(rd.begin_object("struct MemorySnapshot"));
  std::optional<Message> system;
  std::vector<Message> history;
  // Each pass reads one key and then must consume exactly that key's value, by a message reader or
  // by skip_value. A value left unread would still be in the way when next_key is called again.
  while (true) {
    auto key = rd.next_key();
    ASSERT_TRUE(key);
    if (!*key) break;
    if (**key == "history") {
      auto h = json_read_message_vec(rd);
      ASSERT_TRUE(h) << h.error().to_string();
      history = std::move(*h);
    } else if (**key == "system") {
      auto s = json_read_opt_message(rd);
      ASSERT_TRUE(s);
      // Assigning on every occurrence lets the later "system" replace the earlier null, so a
      // repeated key is not an error in this loop.
      system = std::move(*s);
    } else {
      ASSERT_TRUE(rd.skip_value());
    }
  }
  // The loop ends at the closing brace; finish() then confirms that nothing else follows it.
  EXPECT_TRUE(rd.finish());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(message_text(history[1]), "b");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->role, Role::System);

  std::string out;
  // One writer is shared by the whole array, so the comma between two messages comes from the
  // writer's own state. The result must equal the separately written messages joined by hand.
  JsonWriter w(out);
  w.begin_array();
  for (const auto& m : history) write_message_json(m, w);
  w.end_array();
  EXPECT_EQ(out, "[" + message_to_json(history[0]) + "," + message_to_json(history[1]) + "]");
}

TEST(MessageJson, AgentStateValue) {
  nlohmann::json state = nlohmann::json::object();
  // Stores the list under the "messages" key of an existing object, leaving room for the caller to
  // add "iterations" beside it.
  json_map_insert_messages(state, {Message::user("q"), assistant_with_call()});
  state["iterations"] = 3;
  auto s = agent_state_from_json_value(state);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->iterations, 3u);
  ASSERT_EQ(s->messages.size(), 2u);
  EXPECT_EQ(s->messages[1], assistant_with_call());

  // Both fields may be absent: an empty object reads as zero iterations without an error. A field
  // that is present must have the right type, so the null "messages" below is refused and not
  // taken as an empty list.
  EXPECT_EQ(agent_state_from_json_value(nlohmann::json::object())->iterations, 0u);
  EXPECT_EQ(agent_state_from_json_value(nlohmann::json{{"iterations", -1}}).error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(agent_state_from_json_value(nlohmann::json{{"messages", nullptr}}).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(agent_state_from_json_value(nlohmann::json("x")).error().message,
            "invalid type: string \"x\", expected struct AgentState");
}

}  // namespace
}  // namespace corvane::core
