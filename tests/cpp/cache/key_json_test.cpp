// The key texts: float forms, string escapes, option and message texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cache/key_json.hpp"
#include "cache/keys.hpp"

namespace corvane::cache {
namespace {

// Each case renders a value into a string and compares it with the exact text expected, because
// the cache keys depend on these texts byte for byte. The append functions add to the string they
// are given, so these helpers start from an empty one and the longer cases clear theirs between
// calls. The last case goes one level up and compares whole keys.
std::string f32(float v) {
  std::string s;
  append_key_f32(s, v);
  return s;
}

std::string f64(double v) {
  std::string s;
  append_key_f64(s, v);
  return s;
}

TEST(KeyJson, Floats32) {
  // Values from 0.000001 to 1e12 print in plain notation, while 1e-7 and 1.5e13 switch to an
  // exponent. Whole numbers keep ".0", the sign of zero survives, and NaN and infinity become
  // null.
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"},          {1.0f, "1.0"},        {12.5f, "12.5"},         {100.0f, "100.0"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"},      {1.5e13f, "1.5e+13"},    {-0.0f, "-0.0"},
      {0.0f, "0.0"},          {1e12f, "1000000000000.0"}, {-2.5e-7f, "-2.5e-7"}, {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(f32(v), want) << want;
}

TEST(KeyJson, Floats64) {
  // The switch points differ from the float ones: 1e-6 already takes an exponent here, and 1e15 is
  // still plain.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.25e20, "1.25e+20"}, {-1.0, "-1.0"}, {std::nan(""), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(f64(v), want) << want;
}

TEST(KeyJson, StringEscapes) {
  std::string s;
  append_key_string(s, std::string("a\"\\/\x7f\b\t\n\f\r\x01\x1f\xc3\xa9", 14));
  EXPECT_EQ(s, "\"a\\\"\\\\/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"");
}

TEST(KeyJson, OptionsAndMessages) {
  std::string s;
  append_options_text(s, {});
  EXPECT_EQ(s, R"({"temperature":null,"top_p":null,"max_tokens":null,"stop":null,"seed":null,"tools":[],)"
               R"("response_format":null,"tool_choice":null})");
  core::ChatOptions o;
  o.temperature = 1.0f;
  // An empty stop list is written as [], distinct from the null of an unset one.
  o.stop = std::vector<std::string>{};
  // The parameters are given with "b" first but come out with "a" first, since nlohmann::json
  // keeps object keys sorted; the order a caller wrote them in does not change the text.
  o.tools.push_back({"f", "d", nlohmann::json::parse(R"({"b":1,"a":[1.5,true,null]})")});
  o.tool_choice = nlohmann::json("auto");
  s.clear();
  append_options_text(s, o);
  EXPECT_EQ(s, R"({"temperature":1.0,"top_p":null,"max_tokens":null,"stop":[],"seed":null,)"
               R"("tools":[{"name":"f","description":"d","parameters":{"a":[1.5,true,null],"b":1}}],)"
               R"("response_format":null,"tool_choice":"auto"})");

  s.clear();
  append_messages_text(s, {core::Message::user("hi")});
  EXPECT_EQ(s, R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  s.clear();
  append_messages_text(s, {});
  EXPECT_EQ(s, "[]");
}

TEST(Keys, DistinctInputsDistinctKeys) {
  // Joined without a boundary, both pairs would read "abc" and share a key.
  EXPECT_NE(embedding_cache_key("ab", "c"), embedding_cache_key("a", "bc"));
  const auto k = llm_cache_key("m", {core::Message::user("hi")}, {});
  EXPECT_EQ(k.size(), 64u);
  EXPECT_NE(k, llm_cache_key("n", {core::Message::user("hi")}, {}));
  EXPECT_NE(k, llm_cache_key("m", {core::Message::user("hj")}, {}));
  core::ChatOptions nan;
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  // NaN is written as null, the same text as an unset temperature, so the two requests share a
  // key.
  EXPECT_EQ(llm_cache_key("m", {}, nan), llm_cache_key("m", {}, {}));
}

}  // namespace
}  // namespace corvane::cache
