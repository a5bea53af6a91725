/*
 * Turns numbers, strings and whole nlohmann values into compact JSON text appended to a caller's
 * string. The append functions hold the formatting rules; json_dump_to walks a value with its own
 * stack and hands the leaves to write_scalar, and JsonWriter calls the same functions, so both
 * routes give the same text. JsonWriter places commas with two flags for all nesting levels:
 * opening a container marks the next entry as first, and closing one marks an entry as written,
 * which is what its parent needs to know.
 */
#include "core/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace corvane::core {

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form
  // ("d.ddde±XX"); they are then laid out in the plain/exponent style below.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  // The sign is taken off first and never reaches the digits, so the layout below handles
  // magnitudes only; negative zero still comes out as -0.0.
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    // from_chars accepts a minus sign but not a plus, so the plus in e+02 is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  while (n > 1 && digits[n - 1] == '0') --n;  // "0e+00" and the like
  // value = digits * 10^k, with 10^(kk-1) <= value < 10^kk
  const int k = exp - (n - 1);
  // 123.25 gives digits 12325 and exp 2, so n is 5, k is -2 and kk is 3: three digits go before
  // the point and two after. 1e-5 gives kk -4, hence four zeros after "0." and then the 1; 1e16
  // gives kk 17 and takes the exponent form.
  const int kk = n + k;
  if (digits[0] == '0') {  // zero
    out += "0.0";
  } else if (k >= 0 && kk <= 16) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_json_f64(double v) {
  std::string out;
  append_json_f64(out, v);
  return out;
}

void append_json_u64(std::string& out, uint64_t v) {
  // The longest value has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1: copy as is; 0: needs work (escape, or non-ASCII to check).
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Plain bytes are copied a run at a time; the rest of the loop body deals with the one byte or
    // sequence that stopped the run.
    size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Only one byte is consumed, so a valid character right after a bad byte is still kept.
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

void write_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get_ref<const bool&>() ? "true" : "false"; break;
    case T::number_integer: append_json_i64(out, v.get_ref<const int64_t&>()); break;
    case T::number_unsigned: append_json_u64(out, v.get_ref<const uint64_t&>()); break;
    case T::number_float: append_json_f64(out, v.get_ref<const double&>()); break;
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case T::binary: {
      // Not produced by the system's readers; written as nlohmann writes it: an
      // object with the bytes as numbers, so nothing is lost.
      nlohmann::json shim = {{"bytes", std::vector<uint8_t>(v.get_binary())}, {"subtype", nullptr}};
      if (v.get_binary().has_subtype()) shim["subtype"] = v.get_binary().subtype();
      // Goes back through json_dump_to once only, as the shim holds just an array of numbers and a
      // number or null.
      json_dump_to(out, shim);
      break;
    }
    default: break;
  }
}

}  // namespace

void json_dump_to(std::string& out, const nlohmann::json& root) {
  if (!root.is_structured()) {
    write_scalar(out, root);
    return;
  }
  // Iterative, so a deeply nested value cannot exhaust the stack of a worker.
  struct Frame {
    nlohmann::json::const_iterator it;
    nlohmann::json::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;
  auto push = [&](const nlohmann::json& v) {
    out.push_back(v.is_object() ? '{' : '[');
    stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object(), true});
  };
  push(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      out.push_back(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.object) {
      append_json_string(out, f.it.key());
      out.push_back(':');
    }
    const nlohmann::json& child = *f.it;
    // The step happens before push, which may move the frames; child refers into the document, so
    // it stays valid.
    ++f.it;
    if (child.is_structured()) {
      push(child);  // invalidates f
    } else {
      write_scalar(out, child);
    }
  }
}

std::string json_dump(const nlohmann::json& v) {
  std::string out;
  json_dump_to(out, v);
  return out;
}

void JsonWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  append_json_string(out_, k);
  out_.push_back(':');
  // Tells the next separate() that the coming value belongs to this key, so no comma is put
  // between them.
  after_key_ = true;
  first_ = false;
}

void JsonWriter::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  first_ = false;
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  first_ = false;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  first_ = false;
}

void JsonWriter::u64(uint64_t v) {
  separate();
  append_json_u64(out_, v);
  first_ = false;
}

void JsonWriter::i64(int64_t v) {
  separate();
  append_json_i64(out_, v);
  first_ = false;
}

void JsonWriter::f64(double v) {
  separate();
  append_json_f64(out_, v);
  first_ = false;
}

void JsonWriter::value(const nlohmann::json& v) {
  separate();
  json_dump_to(out_, v);
  first_ = false;
}

}  // namespace corvane::core
