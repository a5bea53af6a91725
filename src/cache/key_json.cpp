/*
 * Writes messages, options and JSON values as one exact text each, for use in cache keys. The
 * message and options writers walk their records and pass each leaf to the string, number or JSON
 * writers, which all append to the caller's buffer and never clear it. Absent message fields are
 * left out, while absent options are written as null; both habits are part of the text and so of
 * the keys.
 */
#include "cache/key_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::cache {
namespace {

// Shortest round-trip digits of `v` (finite, non-zero or zero) laid out as the key texts want:
// `lo`..`hi` is the range of decimal exponents written without an exponent.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
  // This must come before the digits are split: the text of an infinity or NaN has no exponent
  // part to find.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The sign is written first and the rest works on the magnitude, so negative zero comes out as
  // "-0.0".
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // The overload for F picks the shortest digits for that type, so a 32-bit 0.7 gives "7e-01" and
  // not the longer digits of its 64-bit widening. The buffer is far larger than the longest such
  // text, so ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // "d[.ddd]e[+-]XX": split into the digit string and the exponent.
  std::string_view sci(buf, std::size_t(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // With a single digit there is no point and 'e' is at index 1; otherwise the digits after the
  // point start at index 2.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  // The exponent text carries a sign and a padding zero, such as "+02"; atoi accepts both and
  // gives 2.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = int(digits.size());
  if (exp >= lo && exp <= hi) {
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
    if (exp < 0) {
      out += "0.";
      out.append(std::size_t(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      // The digits end at or before the units place: 1500 has digits "15" and exponent 3, so two
      // zeros are added, giving "1500.0".
      out += digits;
      out.append(std::size_t(exp + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits go
      // before it.
      out.append(digits, 0, std::size_t(exp + 1));
      out.push_back('.');
      out.append(digits, std::size_t(exp + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // Printing the exponent as an integer drops the padding: a 32-bit 1.5e-07 becomes "1.5e-7", and
  // 1e20 becomes "1e+20".
  out += std::to_string(std::abs(exp));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_part(std::string& out, const core::ContentPart& part) {
  if (const auto* text = std::get_if<core::TextPart>(&part)) {
    out += R"({"type":"text","text":)";
    append_key_string(out, text->text);
    out.push_back('}');
    return;
  }
  const auto& image = std::get<core::ImagePart>(part);
  out += R"({"type":"image","source":)";
  if (const auto* url = std::get_if<core::ImageUrl>(&image.source)) {
    out += R"({"kind":"url","url":)";
    append_key_string(out, url->url);
  } else {
    const auto& b64 = std::get<core::ImageBase64>(image.source);
    out += R"({"kind":"base64","media_type":)";
    append_key_string(out, b64.media_type);
    out += R"(,"data":)";
    append_key_string(out, b64.data);
  }
  // Closes the source object and then the part, for both kinds of source.
  out += "}}";
}

// Role and content are always written, the other fields only when set. A new field should follow
// the second pattern: written unconditionally, it would change the key of every request that has a
// message.
void append_message(std::string& out, const core::Message& m) {
  out += R"({"role":)";
  append_key_string(out, core::role_text(m.role));
  out += R"(,"content":[)";
  for (std::size_t i = 0; i < m.content.size(); ++i) {
    if (i) out.push_back(',');
    append_part(out, m.content[i]);
  }
  out.push_back(']');
  if (!m.tool_calls.empty()) {
    out += R"(,"tool_calls":[)";
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
      const auto& call = m.tool_calls[i];
      if (i) out.push_back(',');
      out += R"({"id":)";
      append_key_string(out, call.id);
      out += R"(,"name":)";
      append_key_string(out, call.name);
      out += R"(,"arguments":)";
      append_key_json_value(out, *call.arguments);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (m.tool_call_id) {
    out += R"(,"tool_call_id":)";
    append_key_string(out, *m.tool_call_id);
  }
  if (m.name) {
    out += R"(,"name":)";
    append_key_string(out, *m.name);
  }
  if (m.cache) out += R"(,"cache":true)";
  out.push_back('}');
}

// Writes null for an absent value, so the key name before it is never left without a value.
template <class T, class F>
void append_opt(std::string& out, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    out += "null";
  }
}

}  // namespace

// The bounds decide the text at the edges: as a 32-bit value 1e12 is "1000000000000.0" and 1e13 is
// "1e+13". Moving a bound changes the keys of the values between the old and the new one.
void append_key_f32(std::string& out, float v) { append_float(out, v, -6, 12); }
void append_key_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

// Copies unescaped bytes in runs. For a"b, the quote at index 1 flushes "a", writes the escape and
// sets run to 2; the final append adds "b".
void append_key_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed the bytes of non-ASCII text would be negative, pass
    // for control characters and be escaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Recurses through arrays and objects. The stored number type shapes the text: integer 1 is "1"
// but float 1.0 is "1.0", so the two give different keys.
void append_key_json_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_i64(out, v.get<int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would not survive
    // that conversion.
    case T::number_unsigned:
      append_u64(out, v.get<uint64_t>());
      return;
    case T::number_float:
      append_key_f64(out, v.get<double>());
      return;
    case T::string:
      append_key_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        append_key_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map order: sorted bytes
        if (!first) out.push_back(',');
        first = false;
        append_key_string(out, it.key());
        out.push_back(':');
        append_key_json_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case T::binary: {
      // Never produced by a JSON reader; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        append_u64(out, byte);
      }
      out.push_back(']');
      return;
    }
  }
}

void append_messages_text(std::string& out, const std::vector<core::Message>& messages) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    append_message(out, messages[i]);
  }
  out.push_back(']');
}

void append_options_text(std::string& out, const core::ChatOptions& o) {
  out += R"({"temperature":)";
  // Passed on as a float; widened to double, 0.7 would be written as 0.699999988079071.
  append_opt(out, o.temperature, [&](float v) { append_key_f32(out, v); });
  out += R"(,"top_p":)";
  append_opt(out, o.top_p, [&](float v) { append_key_f32(out, v); });
  out += R"(,"max_tokens":)";
  append_opt(out, o.max_tokens, [&](uint32_t v) { append_u64(out, v); });
  out += R"(,"stop":)";
  // An empty list is written as "[]" and an absent one as null, so the two have different keys.
  append_opt(out, o.stop, [&](const std::vector<std::string>& stop) {
    out.push_back('[');
    for (std::size_t i = 0; i < stop.size(); ++i) {
      if (i) out.push_back(',');
      append_key_string(out, stop[i]);
    }
    out.push_back(']');
  });
  out += R"(,"seed":)";
  append_opt(out, o.seed, [&](uint64_t v) { append_u64(out, v); });
  // Tools are written in the order given, so the same tools in another order make another key.
  out += R"(,"tools":[)";
  for (std::size_t i = 0; i < o.tools.size(); ++i) {
    const auto& tool = o.tools[i];
    if (i) out.push_back(',');
    out += R"({"name":)";
    append_key_string(out, tool.name);
    out += R"(,"description":)";
    append_key_string(out, tool.description);
    out += R"(,"parameters":)";
    append_key_json_value(out, *tool.parameters);
    out.push_back('}');
  }
  out += R"(],"response_format":)";
  append_opt(out, o.response_format, [&](const core::JsonValue& v) { append_key_json_value(out, *v); });
  out += R"(,"tool_choice":)";
  append_opt(out, o.tool_choice, [&](const core::JsonValue& v) { append_key_json_value(out, *v); });
  out.push_back('}');
}

}  // namespace corvane::cache
