// Stored forms of cached values: the bytes of a ChatResponse and of an embedding vector as they are
// kept in SQLite tables and Redis strings. Both are shared with other processes and older runs, so
// the layout is fixed and a stored value is outside input when it is read back.
//
// Response: no header, little-endian integers; a string is a u64 byte count and the UTF-8 bytes, a
// list a u64 count and the elements, an optional value a 0/1 byte before it, a flag one 0/1 byte, an
// enumeration a u32 index. Fields in order: role, content parts ("text" + text, or "image" + "url" +
// url / "base64" + media type + data), tool calls (id, name, arguments), tool_call_id, name, cache
// flag, finish reason, the five usage counts (u32), model. Bytes after the model are ignored.
//
// Tool-call arguments are a tagged JSON value: one tag byte, then 0 null, 1 false, 2 true,
// 3 i64, 4 u64, 5 f64 (8 bytes each), 6 string, 7 array (u64 count, values), 8 object (u64 count,
// then key string and value per member).
//
// Vector: the floats' little-endian binary32 patterns in order, nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"

namespace corvane::cache {

// Exactly sized, one allocation. Never fails.
std::string encode_cached_response(const core::ChatResponse& response);

// The first fault's text ("io error: unexpected end of file", "invalid value: integer `7`, expected
// variant index 0 <= i < 4", ...); never a partly read response. Counts in the data reserve at most
// 1 MiB ahead, and argument values nest at most 128 deep.
std::expected<core::ChatResponse, std::string> decode_cached_response(std::span<const uint8_t> bytes);
inline std::expected<core::ChatResponse, std::string> decode_cached_response(std::string_view bytes) {
  return decode_cached_response(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

inline constexpr std::size_t kMaxArgumentDepth = 128;

std::string encode_embedding_bytes(std::span<const float> vector);
// Other "embedding blob not a multiple of 4 bytes: got {}" for a bad length.
core::Result<core::Vector> decode_embedding_bytes(std::span<const uint8_t> bytes);

}  // namespace corvane::cache
