/*
 * Decodes base64 text in groups of four characters, appending up to three bytes per group to the
 * caller's string. A lookup table built at compile time maps each character to its 6-bit value,
 * with -1 for bytes outside the alphabet. Groups are checked and written one by one, so a failure
 * must undo the groups before it.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace corvane::core {
namespace {

constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[std::size_t(i)])] = int8_t(i);
  return t;
}();

}  // namespace

std::expected<void, std::string> base64_decode_append(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", in.size()));
  const std::size_t before = out.size();
  out.reserve(before + in.size() / 4 * 3);
  // Cuts the output back to its length on entry, so every failure inside the loop has to return
  // through here.
  auto failed = [&](std::string text) {
    out.resize(before);
    return std::unexpected(std::move(text));
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=') {
        if (!last || k < 2) return failed(fmt::format("invalid padding at offset {}", i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after a "=" blames the "=" itself: "QQ=A" fails at k = 3 and reports offset 2.
      if (pad) return failed(fmt::format("invalid padding at offset {}", i + k - 1));
      v[k] = kDecode[c];
      if (v[k] < 0) return failed(fmt::format("invalid byte {} at offset {}", unsigned(c), i + k));
    }
    // A short final group must leave its unused low bits zero.
    if ((pad == 2 && (v[1] & 0x0F)) || (pad == 1 && (v[2] & 0x03)))
      return failed(fmt::format("non-canonical trailing bits at offset {}", i + 3 - std::size_t(pad)));
    // "TWFu" gives 19, 22, 5, 46, which pack to 0x4D616E, the bytes "Man".
    const uint32_t word = uint32_t(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(char(word >> 16));
    if (pad < 2) out.push_back(char(word >> 8));
    if (pad < 1) out.push_back(char(word));
  }
  return {};
}

}  // namespace corvane::core
