// Standard base64 (RFC 4648 alphabet) with canonical padding, strict: the length is a multiple of
// four, "=" only at the end (at most two), and the bits a short final group leaves unused are zero,
// so every byte string has exactly one accepted text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::core {

// Appends the decoded bytes of `text` to `out`. On failure `out` holds what it held before and the
// error says where: "invalid length {}", "invalid byte {} at offset {}", "invalid padding at offset
// {}" or "non-canonical trailing bits at offset {}".
std::expected<void, std::string> base64_decode_append(std::string_view text, std::string& out);

inline std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string out;
  auto ok = base64_decode_append(text, out);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace corvane::core
