/*
 * Table-driven checks of the JSON text reader, from whole documents down to single fields. Texts
 * go through json_parse, and the outcome, a compact dump or an error with line and column, is
 * compared as one string. JsonReader is then driven by hand as a pull reader, where the caller
 * asks for keys and values in the order they stand in the text. JsonFields applies similar field
 * rules to an already parsed nlohmann value, so its errors carry the same wording.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::core {
namespace {

// Folds both outcomes into one string. The "ok: " prefix keeps a successful parse from matching an
// expected error, and a text that parses by mistake shows its dump in the failure output.
std::string parse_error(std::string_view text) {
  auto r = json_parse(text);
  if (r) return "ok: " + json_dump(*r);
  return r.error().to_string();
}

TEST(JsonParse, ReadsValues) {
  struct Case {
    std::string in;
    std::string want;  // compact dump
  };
  // The integer cases sit on the edges of the 64-bit types. -9223372036854775808 is the smallest
  // int64 and stays an integer, while one less becomes a double; 18446744073709551615 is the
  // largest uint64, and one more becomes a double. "-0" reads as the integer 0, but 1e-400
  // underflows to the floating 0.0. Objects dump with sorted keys, so "b" before "a" in the input
  // comes out as "a" first.
  const std::vector<Case> cases = {
      {" {\"b\" : [1, -2, 3.5e2, true, false, null], \"a\":\"x\"} ", R"({"a":"x","b":[1,-2,350.0,true,false,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a repeated key keeps the last value
      {R"("\u00e9\ud83d\ude00\/\b")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"1e-400", "0.0"},
      {"-0", "0"},
      {"0.5E+1", "5.0"},
      {"[]", "[]"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), "ok: " + c.want) << c.in;
}

TEST(JsonParse, ErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\n\n  {", "EOF while parsing an object at line 3 column 3"},
      {"{\"a\":\n[1,\n2,]}", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(JsonParse, DepthLimit) {
  // Builds depth opening characters followed by as many closing ones, so the text is well formed
  // and nesting is the only thing that can make it fail.
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // 127 levels are the deepest accepted and 128 is the first refused, so the pair pins the limit
  // from both sides.
  EXPECT_TRUE(json_parse(nested(127, '[', ']')));
  auto r = json_parse(nested(128, '[', ']'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(json_parse(nested(1'000'000, '[', ']')).error().message, "recursion limit exceeded");
  // Objects must count towards the limit just as arrays do. The 128 opened objects reach it before
  // the inner 1 is read.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(json_parse(objects).error().message, "recursion limit exceeded");
}

TEST(JsonReader, FieldKinds) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Returns the bare message without line and column, since these cases are about how the
  // offending value is worded.
  auto u32 = [](std::string_view t) -> std::string {
    JsonReader rd(t);
    auto r = rd.read_u32();
    return r ? std::to_string(*r) : r.error().message;
  };
  // 4294967295 is the largest u32, so the next integer is an invalid value, whereas a number of
  // another kind is an invalid type. The kind follows the spelling: 1e2 is whole but counts as
  // floating point, and is quoted back as `100.0`.
  const std::vector<Case> u32_cases = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(u32(c.in), c.want) << c.in;

  // A float field takes an integer literal, the reverse of the u32 rule, but null is still
  // refused.
  JsonReader f("1");
  EXPECT_EQ(f.read_f32().value(), 1.0f);
  JsonReader g("null");
  EXPECT_EQ(g.read_f32().error().message, "invalid type: null, expected f32");
  JsonReader s("\"a\\\"b\"");
  EXPECT_EQ(s.read_string().value(), "a\"b");
  JsonReader n("null");
  // Two layers are opened here: value() unwraps the successful read, and has_value() looks at the
  // optional inside, which null leaves empty.
  EXPECT_FALSE(n.read_opt_string().value().has_value());
}

TEST(JsonReader, MarkAndReset) {
  JsonReader rd(R"({"later":[1,{"x":2}],"tag":"t"})");
  ASSERT_TRUE(rd.begin_object("struct T"));
  auto k = rd.next_key();
  // Three checks in order: the read succeeded, a key is present, and it has the expected name. A
  // successful read that holds no key means the object has ended.
  ASSERT_TRUE(k && *k && **k == "later");
  // The mark is taken after the key and before its value, so resetting to it lets the value be
  // read as if it had just been reached. This serves a reader that must see a later field, here
  // "tag", before it can interpret an earlier one.
  const auto mark = rd.mark();
  ASSERT_TRUE(rd.skip_value());
  k = rd.next_key();
  ASSERT_TRUE(k && *k && **k == "tag");
  EXPECT_EQ(rd.read_string().value(), "t");
  k = rd.next_key();
  ASSERT_TRUE(k && !*k);
  // Remembers the place behind the closing brace. Reading the marked value leaves the reader in
  // the middle of the object, so it has to be put back here before finish() can find the end of
  // the text.
  const auto back = rd.mark();
  rd.reset(mark);
  EXPECT_EQ(json_dump(rd.read_value().value()), R"([1,{"x":2}])");
  rd.reset(back);
  EXPECT_TRUE(rd.finish());
}

TEST(JsonFields, RecordRules) {
  const auto v = nlohmann::json::parse(R"({"score":1,"reasoning":"ok","n":-3,"s":null,"bad":"x"})");
  auto f = JsonFields::of(v, "struct JudgeScore");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->f32("score").value(), 1.0f);
  EXPECT_EQ(f->string("reasoning").value(), "ok");
  EXPECT_EQ(f->f32("bad").error().message, "invalid type: string \"x\", expected f32");
  EXPECT_EQ(f->string("missing").error().message, "missing field `missing`");
  EXPECT_EQ(f->u32("n").error().message, "invalid value: integer `-3`, expected u32");
  // The two optional readers differ on null: opt_string takes it as no value, while opt_u32
  // accepts a field that is absent but reports an explicit null as a wrong type.
  EXPECT_FALSE(f->opt_string("s").value().has_value());
  EXPECT_FALSE(f->opt_u32("absent").value().has_value());
  EXPECT_EQ(f->opt_u32("s").error().message, "invalid type: null, expected u32");
  // The second argument of of() is used word for word as the expected type when the value is not
  // an object.
  EXPECT_EQ(JsonFields::of(nlohmann::json(3), "struct SynthBatch").error().message,
            "invalid type: integer `3`, expected struct SynthBatch");
  EXPECT_EQ(JsonFields::of(nlohmann::json("x"), "struct SynthBatch").error().message,
            "invalid type: string \"x\", expected struct SynthBatch");
}

}  // namespace
}  // namespace corvane::core
