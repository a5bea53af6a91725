/*
 * Turns a chat memory snapshot into JSON text and back. Writing streams the fields through one
 * JsonWriter. Reading peeks at the first value and passes one JsonReader to the object reader or
 * the array reader, and each of them builds a MemorySnapshot or stops at the first error. The
 * version is compared only after the whole text has parsed, so both forms meet the same check.
 */
#include "memory/snapshot.hpp"

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/message_json.hpp"

namespace corvane::memory {
namespace {

constexpr std::string_view kRecord = "struct MemorySnapshot";

// Fields are collected in optionals first, because keys may come in any order and a repeated or
// missing one must be told apart from a default value. `{}` therefore fails on `version`, the
// first of the two required fields checked.
core::JsonResult<MemorySnapshot> read_object(core::JsonReader& rd) {
  if (auto r = rd.begin_object(kRecord); !r) return std::unexpected(std::move(r.error()));
  std::optional<uint32_t> version;
  // The outer optional records that the key was seen, the inner one whether it held a message. So
  // `"system":null` followed by a second `system` is still a duplicate.
  std::optional<std::optional<core::Message>> system;
  std::optional<std::vector<core::Message>> history;
  while (true) {
    auto key = rd.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "version") {
      if (version) return std::unexpected(rd.error("duplicate field `version`"));
      auto v = rd.read_u32();
      if (!v) return std::unexpected(std::move(v.error()));
      version = *v;
    } else if (k == "system") {
      if (system) return std::unexpected(rd.error("duplicate field `system`"));
      auto m = core::json_read_opt_message(rd);
      if (!m) return std::unexpected(std::move(m.error()));
      system = std::move(*m);
    } else if (k == "history") {
      if (history) return std::unexpected(rd.error("duplicate field `history`"));
      auto h = core::json_read_message_vec(rd);
      if (!h) return std::unexpected(std::move(h.error()));
      history = std::move(*h);
    } else if (auto s = rd.skip_value(); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (!version) return std::unexpected(rd.error("missing field `version`"));
  if (!history) return std::unexpected(rd.error("missing field `history`"));
  MemorySnapshot out;
  out.version = *version;
  if (system) out.system = std::move(*system);
  out.history = std::move(*history);
  return out;
}

core::JsonResult<MemorySnapshot> read_array(core::JsonReader& rd) {
  if (auto r = rd.begin_array(kRecord); !r) return std::unexpected(std::move(r.error()));
  MemorySnapshot out;
  // `n` is the number of elements read before the array ended: `[1,null]` gives "invalid length 2,
  // expected struct MemorySnapshot with 3 elements".
  auto short_of = [&](int n) {
    return rd.error(fmt::format("invalid length {}, expected {} with 3 elements", n, kRecord));
  };
  for (int i = 0; i < 3; ++i) {
    auto more = rd.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(short_of(i));
    if (i == 0) {
      auto v = rd.read_u32();
      if (!v) return std::unexpected(std::move(v.error()));
      out.version = *v;
    } else if (i == 1) {
      auto m = core::json_read_opt_message(rd);
      if (!m) return std::unexpected(std::move(m.error()));
      out.system = std::move(*m);
    } else {
      auto h = core::json_read_message_vec(rd);
      if (!h) return std::unexpected(std::move(h.error()));
      out.history = std::move(*h);
    }
  }
  // Asks for a fourth element, so that a longer array is refused instead of being cut to three.
  auto more = rd.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(rd.error("trailing characters"));
  return out;
}

}  // namespace

core::Result<std::string> MemorySnapshot::to_bytes() const {
  std::string out;
  // A starting capacity, not a limit: 10 messages reserve 680 bytes, and longer texts make the
  // string grow.
  out.reserve(40 + history.size() * 64);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.u64(version);
  w.key("system");
  if (system) {
    core::write_message_json(*system, w);
  } else {
    w.null();
  }
  w.key("history");
  w.begin_array();
  for (const auto& m : history) core::write_message_json(m, w);
  w.end_array();
  w.end_object();
  return out;
}

core::Result<MemorySnapshot> MemorySnapshot::from_bytes(std::string_view bytes) {
  core::JsonReader rd(bytes);
  core::JsonResult<MemorySnapshot> parsed = [&]() -> core::JsonResult<MemorySnapshot> {
    switch (rd.peek()) {
      case core::JsonReader::Kind::Array:
        return read_array(rd);
      default:
        return read_object(rd);  // reports any other kind as the wrong type
    }
  }();
  // Runs only after a good parse, so that an earlier error keeps its own text.
  if (parsed) {
    if (auto f = rd.finish(); !f) parsed = std::unexpected(std::move(f.error()));
  }
  if (!parsed) return core::fail(core::Error::other(fmt::format("memory deserialize: {}", parsed.error().to_string())));
  // A snapshot of another version that also lacks `history` reports the missing field, since
  // parsing comes first.
  if (parsed->version != 1)
    return core::fail(core::Error::other(
        fmt::format("memory snapshot version mismatch: got {}, expected {}", parsed->version, 1)));
  return std::move(*parsed);
}

}  // namespace corvane::memory
