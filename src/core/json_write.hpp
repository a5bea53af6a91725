// The one JSON writer of the system: number and string forms, a streaming writer,
// and `json_dump` for whole values. Every JSON text the system writes goes
// through here so numbers and escapes look the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core {

// Shortest text that reads back to the same double: "1.0", "0.5", "123.25",
// "1e20", "1e-7", "1.5e300"; plain decimals for 1e-5 <= |v| < 1e16. NaN and
// infinities have no JSON form and are written as null.
void append_json_f64(std::string& out, double v);
std::string format_json_f64(double v);
// f32 values are widened first: 0.7f is written 0.699999988079071.
inline void append_json_f32(std::string& out, float v) { append_json_f64(out, static_cast<double>(v)); }
void append_json_u64(std::string& out, uint64_t v);
void append_json_i64(std::string& out, int64_t v);

// A quoted JSON string: `"` and `\` escaped, \b \t \n \f \r, other controls as
// \u00xx (lower-case hex), everything else as UTF-8 unchanged. Bytes that are not
// well-formed UTF-8 are written as U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// Compact text of a value: no spaces, object keys in their (sorted) order.
std::string json_dump(const nlohmann::json& v);
void json_dump_to(std::string& out, const nlohmann::json& v);

// Streaming writer appending compact JSON to a string; commas are placed for the
// caller. Calls must form a well-nested value (keys only directly inside objects).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v) { f64(static_cast<double>(v)); }
  void value(const nlohmann::json& v);

  std::string& out() noexcept { return out_; }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_.push_back(',');
    }
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    first_ = true;
  }
  void close(char c) {
    out_.push_back(c);
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace corvane::core
