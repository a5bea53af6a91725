/*
 * Checks the plain record types that the rest of the core passes around: how messages are built
 * and flattened to text, how enumerations map to text and numbers, what a default-constructed
 * record holds, and that copies do not share metadata.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records.hpp"

namespace corvane::core {
namespace {

TEST(Records, MessageTextJoinsTextPartsOnly) {
  struct Case {
    const char* label;
    std::vector<ContentPart> parts;
    std::string want;
  };
  // Text parts are joined exactly as they stand, with images skipped: "a " and " b" keep both
  // spaces and give "a  b".
  const std::vector<Case> cases = {
      {"text image text", {TextPart{"ab"}, ImagePart{ImageUrl{"http://x/i.png"}}, TextPart{"cd"}}, "abcd"},
      {"no parts", {}, ""},
      {"images only", {ImagePart{ImageUrl{"u"}}, ImagePart{ImageBase64{"image/png", "AAAA"}}}, ""},
      {"no separator added", {TextPart{"a "}, TextPart{" b"}}, "a  b"},
  };
  for (const auto& c : cases) {
    Message m;
    m.content = c.parts;
    EXPECT_EQ(message_text(m), c.want) << c.label;
  }
}

TEST(Records, ConventionalMessageShapes) {
  const Message t = Message::tool_result("c1", "42");
  EXPECT_EQ(t.role, Role::Tool);
  ASSERT_EQ(t.content.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(t.content[0]).text, "42");
  EXPECT_EQ(t.tool_call_id, "c1");
  EXPECT_FALSE(t.name.has_value());
  EXPECT_TRUE(t.tool_calls.empty());
  EXPECT_FALSE(t.cache);

  const Message s = Message::system("");
  EXPECT_EQ(s.role, Role::System);
  ASSERT_EQ(s.content.size(), 1u);  // an empty prompt still makes one part
  EXPECT_EQ(Message::user("hi").role, Role::User);
}

TEST(Records, EnumerationTexts) {
  // The two functions differ in spelling: the text form is all lower case with no separator, the
  // name form keeps the capitals.
  EXPECT_EQ(finish_reason_text(FinishReason::ToolCalls), "toolcalls");
  EXPECT_EQ(finish_reason_text(FinishReason::ContentFilter), "contentfilter");
  EXPECT_EQ(finish_reason_name(FinishReason::ContentFilter), "ContentFilter");
  // The numeric values are pinned too, so reordering the enumerators or inserting one before these
  // breaks the test.
  EXPECT_EQ(static_cast<int>(FinishReason::Other), 4);
  EXPECT_EQ(static_cast<int>(Role::Tool), 3);
  for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) {
    EXPECT_EQ(role_from_text(role_text(r)), r);
  }
  // Lookup is case-sensitive; an unknown spelling gives an empty optional, not a default role.
  EXPECT_FALSE(role_from_text("User").has_value());
}

TEST(Records, Defaults) {
  const ChatOptions o;
  EXPECT_FALSE(o.temperature || o.top_p || o.max_tokens || o.stop || o.seed || o.response_format || o.tool_choice);
  EXPECT_TRUE(o.tools.empty());
  EXPECT_EQ(Usage{}, (Usage{0, 0, 0, 0, 0}));
}

TEST(Records, CopiesAreDeep) {
  Document d;
  d.metadata = JsonValue(nlohmann::json::object());
  Document copy = d;
  // Writing through `mut()` after the copy must leave the source's object empty; storage still
  // shared between the two would show "k" in both.
  copy.metadata.mut()["k"] = 1;
  EXPECT_TRUE(d.metadata->empty());
  EXPECT_EQ(copy.metadata->size(), 1u);
}

}  // namespace
}  // namespace corvane::core
