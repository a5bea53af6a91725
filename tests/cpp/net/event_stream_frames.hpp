// Event-stream messages built by hand for tests, with both checksums right, and base64 text for
// sending binary chunks through a fake's control path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

namespace corvane::testing {

inline std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::uint32_t crc32_of(std::string_view s) {
  return std::uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// The 12 bytes that open a message: its total and headers lengths and their checksum.
inline std::string es_prelude(std::uint32_t total, std::uint32_t headers_length) {
  const std::string lengths = be32(total) + be32(headers_length);
  return lengths + be32(crc32_of(lengths));
}

// A message with these header bytes and payload; `total_delta` misstates its total length.
inline std::string es_message(const std::string& headers, const std::string& payload, std::int64_t total_delta = 0) {
  const auto total = std::uint32_t(std::int64_t(16 + headers.size() + payload.size()) + total_delta);
  const std::string body = es_prelude(total, std::uint32_t(headers.size())) + headers + payload;
  return body + be32(crc32_of(body));
}

inline std::string es_string_header(const std::string& name, const std::string& value) {
  return std::string(1, char(name.size())) + name + '\x07' + char(value.size() >> 8) + char(value.size()) + value;
}

inline std::string base64_text(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t w = std::uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) w |= std::uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) w |= std::uint8_t(in[i + 2]);
    out += a[w >> 18];
    out += a[(w >> 12) & 63];
    out += i + 1 < in.size() ? a[(w >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[w & 63] : '=';
  }
  return out;
}

}  // namespace corvane::testing
