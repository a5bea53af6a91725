// Stored forms: round trips, the exact fault texts, hostile counts and nesting.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "cache/stored_forms.hpp"

namespace corvane::cache {
namespace {

using namespace std::string_literals;

core::ChatResponse full_response() {
  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  r.message.content = {core::TextPart{"h\xc3\xa9llo"}, core::ImagePart{core::ImageUrl{"https://x/y.png"}},
                       core::ImagePart{core::ImageBase64{"image/png", "iVBOR"}}};
  r.message.tool_calls.push_back(
      {"c1", "calc", nlohmann::json::parse(R"({"a":[1,-2,18446744073709551615,1.5,-0.0,"s",null,false,{}],"b":true})")});
  r.message.tool_call_id = "t";
  r.message.cache = true;
  r.finish_reason = core::FinishReason::ToolCalls;
  r.usage = {1, 2, 3, 4, 5};
  r.model = "gpt-4o";
  return r;
}

std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(v >> (8 * i));
  return s;
}

std::string u32le(uint32_t v) { return u64le(v).substr(0, 4); }

std::string str(std::string_view s) { return u64le(s.size()) + std::string(s); }

// Role user, one text part "hi", no tool calls, no options, no cache, Stop, zero usage, model "m".
std::string minimal() {
  return u32le(1) + u64le(1) + str("text") + str("hi") + u64le(0) + "\0\0\0"s + u32le(0) + std::string(20, '\0') +
         str("m");
}

TEST(StoredForms, RoundTripAndExactSize) {
  const auto r = full_response();
  const std::string bytes = encode_cached_response(r);
  EXPECT_EQ(bytes.capacity() >= bytes.size(), true);
  auto back = decode_cached_response(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(std::signbit((*back).message.tool_calls[0].arguments->at("a")[4].get<double>()));
  EXPECT_TRUE((*back).message.tool_calls[0].arguments->at("a")[0].is_number_integer());
  // Bytes after the model are ignored.
  EXPECT_EQ(*decode_cached_response(bytes + "junk"), r);
  // Every cut before the end of the model name fails with the end-of-data text.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = decode_cached_response(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(cut) << n;
    EXPECT_TRUE(cut.error().starts_with("io error: ")) << cut.error();
  }
  core::ChatResponse simple;
  simple.message = core::Message::user("hi");
  simple.model = "m";
  EXPECT_EQ(encode_cached_response(simple), minimal());
}

TEST(StoredForms, FaultTexts) {
  const std::string ok = minimal();
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::size_t after_parts = 4 + 8 + 12 + 10 + 8;  // role, count, "text", "hi", tool-call count
  const Case cases[] = {
      {u32le(4) + ok.substr(4), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {ok.substr(0, after_parts) + "\x02" + ok.substr(after_parts + 1), "tag for enum is not valid, found 2"},
      {ok.substr(0, after_parts + 2) + "\x07" + ok.substr(after_parts + 3),
       "invalid u8 while decoding bool, expected 0 or 1, found 7"},
      {ok.substr(0, after_parts + 3) + u32le(5) + ok.substr(after_parts + 7),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {u32le(1) + u64le(1) + str("text") + str("\xff") + ok.substr(after_parts - 8),
       "string is not valid utf8: invalid utf-8 sequence from index 0"},
      {u32le(1) + u64le(1) + str("text") + str("a\xe2\x82") + ok.substr(after_parts - 8),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {u32le(1) + u64le(1) + str("audio") + ok.substr(24),
       "unknown content part variant `audio`, expected `text` or `image`"},
      {u32le(1) + u64le(1) + str("image") + str("file") + ok.substr(24),
       "unknown image source variant `file`, expected `url` or `base64`"},
      {u32le(1) + u64le(1) + str("text") + u64le(1000) + "hi", "io error: unexpected end of file"},
      {"\x01\x00", "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto r = decode_cached_response(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(StoredForms, HostileCountsAndNesting) {
  // A count of 2^40 parts in a value of a few hundred bytes: an end-of-data fault, no huge reservation.
  std::string huge = u32le(1) + u64le(uint64_t(1) << 40);
  for (int i = 0; i < 10; ++i) huge += str("text") + str("part");
  auto r = decode_cached_response(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "io error: unexpected end of file");
  // The same inside tool-call arguments: an array claiming 2^60 elements.
  std::string args = u32le(2) + u64le(0) + u64le(1) + str("id") + str("f") + "\x07" + u64le(uint64_t(1) << 60);
  r = decode_cached_response(args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "io error: unexpected end of file");
  // Arguments nested past the bound fail cleanly instead of exhausting the stack.
  std::string deep = u32le(2) + u64le(0) + u64le(1) + str("id") + str("f");
  for (int i = 0; i < 100000; ++i) deep += "\x07"s + u64le(1);
  r = decode_cached_response(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tool-call arguments nested deeper than 128 levels");
  // Bad tags and duplicate keys are faults, not repairs.
  r = decode_cached_response(u32le(2) + u64le(0) + u64le(1) + str("id") + str("f") + "\x09");
  EXPECT_EQ(r.error(), "invalid tool-call argument value tag 9");
  r = decode_cached_response(u32le(2) + u64le(0) + u64le(1) + str("id") + str("f") + "\x08" + u64le(2) + str("k") +
                             "\x00"s + str("k") + "\x01");
  EXPECT_EQ(r.error(), "duplicate key `k` in tool-call arguments");
}

TEST(StoredForms, Vectors) {
  const std::vector<float> v{1.0f, -0.5f, std::numeric_limits<float>::infinity()};
  const std::string b = encode_embedding_bytes(v);
  EXPECT_EQ(b.size(), 12u);
  EXPECT_EQ(b.substr(0, 4), "\x00\x00\x80\x3f"s);
  auto back = decode_embedding_bytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(encode_embedding_bytes({}).empty());
  EXPECT_TRUE(decode_embedding_bytes({})->empty());
  const uint8_t ten[10] = {};
  auto bad = decode_embedding_bytes(ten);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "other: embedding blob not a multiple of 4 bytes: got 10");
}

}  // namespace
}  // namespace corvane::cache
