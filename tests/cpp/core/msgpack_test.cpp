/*
 * Pins the exact MessagePack bytes the core encoders write for JSON values, content parts, tool
 * calls, whole messages and agent states. Two helpers encode into an empty string and turn the
 * bytes into spaced hex, so that each expectation reads as a byte listing. Records are encoded as
 * arrays without field names, which makes element order and count part of the format. The last
 * check on agent states goes the other way and reads the bytes back with the JSON library's
 * decoder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/msgpack.hpp"

namespace corvane::core {
namespace {

// The loop variable is unsigned because bytes such as 0x92 would be negative in a signed char, and
// `c >> 4` would then index before the table. 0xA4 splits into 10 and 4, giving "A4".
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string message_hex(const Message& m) {
  std::string buf;
  EXPECT_TRUE(message_to_msgpack(m, buf));
  return hex(buf);
}

std::string value_hex(const nlohmann::json& v) {
  std::string buf;
  EXPECT_TRUE(json_value_to_msgpack(v, buf));
  return hex(buf);
}

TEST(Msgpack, MessageShapes) {
  EXPECT_EQ(message_hex(Message::user("hi")), "92 A4 75 73 65 72 91 92 A4 74 65 78 74 A2 68 69");

  Message empty;
  empty.role = Role::Assistant;
  EXPECT_EQ(message_hex(empty), "92 A9 61 73 73 69 73 74 61 6E 74 90");

  Message call = empty;
  call.tool_calls.push_back(ToolCall{"c", "f", JsonValue(nlohmann::json::object())});
  // [role, [], [[id, name, {}]]]
  EXPECT_EQ(message_hex(call), "93 A9 61 73 73 69 73 74 61 6E 74 90 91 93 A1 63 A1 66 80");

  // Unset optional fields are left out, not written as nil, so a third element alone does not tell
  // a reader which field it came from.
  Message id_only;
  id_only.role = Role::Tool;
  id_only.tool_call_id = "x";
  Message name_only;
  name_only.role = Role::Tool;
  name_only.name = "x";
  EXPECT_EQ(message_hex(id_only), "93 A4 74 6F 6F 6C 90 A1 78");
  EXPECT_EQ(message_hex(name_only), message_hex(id_only));  // same shape, by design

  Message three;
  three.role = Role::System;
  // Being set is what counts, not being non-empty: this id is still written, as A0. The five
  // elements are role, content, id, name and the cache flag (C3).
  three.tool_call_id = "";
  three.name = "n";
  three.cache = true;
  EXPECT_EQ(message_hex(three), "95 A6 73 79 73 74 65 6D 90 A0 A1 6E C3");

  Message images;
  // The role is left at its default, which encodes as "user". A URL image nests a pair, while a
  // base64 image nests three elements: tag, media type and data.
  images.content = {ImagePart{ImageUrl{"u"}}, ImagePart{ImageBase64{"m", "d"}}};
  EXPECT_EQ(message_hex(images),
            "92 A4 75 73 65 72 92 92 A5 69 6D 61 67 65 92 A3 75 72 6C A1 75 "
            "92 A5 69 6D 61 67 65 93 A6 62 61 73 65 36 34 A1 6D A1 64");
}

TEST(Msgpack, JsonValues) {
  struct Case {
    nlohmann::json v;
    const char* want;
  };
  // The integers sit on both sides of each width change: 127 fits in one byte and 128 needs the CC
  // prefix; -32 is the last one-byte negative, and -33 becomes D0 DF. 1.0 stays a 64-bit float
  // although it is whole. Object keys come out sorted, so "a" precedes "b" whatever the insertion
  // order.
  const std::vector<Case> cases = {
      {nullptr, "C0"},
      {false, "C2"},
      {true, "C3"},
      {127, "7F"},
      {128, "CC 80"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65536, "CE 00 01 00 00"},
      {4294967296ull, "CF 00 00 00 01 00 00 00 00"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-129, "D1 FF 7F"},
      {-32769, "D2 FF FF 7F FF"},
      {-2147483649ll, "D3 FF FF FF FF 7F FF FF FF"},
      {1.0, "CB 3F F0 00 00 00 00 00 00"},
      {0.5, "CB 3F E0 00 00 00 00 00 00"},
      {"\xC3\xA9", "A2 C3 A9"},
      {nlohmann::json::object(), "80"},
      {nlohmann::json{{"b", 1}, {"a", 2}}, "82 A1 61 02 A1 62 01"},
      {nlohmann::json::array({1, "x", nullptr}), "93 01 A1 78 C0"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_hex(c.v), c.want) << c.v.dump();
  // A value holding a signed type with a non-negative value still takes the unsigned forms.
  EXPECT_EQ(value_hex(nlohmann::json(static_cast<int64_t>(200))), "CC C8");
}

TEST(Msgpack, LengthHeaders) {
  auto header_of = [](const nlohmann::json& v, size_t n) {
    std::string buf;
    EXPECT_TRUE(json_value_to_msgpack(v, buf));
    return hex(buf.substr(0, n));
  };
  // Up to 31 bytes, the length shares the header byte: A0 + 31 = BF. At 32 it moves to a byte of
  // its own, D9 20.
  EXPECT_EQ(header_of(std::string(31, 'a'), 1), "BF");
  EXPECT_EQ(header_of(std::string(32, 'a'), 2), "D9 20");
  EXPECT_EQ(header_of(std::string(255, 'a'), 2), "D9 FF");
  EXPECT_EQ(header_of(std::string(256, 'a'), 3), "DA 01 00");
  EXPECT_EQ(header_of(std::string(65536, 'a'), 5), "DB 00 01 00 00");
  EXPECT_EQ(header_of(nlohmann::json::array_t(15), 1), "9F");
  EXPECT_EQ(header_of(nlohmann::json::array_t(16), 3), "DC 00 10");
  EXPECT_EQ(header_of(nlohmann::json::array_t(65536), 5), "DD 00 01 00 00");
  nlohmann::json obj16 = nlohmann::json::object();
  // Counting from 100 gives sixteen distinct keys, one more than the short map header can hold.
  for (int i = 0; i < 16; ++i) obj16[std::to_string(100 + i)] = i;
  EXPECT_EQ(header_of(obj16, 3), "DE 00 10");

  Message many;
  for (int i = 0; i < 16; ++i) many.content.push_back(TextPart{"t"});
  std::string buf;
  ASSERT_TRUE(message_to_msgpack(many, buf));
  // Six bytes come before the content header: one for the outer array and five for "user" with its
  // length.
  EXPECT_EQ(hex(buf.substr(6, 3)), "DC 00 10");
}

TEST(Msgpack, AgentState) {
  AgentState empty;
  EXPECT_EQ(hex(agent_state_to_msgpack(empty).value()), "92 90 00");

  AgentState s;
  s.messages = {Message::user("hi")};
  // 300 is 0x012C, too large for one byte, hence the trailing CD 01 2C.
  s.iterations = 300;
  EXPECT_EQ(hex(agent_state_to_msgpack(s).value()),
            "92 91 92 A4 75 73 65 72 91 92 A4 74 65 78 74 A2 68 69 CD 01 2C");

  // Read back through the general decoder: arrays and values survive.
  s.messages[0].tool_calls.push_back(ToolCall{"i", "n", JsonValue(nlohmann::json{{"k", {1.5, -2}}})});
  const std::string bytes = agent_state_to_msgpack(s).value();
  const auto decoded = nlohmann::json::from_msgpack(bytes);
  EXPECT_EQ(decoded.dump(), R"([[["user",[["text","hi"]],[["i","n",{"k":[1.5,-2]}]]]],300])");
}

TEST(Msgpack, PartsAndCallsAlone) {
  std::string buf;
  ASSERT_TRUE(content_part_to_msgpack(TextPart{"a"}, buf));
  // The encoder appends, so the same buffer now holds the part followed by the call. A default
  // JsonValue is written as nil, C0.
  ASSERT_TRUE(tool_call_to_msgpack(ToolCall{"i", "n", JsonValue()}, buf));
  EXPECT_EQ(hex(buf), "92 A4 74 65 78 74 A1 61 93 A1 69 A1 6E C0");
}

}  // namespace
}  // namespace corvane::core
