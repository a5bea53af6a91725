// Strict pull reader over JSON text, and `json_parse` for whole values.
//
// Records are read field by field with it: keys in any order, unknown keys
// skipped with their values, nesting limited to 127 levels. Errors carry the
// texts the system shows ("missing field `role`", "EOF while parsing an object",
// "invalid type: integer `5`, expected a string", ...) and the line and column
// where reading stopped.
//
// Reading an object:
//   if (auto r = rd.begin_object("struct Foo"); !r) return fail(r.error());
//   while (true) {
//     auto key = rd.next_key();           // nullopt after '}'
//     if (!key) return error; if (!*key) break;
//     if (**key == "a") ... rd.read_string() ... else rd.skip_value();
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace corvane::core {

class JsonReader {
 public:
  // Objects and arrays nested this deep (the outermost counting as 1) are rejected.
  static constexpr uint32_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };
  // Kind of the next value, after whitespace; End at the end of the text.
  Kind peek() noexcept;

  // An object's '{'; any other value fails with the wrong-type error naming `expected`.
  JsonResult<void> begin_object(std::string_view expected);
  // The next key (escapes decoded; the view lives until the next read), or
  // nullopt once the closing '}' has been read.
  JsonResult<std::optional<std::string_view>> next_key();
  JsonResult<void> begin_array(std::string_view expected);
  // True when another element follows; false once the closing ']' has been read.
  JsonResult<bool> next_element();

  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // As read_string, with null read as nullopt.
  JsonResult<std::optional<std::string>> read_opt_string(std::string_view expected = "a string");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // Integers 0..2^32-1; other integers fail with "invalid value: ..., expected u32".
  JsonResult<uint32_t> read_u32();
  // Any number, narrowed to 32-bit precision.
  JsonResult<float> read_f32();
  // A number as values hold it: an integer that fits 64 bits (signed when negative), else a double.
  struct Number {
    enum Type : uint8_t { Unsigned, Signed, Float } type;
    uint64_t u;
    int64_t i;
    double f;
  };
  JsonResult<Number> read_number(std::string_view expected = "a number");
  // As read_string, without the copy: the view lives until the next read.
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  // Consumes a null literal when one comes next; true when it did.
  JsonResult<bool> read_null();
  // Any value, as a JSON value (a key given twice keeps the last value).
  JsonResult<nlohmann::json> read_value();
  JsonResult<void> skip_value();
  // Only whitespace may remain: otherwise "trailing characters".
  JsonResult<void> finish();

  // An error positioned after the last character read.
  JsonError error(std::string message) const;
  // An error positioned at the next character.
  JsonError peek_error(std::string message);
  // "invalid type: <the next value>, expected <expected>"; scalars are consumed
  // to describe them. Syntax errors in that value are reported instead.
  JsonError invalid_type(std::string_view expected);

  // A position a caller can return to, e.g. to read a value once a tag that
  // comes later in the same object is known.
  struct Mark {
    size_t pos;
    uint32_t depth;
  };
  Mark mark() const noexcept { return Mark{pos_, depth_}; }
  void reset(Mark m) noexcept {
    pos_ = m.pos;
    depth_ = m.depth;
    fresh_ = false;
  }

 private:
  void skip_ws() noexcept;
  JsonResult<void> enter();
  // Reads a string whose opening quote was consumed; the view points into the
  // text when there are no escapes, else into scratch_.
  JsonResult<std::string_view> string_body();
  JsonResult<void> literal(std::string_view rest);
  JsonResult<Number> number();
  JsonResult<void> read_value_into(nlohmann::json& out);

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  bool fresh_ = false;  // just entered a container: no separator before its first item
  std::string scratch_;
};

// One JSON value from a whole text; surrounding whitespace allowed.
JsonResult<nlohmann::json> json_parse(std::string_view text);

// The text the wrong-type errors use for a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

}  // namespace corvane::core
