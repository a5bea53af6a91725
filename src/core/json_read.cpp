/*
 * Pulls JSON values out of a text one at a time, checking syntax as it goes, and builds nlohmann
 * trees from the same steps. Typed reads start with peek, which skips whitespace and classifies
 * the value by its first byte; literal, number or string_body then consumes the token and moves
 * pos_. Containers go through enter, then repeated next_key or next_element calls until the
 * closing bracket, with the caller consuming one value between calls. A failed read does not
 * rewind pos_, which is where the line and column of its error come from.
 */
#include "core/json_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/parsed_json.hpp"
#include "core/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line and column as the readers count them: the column is the number of bytes
// on the line up to and including the character at p - 1.
JsonError positioned(std::string_view text, size_t p, std::string message) {
  // peek_error passes pos_ + 1, which is one past the size when reading stopped at the end of the
  // text.
  if (p > text.size()) p = text.size();
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, static_cast<uint32_t>(p - line_start)};
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_json_string(out, s);
  return out;
}

}  // namespace

// Uses the same words for a value in a tree as invalid_type does for one in a text. Change both
// together, or the same mistake will read differently depending on its source.
std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", format_json_f64(v.get<double>()));
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
  }
  return "value";
}

void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

JsonError JsonReader::error(std::string message) const { return positioned(text_, pos_, std::move(message)); }

JsonError JsonReader::peek_error(std::string message) {
  return positioned(text_, pos_ + 1, std::move(message));
}

// Looks at one byte alone, so the Kind says what to parse and doesn't prove it is there: "nope" is
// Null until literal rejects it. Whitespace is consumed but the value is not, so peeking again
// gives the same answer.
JsonReader::Kind JsonReader::peek() noexcept {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': return Kind::Number;
    default: return (text_[pos_] >= '0' && text_[pos_] <= '9') ? Kind::Number : Kind::Invalid;
  }
}

JsonResult<void> JsonReader::enter() {
  // depth_ counts the containers already open, so with 127 open the next one would be number 128
  // and is refused. This also bounds the recursion of read_value_into and skip_value, which would
  // otherwise follow the input's nesting down the stack.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  // One flag is enough for all levels: a nested container is entered as the value of an item, and
  // its own next_key or next_element clears the flag before control returns to the outer one.
  fresh_ = true;
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  if (peek() != Kind::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  if (peek() != Kind::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

// Expects pos_ just after '{' or just after the previous value, and leaves it after the ':', so
// the caller must read or skip a value before calling again. For {"a":1} the first call returns a,
// and the second sees '}' and returns nullopt.
JsonResult<std::optional<std::string_view>> JsonReader::next_key() {
  skip_ws();
  const bool first = fresh_;
  fresh_ = false;
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string_view>{};
  }
  // A comma is read together with the item after it. Before the first item it isn't skipped, so
  // "{,"  fails below with "key must be a string".
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto key = string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string_view>{*key};
}

// Handles the separators and the closing bracket but leaves pos_ at the element, which may still
// turn out malformed: "[,1]" gives true here, and the value read that follows fails with "expected
// value".
JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  const bool first = fresh_;
  fresh_ = false;
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return true;
}

// Scans ahead with i and leaves pos_ alone until the outcome is known. A string without escapes
// costs no copy; the first backslash switches to decoding, which overwrites scratch_ and with it
// whatever an earlier view into it showed.
JsonResult<std::string_view> JsonReader::string_body() {
  const size_t start = pos_;
  const size_t n = text_.size();
  // Fast path: no escapes.
  size_t i = start;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(text_, i);
      if (len == 0) {
        // Stepping past the offending byte before calling error makes the reported column point at
        // that byte.
        pos_ = i + 1;
        return std::unexpected(error("invalid unicode code point"));
      }
      i += len;
    } else {
      ++i;
    }
  }
  if (i >= n) {
    pos_ = n;
    return std::unexpected(error("EOF while parsing a string"));
  }
  if (text_[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  if (static_cast<unsigned char>(text_[i]) < 0x20) {
    pos_ = i + 1;
    return std::unexpected(error(std::string(kControlChar)));
  }
  // Slow path: decode escapes into scratch_.
  scratch_.assign(text_.data() + start, i - start);
  pos_ = i;
  while (true) {
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error(std::string(kControlChar)));
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      scratch_.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits, shifting in four bits for each: 00e9 gives 0xE9. pos_
        // moves before the check so that a bad digit is counted in the error's column.
        auto hex4 = [&]() -> JsonResult<char32_t> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp.error()));
        char32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
          if (text_[pos_] != '\\') return std::unexpected(peek_error("lone leading surrogate in hex escape"));
          ++pos_;
          if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
          if (text_[pos_] != 'u') return std::unexpected(peek_error("unexpected end of hex escape"));
          ++pos_;
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        utf8_append(scratch_, code);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// Checks only the letters of the word and not what comes after, so "nullx" passes here and the x
// is caught by the next separator check or by finish.
JsonResult<void> JsonReader::literal(std::string_view rest) {
  ++pos_;  // first letter, already checked
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Walks the JSON number grammar by hand first, since from_chars is looser and would take a form
// such as "01". Only the checked span from start to i is then converted. pos_ must be at a '-' or
// a digit, as it is after peek returned Kind::Number.
JsonResult<JsonReader::Number> JsonReader::number() {
  const size_t start = pos_;
  const size_t n = text_.size();
  const auto digit = [&](size_t k) { return k < n && text_[k] >= '0' && text_[k] <= '9'; };
  size_t i = pos_;
  const bool negative = text_[i] == '-';
  if (negative) {
    ++i;
    if (i >= n) {
      pos_ = n;
      return std::unexpected(error("EOF while parsing a value"));
    }
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(peek_error("invalid number"));
    }
  }
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
  if (text_[i] == '0') {
    ++i;
    if (digit(i)) {
      pos_ = i;
      return std::unexpected(peek_error("invalid number"));
    }
  } else {
    while (digit(i)) ++i;
  }
  bool is_float = false;
  if (i < n && text_[i] == '.') {
    ++i;
    is_float = true;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(i >= n ? error("EOF while parsing a value") : peek_error("invalid number"));
    }
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    is_float = true;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(i >= n ? error("EOF while parsing a value") : peek_error("invalid number"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;
  const char* first = text_.data() + start;
  const char* last = text_.data() + i;
  Number out{};
  // An integer that doesn't fit leaves this block without returning and is converted again as a
  // double: 18446744073709551615 stays Unsigned, while 18446744073709551616 becomes Float. The
  // minus sign alone picks Signed, so a positive number is never held in that form.
  if (!is_float) {
    if (negative) {
      auto r = std::from_chars(first, last, out.i);
      if (r.ec == std::errc()) {
        out.type = Number::Signed;
        return out;
      }
    } else {
      auto r = std::from_chars(first, last, out.u);
      if (r.ec == std::errc()) {
        out.type = Number::Unsigned;
        return out;
      }
    }
    // Integers beyond 64 bits are read as floating point.
  }
  out.type = Number::Float;
  auto r = std::from_chars(first, last, out.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error. Tell them apart by the
    // decimal exponent of the first significant digit.
    long long e10 = 0;
    const char* p = first + (negative ? 1 : 0);
    const char* mant_end = p;
    while (mant_end < last && *mant_end != 'e' && *mant_end != 'E') ++mant_end;
    // Counts the digits before the point from the first non-zero one, or, if there are none, the
    // zeros directly after the point: 120.5 gives int_digits 3, 0.0012 gives lead_frac_zeros 2.
    long long int_digits = 0;
    bool seen_nonzero = false;
    long long lead_frac_zeros = 0;
    bool in_frac = false;
    for (const char* q = p; q < mant_end; ++q) {
      if (*q == '.') {
        in_frac = true;
        continue;
      }
      if (!in_frac) {
        if (seen_nonzero || *q != '0') {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (*q == '0') {
          ++lead_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
    if (mant_end < last) {
      const char* ep = mant_end + 1;
      bool eneg = false;
      if (*ep == '+' || *ep == '-') eneg = *ep++ == '-';
      // The cap keeps a very long exponent from overflowing e10; an exponent of a billion is
      // already far outside the range of a double.
      for (; ep < last; ++ep) e10 = std::min<long long>(e10 * 10 + (*ep - '0'), 1'000'000'000LL);
      if (eneg) e10 = -e10;
    }
    // A negative sum means a number too close to zero. 1e-400 gives 1 - 400 = -399 and reads as
    // zero, -1e-400 as -0.0; 1e400 gives 401 and fails; 0.001e-400 gives -2 - 400 = -402. Since
    // from_chars has already reported the number as out of range, the sum need only show the
    // direction and not the exact limit.
    const long long magnitude = (int_digits > 0 ? int_digits : -lead_frac_zeros) + e10;
    if (magnitude < 0) {
      out.f = negative ? -0.0 : 0.0;
      return out;
    }
    return std::unexpected(error("number out of range"));
  }
  return out;
}

// For callers that found another kind than they wanted. Scalars are parsed in full, which gives
// their text for the message and lets a syntax error in them win: for "tru" the result is the
// end-of-text error and not a wrong type. Arrays and objects are named without being entered, so
// pos_ stays at the bracket.
JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::End: return error("EOF while parsing a value");
    case Kind::Invalid: return peek_error("expected value");
    case Kind::Null: {
      if (auto r = literal("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    }
    case Kind::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto r = literal(t ? "rue" : "alse"); !r) return std::move(r.error());
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto num = number();
      if (!num) return std::move(num.error());
      if (num->type == Number::Unsigned) {
        found = fmt::format("integer `{}`", num->u);
      } else if (num->type == Number::Signed) {
        found = fmt::format("integer `{}`", num->i);
      } else {
        found = fmt::format("floating point `{}`", format_json_f64(num->f));
      }
      break;
    }
    case Kind::String: {
      ++pos_;
      auto s = string_body();
      if (!s) return std::move(s.error());
      found = describe_string(*s);
      break;
    }
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  if (peek() != Kind::String) return std::unexpected(invalid_type(expected));
  ++pos_;
  auto s = string_body();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

JsonResult<std::string_view> JsonReader::read_string_view(std::string_view expected) {
  if (peek() != Kind::String) return std::unexpected(invalid_type(expected));
  ++pos_;
  return string_body();
}

JsonResult<JsonReader::Number> JsonReader::read_number(std::string_view expected) {
  if (peek() != Kind::Number) return std::unexpected(invalid_type(expected));
  return number();
}

JsonResult<std::optional<std::string>> JsonReader::read_opt_string(std::string_view expected) {
  auto null = read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<std::string>{};
  auto s = read_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

JsonResult<bool> JsonReader::read_null() {
  if (peek() != Kind::Null) return false;
  if (auto r = literal("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (peek() != Kind::Bool) return std::unexpected(invalid_type(expected));
  const bool t = text_[pos_] == 't';
  if (auto r = literal(t ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
  return t;
}

JsonResult<uint32_t> JsonReader::read_u32() {
  if (peek() != Kind::Number) return std::unexpected(invalid_type("u32"));
  auto num = number();
  if (!num) return std::unexpected(std::move(num.error()));
  // Signed needs no range check, as number uses it only after a minus sign. 5 passes, 4294967296
  // is an invalid value, and 5.0 or an integer beyond 64 bits arrives as Float and is a wrong
  // type.
  switch (num->type) {
    case Number::Unsigned:
      if (num->u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(num->u);
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected u32", num->u)));
    case Number::Signed:
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected u32", num->i)));
    case Number::Float: break;
  }
  return std::unexpected(
      error(fmt::format("invalid type: floating point `{}`, expected u32", format_json_f64(num->f))));
}

JsonResult<float> JsonReader::read_f32() {
  if (peek() != Kind::Number) return std::unexpected(invalid_type("f32"));
  auto num = number();
  if (!num) return std::unexpected(std::move(num.error()));
  switch (num->type) {
    // Integers go straight from 64 bits to float; passing through double would round them twice.
    case Number::Unsigned: return static_cast<float>(num->u);
    case Number::Signed: return static_cast<float>(num->i);
    case Number::Float: break;
  }
  return static_cast<float>(num->f);
}

// Fills out in place, so children are built directly inside their parent. On failure out is left
// partly filled, and read_value returns the error instead of it.
JsonResult<void> JsonReader::read_value_into(nlohmann::json& out) {
  switch (peek()) {
    case Kind::End: return std::unexpected(error("EOF while parsing a value"));
    case Kind::Invalid: return std::unexpected(peek_error("expected value"));
    case Kind::Null: {
      if (auto r = literal("ull"); !r) return r;
      out = nullptr;
      return {};
    }
    case Kind::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto r = literal(t ? "rue" : "alse"); !r) return r;
      out = t;
      return {};
    }
    case Kind::Number: {
      auto num = number();
      if (!num) return std::unexpected(std::move(num.error()));
      if (num->type == Number::Unsigned) {
        out = num->u;
      } else if (num->type == Number::Signed) {
        out = num->i;
      } else {
        out = num->f;
      }
      return {};
    }
    case Kind::String: {
      ++pos_;
      auto s = string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      out = std::string(*s);
      return {};
    }
    case Kind::Array: {
      if (auto r = enter(); !r) return r;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        // emplace_back adds a null element, which the recursion then overwrites. The reference
        // stays valid because arr doesn't grow again until the nested read returns.
        if (auto r = read_value_into(arr.emplace_back()); !r) return r;
      }
    }
    case Kind::Object: {
      if (auto r = enter(); !r) return r;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      while (true) {
        // The key is copied into the map before its value is read, since a string in that value
        // may overwrite scratch_, where the view can point.
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        // Last value wins for a repeated key.
        if (auto r = read_value_into(obj[std::string(**key)]); !r) return r;
      }
    }
  }
  return {};
}

JsonResult<nlohmann::json> JsonReader::read_value() {
  // Declared outside the try so that the handler can still reach the partly built tree.
  nlohmann::json out;
  try {
    if (auto r = read_value_into(out); !r) return std::unexpected(std::move(r.error()));
  } catch (const std::bad_alloc&) {
    // The library's destructor would allocate while this unwinds and end the process.
    release_json(out);
    throw;
  }
  return out;
}

// Takes the same path as read_value_into but stores nothing. The skipped value must still be well
// formed and within the depth limit: 1e400 or a bad escape under a key nobody wants fails the
// read.
JsonResult<void> JsonReader::skip_value() {
  switch (peek()) {
    case Kind::End: return std::unexpected(error("EOF while parsing a value"));
    case Kind::Invalid: return std::unexpected(peek_error("expected value"));
    case Kind::Null: return literal("ull");
    case Kind::Bool: return literal(text_[pos_] == 't' ? "rue" : "alse");
    case Kind::Number: {
      auto num = number();
      if (!num) return std::unexpected(std::move(num.error()));
      return {};
    }
    case Kind::String: {
      ++pos_;
      auto s = string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case Kind::Array: {
      if (auto r = enter(); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Kind::Object: {
      if (auto r = enter(); !r) return r;
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

JsonResult<nlohmann::json> json_parse(std::string_view text) {
  JsonReader rd(text);
  auto v = rd.read_value();
  if (!v) return v;
  // Without this, a text such as "1 2" would give 1 and the rest would go unnoticed.
  if (auto r = rd.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

}  // namespace corvane::core
