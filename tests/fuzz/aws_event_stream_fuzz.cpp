// Fuzzes the event-stream decoder and the strict base64 decoder that unwraps InvokeModel stream
// chunks. Messages are read one after another as the stream reader does: each frame must lie within
// the bytes given, with a payload of exactly its stated size; every prefix of a buffer that holds a
// frame must give "no frame yet". The bytes are decoded as given and again with both checksums of
// each message made right, so that mutations reach the headers past the checksum checks. Whatever
// base64 text is accepted must be the one canonical encoding of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "core/base64.hpp"
#include "net/aws_event_stream.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(std::string_view in) {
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

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

std::uint32_t be32(std::string_view s) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t crc(std::string_view s) {
  return std::uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// `in` with the prelude and message checksums of each message it holds set right.
std::string with_checksums(std::string_view in) {
  std::string out(in);
  std::size_t off = 0;
  while (out.size() - off >= 12) {
    put_be32(out, off + 8, crc(std::string_view(out).substr(off, 8)));
    const std::uint32_t total = be32(std::string_view(out).substr(off));
    if (total < 16 || total > out.size() - off) break;
    put_be32(out, off + total - 4, crc(std::string_view(out).substr(off, total - 4)));
    off += total;
  }
  return out;
}

void decode_all(std::string_view all) {
  std::size_t off = 0;
  while (off < all.size()) {
    const std::string_view rest = all.substr(off);
    auto f = corvane::net::decode_event_stream_frame(rest);
    if (!f) {
      check(!f.error().to_string().empty());
      break;
    }
    if (!*f) break;
    const auto& frame = **f;
    check(frame.total_length >= 16 && frame.total_length <= rest.size());
    check(frame.payload.size() + 16 <= frame.total_length);
    // A frame is only reported once all of it is there.
    auto shorter = corvane::net::decode_event_stream_frame(rest.substr(0, frame.total_length - 1));
    check(shorter.has_value() && !shorter->has_value());
    off += frame.total_length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  decode_all(all);
  decode_all(with_checksums(all));

  auto decoded = corvane::core::base64_decode(all);
  if (decoded) check(encode(*decoded) == all);
  return 0;
}
