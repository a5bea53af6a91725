/*
 * Pins the exact bytes the JSON writers produce. Number cases fix the spelling of doubles and
 * floats, and a randomized check proves that the text reads back to the same bits. String cases
 * cover escaping and the repair of malformed UTF-8. json_dump is run on whole nlohmann values,
 * including very deep ones, and JsonWriter is driven call by call to show that it places commas
 * itself.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace corvane::core {
namespace {

TEST(JsonNumber, Style) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain notation ends between 1e15 and 1e16 at the top and between 1e-5 and 1e-6 at the bottom;
  // beyond that an exponent is used. Plain whole numbers keep a ".0" so they read back as floating
  // point. 0.7f widened to double is no longer 0.7, hence 0.699999988079071. NaN and infinity have
  // no JSON form and become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.25, "123.25"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.v), c.want) << c.want;

  std::string f32;
  append_json_f32(f32, 0.7f);
  EXPECT_EQ(f32, "0.699999988079071");
}

TEST(JsonNumber, ShortestTextReadsBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, not random values, so that tiny, huge and subnormal numbers all have a
    // chance to turn up. The fixed seed repeats the same sequence on every run.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinities are written as null, which from_chars could not read back.
    if (!std::isfinite(v)) continue;
    const std::string s = format_json_f64(v);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Strings with an inner NUL need an explicit length, or construction from the literal would stop
  // at the NUL. The literal "a\xFF" "b" is split because a hex escape would otherwise swallow the
  // b as another digit. An encoded surrogate such as ED A0 80 is not valid UTF-8, and its three
  // bytes give three replacement characters.
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r\b\f", R"("line\nnext\ttab\r\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 /", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 /\""},
      {"\x7f", "\"\x7f\""},
      // Not UTF-8: each bad byte becomes U+FFFD, so the text stays valid JSON.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonDump, CompactSortedAndShared) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":[1,-2,3.5,true,null],"a":{"z":"x","y":{}},"c":[]})");
  v["d"] = 1e20;
  v["e"] = 18446744073709551615ull;
  EXPECT_EQ(json_dump(v),
            R"({"a":{"y":{},"z":"x"},"b":[1,-2,3.5,true,null],"c":[],"d":1e20,"e":18446744073709551615})");
  EXPECT_EQ(json_dump(nlohmann::json(2.0)), "2.0");
  EXPECT_EQ(json_dump(nlohmann::json("s")), "\"s\"");
}

TEST(JsonDump, DeepNestingDoesNotRecurse) {
  nlohmann::json v = nlohmann::json::array();
  nlohmann::json* cur = &v;
  constexpr int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(nlohmann::json::array());
    // Steps into the array just added. The pointer stays good because the parent never gets a
    // second element that could move the first.
    cur = &(*cur)[0];
  }
  const std::string s = json_dump(v);
  // There are kDepth + 1 arrays, counting the outermost, and each adds two brackets: 400002
  // characters with no commas.
  EXPECT_EQ(s.size(), 2u * (kDepth + 1));
}

TEST(JsonWriter, PlacesCommas) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  // Empty containers between numbers check that closing one counts as an element, so the next
  // value gets its comma.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.f32(0.5f);
  w.end_array();
  w.key("b");
  w.null();
  w.key("c");
  // The nested braces build an object, not an array, because the inner pair starts with a string.
  w.value(nlohmann::json{{"x", 1}});
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-2,{},[],0.5],"b":null,"c":{"x":1},"d":false})");
}

}  // namespace
}  // namespace corvane::core
