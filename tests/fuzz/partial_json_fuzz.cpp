// Fuzzes partial JSON repair, the XML readers and the ReAct reader.
//
// With the first byte even, the rest drives a generator that writes a JSON document (nesting,
// escapes, \u pairs, non-ASCII, numbers in every form, varied white space, no repeated keys).
// Every prefix of it must read as nothing or as a value consistent with the whole document:
// scalars equal, object keys a subset with consistent values, arrays a prefix, a string that differs
// a prefix of the final string. The whole document must come back from repair_partial_json as it
// was, but for trailing white space. With the first byte odd, the rest goes as it is to the repair,
// the XML readers and the ReAct reader: nothing may crash, and from UTF-8 input they must return
// UTF-8.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "parsers/partial_json.hpp"
#include "parsers/react.hpp"
#include "parsers/xml.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = core::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Generator {
 public:
  explicit Generator(Bytes& in) : in_(in) {}

  std::string document() {
    std::string out;
    if (in_.next() % 4 == 0) out += "Sure, here it is:\n";
    blank(out);
    if (in_.next() % 2) object(out, 0);
    else array(out, 0);
    blank(out);
    return out;
  }

 private:
  static constexpr int kMaxDepth = 6;
  static constexpr std::size_t kMaxSize = 1500;

  void blank(std::string& out) {
    static constexpr char kBlanks[] = {' ', '\t', '\n', '\r'};
    uint8_t b = in_.next();
    for (int i = 0; i < b % 3; ++i) out += kBlanks[in_.next() % 4];
  }

  void value(std::string& out, int depth) {
    uint8_t kind = in_.next() % 10;
    if (depth >= kMaxDepth || out.size() > kMaxSize) kind = 3 + kind % 7;
    switch (kind) {
      case 0: case 1: object(out, depth + 1); break;
      case 2: array(out, depth + 1); break;
      case 3: case 4: case 5: string(out); break;
      case 6: case 7: number(out); break;
      case 8: out += (in_.next() % 2) ? "true" : "false"; break;
      default: out += "null"; break;
    }
  }

  void object(std::string& out, int depth) {
    out += '{';
    std::set<std::string> keys;
    int n = in_.done() ? 0 : in_.next() % 5;
    for (int i = 0; i < n && out.size() < kMaxSize; ++i) {
      if (i > 0) out += ',';
      blank(out);
      std::string key = "k" + std::to_string(keys.size());
      // Keys with escapes, unique by what they decode to (the counter makes them so).
      if (in_.next() % 3 == 0) key += "\\n\\u00e9";
      keys.insert(key);
      out += '"' + key + '"';
      blank(out);
      out += ':';
      blank(out);
      value(out, depth);
      blank(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    int n = in_.done() ? 0 : in_.next() % 5;
    for (int i = 0; i < n && out.size() < kMaxSize; ++i) {
      if (i > 0) out += ',';
      blank(out);
      value(out, depth);
      blank(out);
    }
    out += ']';
  }

  void string(std::string& out) {
    out += '"';
    int n = in_.next() % 8;
    for (int i = 0; i < n; ++i) {
      switch (in_.next() % 12) {
        case 0: out += "\\\""; break;
        case 1: out += "\\\\"; break;
        case 2: out += "\\/\\b\\f"; break;
        case 3: out += "\\n\\r\\t"; break;
        case 4: out += "\\u0041\\u00E9\\u4e2D"; break;
        case 5: out += "\\ud83d\\ude00"; break;          // a surrogate pair
        case 6: out += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; break;  // é € 😀 as UTF-8
        case 7: out += "{[]}:,"; break;                  // structure inside a string
        default: out += static_cast<char>('a' + in_.next() % 26); break;
      }
    }
    out += '"';
  }

  void number(std::string& out) {
    uint8_t form = in_.next();
    if (form & 1) out += '-';
    if (form & 2) out += '0';
    else out += std::to_string(1 + in_.next() % 200);
    if (form & 4) out += "." + std::to_string(in_.next() % 100);
    if (form & 8) {
      out += (form & 16) ? 'E' : 'e';
      if (form & 32) out += (form & 64) ? '+' : '-';
      out += std::to_string(in_.next() % 30);
    }
  }

  Bytes& in_;
};

// A value read from a prefix against the value of the whole document.
bool consistent(const json& part, const json& whole) {
  if (part.is_string()) return whole.is_string() && whole.get_ref<const std::string&>().starts_with(part.get_ref<const std::string&>());
  if (part.is_array()) {
    if (!whole.is_array() || part.size() > whole.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i + 1 < part.size() ? part[i] != whole[i] : !consistent(part[i], whole[i])) return false;
    }
    return true;
  }
  if (part.is_object()) {
    if (!whole.is_object()) return false;
    for (const auto& [key, value] : part.items()) {
      auto it = whole.find(key);
      if (it == whole.end() || !consistent(value, *it)) return false;
    }
    return true;
  }
  return part == whole;
}

void generated(Bytes& in) {
  const std::string doc = Generator(in).document();
  const std::string_view from_root = std::string_view(doc).substr(doc.find_first_of("{["));
  auto whole = core::json_parse(from_root);
  check(whole.has_value());
  auto repaired = parsers::repair_partial_json(doc);
  std::string_view trimmed = from_root;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                              trimmed.back() == '\r'))
    trimmed.remove_suffix(1);
  check(repaired.has_value() && *repaired == trimmed);
  auto parsed = parsers::parse_partial_json(doc);
  check(parsed.has_value() && *parsed == *whole);
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    auto part = parsers::parse_partial_json(std::string_view(doc).substr(0, n));
    if (part) check(consistent(*part, *whole));
  }
}

void raw(std::string_view text) {
  (void)parsers::repair_partial_json(text);
  (void)parsers::parse_partial_json(text);
  const bool utf8 = valid_utf8(text);
  for (const auto& [tag, content] : parsers::parse_xml_tags(text, {"a", "B", "answer"})) check(!utf8 || valid_utf8(content));
  const json tree = parsers::parse_nested_xml(text);
  if (utf8) (void)tree.dump();  // throws on a string that is not UTF-8
  check(valid_utf8(parsers::decode_xml_entities(text)) || !utf8);
  auto step = parsers::parse_react_step(text);
  if (!utf8) return;
  if (!step) {
    check(valid_utf8(step.error().to_string()));
  } else if (const auto* a = std::get_if<parsers::ReactAction>(&*step)) {
    check(!a->tool.empty() && valid_utf8(a->tool) && (!a->thought || valid_utf8(*a->thought)));
    (void)a->input.dump();
  } else {
    const auto& f = std::get<parsers::ReactFinal>(*step);
    check(valid_utf8(f.answer) && (!f.thought || valid_utf8(*f.thought)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Bytes in(data + 1, size - 1);
    generated(in);
  } else {
    raw(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
