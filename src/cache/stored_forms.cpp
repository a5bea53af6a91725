/*
 * Turns chat responses and embedding vectors into bytes and back. Encoding a response takes two
 * passes: the size functions add up its length, then Writer appends the fields to a string
 * reserved to that length. Decoding passes one Reader through read_response, read_part and
 * json_value; its position moves forward over the input, and a bad value throws Fault, which
 * decode_cached_response turns into an error text. Nothing in the bytes names the fields, so the
 * sizing, writing and reading code must keep the same order and change together. Vectors bypass
 * Writer and Reader and are converted four bytes at a time.
 */
#include "cache/stored_forms.hpp"

#include <bit>
#include <cstring>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace corvane::cache {
namespace {

using json = nlohmann::json;

// The position of an enumerator is the byte that gets stored, so inserting or reordering one would
// change the meaning of values already written. A new tag also needs a case in json_size and in
// both json_value methods.
enum Tag : uint8_t { kNull, kFalse, kTrue, kI64, kU64, kF64, kString, kArray, kObject };

// A budget in bytes, divided by the element size where it is used: if a json takes 16 bytes, an
// array reserves room for at most 65536 of them, however large the stored count.
constexpr std::size_t kReserveBytes = std::size_t(1) << 20;

// ------------------------------------------------------------------------------------ sizes

std::size_t str_size(std::string_view s) { return 8 + s.size(); }

// Mirrors Writer::json_value case by case. A number is a tag and 8 bytes, and a container starts
// with a tag and a u64 count, hence the 9 in both. The object {"a":1} comes to 9 + (8 + 1) + 9 =
// 27. A mismatch with the writer would cost a reallocation or spare memory, but would not alter
// the bytes.
std::size_t json_size(const json& v) {
  using T = json::value_t;
  switch (v.type()) {
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return 9;
    case T::string:
      return 1 + str_size(v.get_ref<const std::string&>());
    case T::array: {
      std::size_t n = 9;
      for (const auto& item : v) n += json_size(item);
      return n;
    }
    case T::object: {
      std::size_t n = 9;
      for (auto it = v.begin(); it != v.end(); ++it) n += str_size(it.key()) + json_size(it.value());
      return n;
    }
    // Each byte is written as a tagged u64 of its own, so 2 binary bytes take 9 + 18 = 27.
    case T::binary:
      return 9 + 9 * v.get_binary().size();
    // Null and the booleans end here: their tag byte is the whole value.
    default:
      return 1;
  }
}

// The variant names are stored as full strings and count too: a text part holding "hi" takes (8 +
// 4) + (8 + 2) = 22 bytes.
std::size_t part_size(const core::ContentPart& part) {
  if (const auto* t = std::get_if<core::TextPart>(&part)) return str_size("text") + str_size(t->text);
  const auto& source = std::get<core::ImagePart>(part).source;
  if (const auto* u = std::get_if<core::ImageUrl>(&source)) return str_size("image") + str_size("url") + str_size(u->url);
  const auto& b = std::get<core::ImageBase64>(source);
  return str_size("image") + str_size("base64") + str_size(b.media_type) + str_size(b.data);
}

std::size_t response_size(const core::ChatResponse& r) {
  const auto& m = r.message;
  std::size_t n = 4 + 8;
  for (const auto& p : m.content) n += part_size(p);
  n += 8;
  for (const auto& c : m.tool_calls) n += str_size(c.id) + str_size(c.name) + json_size(*c.arguments);
  n += 1 + (m.tool_call_id ? str_size(*m.tool_call_id) : 0);
  n += 1 + (m.name ? str_size(*m.name) : 0);
  // Cache flag, finish reason and usage make 25 bytes. A response with no parts, calls or optional
  // values and an empty model totals 12 + 8 + 1 + 1 + 25 + 8 = 55.
  n += 1 + 4 + 5 * 4 + str_size(r.model);
  return n;
}

// ----------------------------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    // Shifting makes the byte order independent of the machine: 0x01020304 goes out as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  void json_value(const json& v) {
    using T = json::value_t;
    switch (v.type()) {
      case T::boolean:
        u8(v.get<bool>() ? kTrue : kFalse);
        return;
      case T::number_integer:
        u8(kI64);
        // The cast keeps the two's complement pattern, so -1 becomes eight 0xFF bytes and the
        // reader's cast back gives -1 again.
        u64(static_cast<uint64_t>(v.get<int64_t>()));
        return;
      case T::number_unsigned:
        u8(kU64);
        u64(v.get<uint64_t>());
        return;
      case T::number_float:
        u8(kF64);
        u64(std::bit_cast<uint64_t>(v.get<double>()));
        return;
      case T::string:
        u8(kString);
        str(v.get_ref<const std::string&>());
        return;
      case T::array:
        u8(kArray);
        u64(v.size());
        for (const auto& item : v) json_value(item);
        return;
      case T::object:
        u8(kObject);
        u64(v.size());
        // Members go out in the object's iteration order, which for nlohmann::json is sorted by
        // key, so equal objects give equal bytes.
        for (auto it = v.begin(); it != v.end(); ++it) {
          str(it.key());
          json_value(it.value());
        }
        return;
      case T::binary:  // never read from JSON; kept as the array of its bytes
        u8(kArray);
        u64(v.get_binary().size());
        for (auto byte : v.get_binary()) {
          u8(kU64);
          u64(byte);
        }
        return;
      default:
        u8(kNull);
    }
  }

 private:
  std::string& out_;
};

// ----------------------------------------------------------------------------------- reader

struct Fault {
  // Carried by the exception from any depth of nested reads up to decode_cached_response, which
  // returns it as the error.
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  void need(std::size_t n) {
    // Compares with what is left rather than computing pos_ + n, which could wrap. The subtraction
    // can't wrap because pos_ stays within the span. With 10 bytes and pos_ at 8, need(4) finds 2
    // left and throws.
    if (b_.size() - pos_ < n) throw Fault{"io error: unexpected end of file"};
  }
  uint8_t u8() {
    need(1);
    return b_[pos_++];
  }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
    for (int i = 0; i < 8; ++i) v |= uint64_t(b_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string str() {
    const uint64_t n = u64();
    // The full 64-bit length is checked before it is narrowed to size_t, so a huge stored length
    // ends here and nothing is allocated for it.
    if (n > b_.size() - pos_) throw Fault{"io error: unexpected end of file"};
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), std::size_t(n));
    check_utf8(s);
    pos_ += std::size_t(n);
    return std::string(s);
  }
  bool flag() {
    const uint8_t v = u8();
    if (v > 1) throw Fault{fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", v)};
    return v == 1;
  }
  bool option() {
    // Accepts the same two bytes as flag(); the methods differ in the error text.
    const uint8_t v = u8();
    if (v > 1) throw Fault{fmt::format("tag for enum is not valid, found {}", v)};
    return v == 1;
  }
  uint32_t variant(uint32_t count) {
    const uint32_t v = u32();
    // This check keeps the enum casts in read_response in range. The count passed there has to
    // grow with the enumeration, or newly written values would be refused on reading.
    if (v >= count)
      throw Fault{fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", v, count)};
    return v;
  }
  // A list count: room for at most 1 MiB of elements is reserved ahead of their arrival.
  template <class T>
  uint64_t count(std::vector<T>& v) {
    const uint64_t n = u64();
    // Only the reservation is capped; the full count is returned. A count larger than the data
    // ends in a Fault when the caller's loop runs out of bytes.
    v.reserve(std::size_t(std::min<uint64_t>(n, kReserveBytes / sizeof(T))));
    return n;
  }

  json json_value(std::size_t depth) {
    // Bounds the recursion, and so the stack, that stored data can cause. The outermost value is
    // depth 1 and a scalar counts as a level: 127 nested arrays around a number pass, 128 do not.
    if (depth > kMaxArgumentDepth)
      throw Fault{fmt::format("tool-call arguments nested deeper than {} levels", kMaxArgumentDepth)};
    const uint8_t tag = u8();
    switch (tag) {
      case kNull:
        return nullptr;
      case kFalse:
        return false;
      case kTrue:
        return true;
      case kI64:
        // The cast selects json's signed integer type, while kU64 below yields the unsigned one,
        // so the distinction survives a round trip.
        return static_cast<int64_t>(u64());
      case kU64:
        return u64();
      case kF64:
        return std::bit_cast<double>(u64());
      case kString:
        return str();
      case kArray: {
        // Elements arrive one by one; the array grows with them.
        json arr = json::array();
        const uint64_t n = u64();
        arr.get_ref<json::array_t&>().reserve(std::size_t(std::min<uint64_t>(n, kReserveBytes / sizeof(json))));
        for (uint64_t i = 0; i < n; ++i) arr.push_back(json_value(depth + 1));
        return arr;
      }
      case kObject: {
        json obj = json::object();
        const uint64_t n = u64();
        for (uint64_t i = 0; i < n; ++i) {
          std::string key = str();
          json value = json_value(depth + 1);
          auto [it, fresh] = obj.get_ref<json::object_t&>().emplace(std::move(key), std::move(value));
          // The message takes the key from the entry already in the map, because `key` was moved
          // from. The duplicate's value has been read by then, so a fault inside it is reported
          // first.
          if (!fresh) throw Fault{fmt::format("duplicate key `{}` in tool-call arguments", it->first)};
        }
        return obj;
      }
      default:
        throw Fault{fmt::format("invalid tool-call argument value tag {}", tag)};
    }
  }

 private:
  static void check_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t n = core::utf8_sequence_length(s, i);
      if (n == 0) {
        throw Fault{fmt::format("string is not valid utf8: {}", incomplete_at_end(s, i)
                                    ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
                                    : fmt::format("invalid utf-8 sequence from index {}", i))};
      }
      i += n;
    }
  }
  // True when the bytes from `i` are the start of a sequence cut by the end of the string.
  static bool incomplete_at_end(std::string_view s, std::size_t i) {
    // Example: for "ab" followed by E2 82, i is 2, the lead byte wants 3 bytes, 2 are left and 82
    // is a continuation byte, so the sequence is incomplete. Lead bytes below C2 or above F4 can't
    // start a valid sequence and count as invalid.
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (want == 0 || c > 0xF4 || s.size() - i >= want) return false;
    for (std::size_t k = i + 1; k < s.size(); ++k)
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
    return true;
  }

  // A view, not a copy: the caller's bytes must outlive the Reader. Strings it returns are copies.
  std::span<const uint8_t> b_;
  // Next byte to read; it advances after the bounds check, so it never exceeds b_.size().
  std::size_t pos_ = 0;
};

core::ContentPart read_part(Reader& r) {
  const std::string variant = r.str();
  if (variant == "text") return core::TextPart{r.str()};
  if (variant != "image")
    throw Fault{fmt::format("unknown content part variant `{}`, expected `text` or `image`", variant)};
  const std::string kind = r.str();
  if (kind == "url") return core::ImagePart{core::ImageUrl{r.str()}};
  if (kind != "base64")
    throw Fault{fmt::format("unknown image source variant `{}`, expected `url` or `base64`", kind)};
  core::ImageBase64 b;
  // Two statements fix the order of the reads: media type first, then data, as encoded.
  b.media_type = r.str();
  b.data = r.str();
  return core::ImagePart{std::move(b)};
}

core::ChatResponse read_response(Reader& r) {
  core::ChatResponse out;
  auto& m = out.message;
  // Reads must follow the order of the writes in encode_cached_response; a swapped pair would
  // misread everything after it.
  m.role = static_cast<core::Role>(r.variant(4));
  for (uint64_t i = 0, n = r.count(m.content); i < n; ++i) m.content.push_back(read_part(r));
  for (uint64_t i = 0, n = r.count(m.tool_calls); i < n; ++i) {
    core::ToolCall call;
    call.id = r.str();
    call.name = r.str();
    call.arguments = r.json_value(1);
    m.tool_calls.push_back(std::move(call));
  }
  if (r.option()) m.tool_call_id = r.str();
  if (r.option()) m.name = r.str();
  m.cache = r.flag();
  out.finish_reason = static_cast<core::FinishReason>(r.variant(5));
  out.usage.prompt = r.u32();
  out.usage.completion = r.u32();
  out.usage.total = r.u32();
  out.usage.cache_creation = r.u32();
  out.usage.cache_read = r.u32();
  out.model = r.str();
  return out;
}

}  // namespace

std::string encode_cached_response(const core::ChatResponse& r) {
  std::string out;
  out.reserve(response_size(r));
  Writer w(out);
  const auto& m = r.message;
  w.u32(static_cast<uint32_t>(m.role));
  w.u64(m.content.size());
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<core::TextPart>(&part)) {
      w.str("text");
      w.str(t->text);
      continue;
    }
    w.str("image");
    const auto& source = std::get<core::ImagePart>(part).source;
    if (const auto* u = std::get_if<core::ImageUrl>(&source)) {
      w.str("url");
      w.str(u->url);
    } else {
      const auto& b = std::get<core::ImageBase64>(source);
      w.str("base64");
      w.str(b.media_type);
      w.str(b.data);
    }
  }
  w.u64(m.tool_calls.size());
  for (const auto& c : m.tool_calls) {
    w.str(c.id);
    w.str(c.name);
    w.json_value(*c.arguments);
  }
  w.u8(m.tool_call_id ? 1 : 0);
  if (m.tool_call_id) w.str(*m.tool_call_id);
  w.u8(m.name ? 1 : 0);
  if (m.name) w.str(*m.name);
  w.u8(m.cache ? 1 : 0);
  w.u32(static_cast<uint32_t>(r.finish_reason));
  w.u32(r.usage.prompt);
  w.u32(r.usage.completion);
  w.u32(r.usage.total);
  w.u32(r.usage.cache_creation);
  w.u32(r.usage.cache_read);
  w.str(r.model);
  return out;
}

std::expected<core::ChatResponse, std::string> decode_cached_response(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  try {
    return read_response(r);
  } catch (Fault& f) {
    // The partly filled response was destroyed while the exception unwound. Exceptions other than
    // Fault pass through to the caller.
    return std::unexpected(std::move(f.text));
  }
}

std::string encode_embedding_bytes(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(vector[i]);
    // The bit pattern is stored, so NaNs and negative zero are kept: 1.0f is 0x3F800000 and
    // becomes 00 00 80 3F.
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(bits >> (8 * k));
  }
  return out;
}

core::Result<core::Vector> decode_embedding_bytes(std::span<const uint8_t> bytes) {
  // 6 bytes are refused, 8 give two floats, and empty input gives an empty vector.
  if (bytes.size() % 4 != 0)
    return core::fail(core::Error::other(fmt::format("embedding blob not a multiple of 4 bytes: got {}", bytes.size())));
  core::Vector out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= uint32_t(bytes[4 * i + k]) << (8 * k);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace corvane::cache
