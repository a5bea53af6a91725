/*
 * Encodes JSON values, tool calls, content parts, messages and agent states as MessagePack
 * appended to a string. The public functions at the end wrap static helpers that nest like the
 * records: state, message, part or tool call, then JSON value, all ending in MsgpackWriter's
 * primitives. Containers carry no end marker, so a header's count must equal the number of items
 * written after it. Exceptions from a growing buffer or an oversized length are turned into error
 * results at the public boundary.
 */
#include "core/msgpack.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::core {

// Appends the low `bytes` bytes of v, most significant first, as MessagePack requires: v = 0x0102
// with 2 bytes gives 01 02. Higher bytes are silently dropped, so callers choose a width that
// fits; sint relies on this to cut down sign-extended values.
void MsgpackWriter::be(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

namespace {
void check_u32(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("length too large for MessagePack");
}
}  // namespace

// Up to 15 elements fit in the tag byte itself (15 gives 9F); 16 needs DC 00 10.
void MsgpackWriter::array_header(size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n < 0x10000) {
    out_.push_back('\xDC');
    be(n, 2);
  } else {
    // Tested before the tag is pushed, so a refused length leaves no half-written header.
    check_u32(n);
    out_.push_back('\xDD');
    be(n, 4);
  }
}

// n counts key/value pairs, not single items: one pair gives 81, followed by two items.
void MsgpackWriter::map_header(size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n < 0x10000) {
    out_.push_back('\xDE');
    be(n, 2);
  } else {
    check_u32(n);
    out_.push_back('\xDF');
    be(n, 4);
  }
}

// The length is in bytes, not characters. Strings have a one-byte length form that arrays and maps
// lack: 31 bytes gives BF, 32 gives D9 20.
void MsgpackWriter::str(std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out_.push_back(static_cast<char>(0xA0 | n));
  } else if (n < 0x100) {
    out_.push_back('\xD9');
    be(n, 1);
  } else if (n < 0x10000) {
    out_.push_back('\xDA');
    be(n, 2);
  } else {
    check_u32(n);
    out_.push_back('\xDB');
    be(n, 4);
  }
  out_.append(s);
}

// Picks the shortest form that holds v: 127 is the single byte 7F, 128 becomes CC 80.
void MsgpackWriter::uint(uint64_t v) {
  if (v < 0x80) {
    out_.push_back(static_cast<char>(v));
  } else if (v < 0x100) {
    out_.push_back('\xCC');
    be(v, 1);
  } else if (v < 0x10000) {
    out_.push_back('\xCD');
    be(v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out_.push_back('\xCE');
    be(v, 4);
  } else {
    out_.push_back('\xCF');
    be(v, 8);
  }
}

void MsgpackWriter::sint(int64_t v) {
  if (v >= 0) {
    uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // Values from -32 to -1 are their own tag byte in two's complement: -1 is FF, -32 is E0.
    out_.push_back(static_cast<char>(static_cast<uint8_t>(v)));
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    out_.push_back('\xD0');
    be(static_cast<uint64_t>(v), 1);
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    out_.push_back('\xD1');
    // The cast to unsigned sign-extends, and the low bytes kept are the narrower two's complement
    // form: -200 gives D1 FF 38.
    be(static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    out_.push_back('\xD2');
    be(static_cast<uint64_t>(v), 4);
  } else {
    out_.push_back('\xD3');
    be(static_cast<uint64_t>(v), 8);
  }
}

void MsgpackWriter::f64(double v) {
  uint64_t bits;
  // Copies the bit pattern, so it reaches `be` as an integer and the output does not depend on
  // host byte order. 1.0 becomes CB 3F F0 and six zero bytes.
  std::memcpy(&bits, &v, sizeof bits);
  out_.push_back('\xCB');
  be(bits, 8);
}

namespace {

void write_scalar(MsgpackWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: w.nil(); break;
    case T::boolean: w.boolean(v.get<bool>()); break;
    case T::number_unsigned: w.uint(v.get<uint64_t>()); break;
    case T::number_integer: w.sint(v.get<int64_t>()); break;
    case T::number_float: w.f64(v.get<double>()); break;
    case T::string: w.str(v.get_ref<const std::string&>()); break;
    case T::binary: {
      // Never produced by the system's readers; kept as an array of byte values.
      const auto& bytes = v.get_binary();
      w.array_header(bytes.size());
      for (uint8_t b : bytes) w.uint(b);
      break;
    }
    // Reached only by arrays and objects, which write_json handles itself and never passes here.
    default: break;
  }
}

// Iterative, so a deeply nested value cannot exhaust a worker's stack.
void write_json(MsgpackWriter& w, const nlohmann::json& root) {
  if (!root.is_structured()) {
    write_scalar(w, root);
    return;
  }
  // One open container: the next child to write, the end, and whether keys must be written too.
  struct Frame {
    nlohmann::json::const_iterator it;
    nlohmann::json::const_iterator end;
    bool object;
  };
  std::vector<Frame> stack;
  // Writes the header at once, since the size is known, and leaves the children to the main loop.
  // {"a":[1]} comes out as 81 A1 61 91 01.
  auto push = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      w.map_header(v.size());
    } else {
      w.array_header(v.size());
    }
    stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object()});
  };
  push(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      stack.pop_back();
      continue;
    }
    if (f.object) w.str(f.it.key());
    const nlohmann::json& child = *f.it;
    // Advance before pushing: push may reallocate the stack and leave `f` dangling. `child` stays
    // valid because it refers into the JSON tree, not the stack.
    ++f.it;
    if (child.is_structured()) {
      push(child);
    } else {
      write_scalar(w, child);
    }
  }
}

void write_tool_call(MsgpackWriter& w, const ToolCall& c) {
  w.array_header(3);
  w.str(c.id);
  w.str(c.name);
  write_json(w, c.arguments.get());
}

void write_part(MsgpackWriter& w, const ContentPart& part) {
  w.array_header(2);
  if (const auto* t = std::get_if<TextPart>(&part)) {
    w.str("text");
    w.str(t->text);
    return;
  }
  // A ContentPart that is not text is taken to be an image; std::get would throw
  // std::bad_variant_access for another alternative, which `guarded` does not catch.
  w.str("image");
  const auto& src = std::get<ImagePart>(part).source;
  if (const auto* u = std::get_if<ImageUrl>(&src)) {
    w.array_header(2);
    w.str("url");
    w.str(u->url);
  } else {
    const auto& b = std::get<ImageBase64>(src);
    w.array_header(3);
    w.str("base64");
    w.str(b.media_type);
    w.str(b.data);
  }
}

void write_message(MsgpackWriter& w, const Message& m) {
  // Role and content are always present; each optional field adds one. These conditions must match
  // the writes below exactly, or the array header announces the wrong length. A plain user message
  // starts with 92, one that also has a name with 93.
  const size_t count = 2 + (m.tool_calls.empty() ? 0 : 1) + (m.tool_call_id ? 1 : 0) + (m.name ? 1 : 0) +
                       (m.cache ? 1 : 0);
  w.array_header(count);
  w.str(role_text(m.role));
  w.array_header(m.content.size());
  for (const auto& part : m.content) write_part(w, part);
  if (!m.tool_calls.empty()) {
    w.array_header(m.tool_calls.size());
    for (const auto& c : m.tool_calls) write_tool_call(w, c);
  }
  if (m.tool_call_id) w.str(*m.tool_call_id);
  if (m.name) w.str(*m.name);
  if (m.cache) w.boolean(true);
}

// Runs an encoding step and maps its two expected exceptions to Serialization errors; anything
// else propagates. It does not roll back what f already appended.
template <class F>
Result<void> guarded(F&& f) {
  try {
    f();
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::serialization(JsonError{"memory allocation failed"}));
  } catch (const std::length_error& e) {
    return fail(Error::serialization(JsonError{e.what()}));
  }
}

}  // namespace

Result<void> json_value_to_msgpack(const nlohmann::json& value, std::string& buf) {
  return guarded([&] {
    MsgpackWriter w(buf);
    write_json(w, value);
  });
}

Result<void> tool_call_to_msgpack(const ToolCall& call, std::string& buf) {
  return guarded([&] {
    MsgpackWriter w(buf);
    write_tool_call(w, call);
  });
}

Result<void> content_part_to_msgpack(const ContentPart& part, std::string& buf) {
  return guarded([&] {
    MsgpackWriter w(buf);
    write_part(w, part);
  });
}

Result<void> message_to_msgpack(const Message& message, std::string& buf) {
  return guarded([&] {
    MsgpackWriter w(buf);
    write_message(w, message);
  });
}

Result<std::string> agent_state_to_msgpack(const AgentState& state) {
  std::string buf;
  auto r = guarded([&] {
    MsgpackWriter w(buf);
    w.array_header(2);
    w.array_header(state.messages.size());
    for (const auto& m : state.messages) write_message(w, m);
    w.uint(state.iterations);
  });
  // The buffer is local, so a partial encoding is dropped here and callers see either the complete
  // bytes or an error.
  if (!r) return fail(std::move(r.error()));
  return buf;
}

}  // namespace corvane::core
