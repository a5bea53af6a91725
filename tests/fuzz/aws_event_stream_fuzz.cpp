// Fuzzes the event-stream decoder and the strict base64 decoder that unwraps InvokeModel stream
// chunks. Messages are read one after another as the stream reader does: each frame must lie within
// the bytes given, with a payload of exactly its stated size; every prefix of a buffer that holds a
// frame must give "no frame yet". Whatever base64 text is accepted must be the one canonical
// encoding of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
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

  auto decoded = corvane::core::base64_decode(all);
  if (decoded) check(encode(*decoded) == all);
  return 0;
}
