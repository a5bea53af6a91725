/*
 * Makes, reads and writes 16-byte UUIDs. Both generators fill the bytes, from random data or a
 * SHA-1 digest, and then overwrite the version and variant bits. Parsing picks the text form by
 * its length, strips any wrapper and leaves the digits to one shared routine, which accepts
 * whatever version and variant they hold.
 */
#include "core/uuid.hpp"

#include <cstdlib>
#include <string>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace corvane::core {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // The exact length keeps the reads at pos and pos + 1 in range: 16 pairs of digits, plus 4
  // hyphens if present.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // pos counts hyphens too, so the groups of 8, 4, 4 and 4 digits end at 8, 13, 18 and 23.
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_digit(text[pos]), lo = hex_digit(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = std::uint8_t(hi * 16 + lo);
    pos += 2;
  }
  return out;
}

void set_version(Uuid& id, std::uint8_t version) {
  // Only the high half of byte 6 and the top two bits of byte 8 change: for version 4, 0xab
  // becomes 0x4b in byte 6 and 0xff becomes 0xbf in byte 8.
  id[6] = std::uint8_t((id[6] & 0x0f) | (version << 4));
  id[8] = std::uint8_t((id[8] & 0x3f) | 0x80);
}

}  // namespace

Uuid uuid_v4() {
  Uuid id{};
  // The generator fails only when the system cannot seed it; nothing sound can go on then.
  if (RAND_bytes(id.data(), int(id.size())) != 1) std::abort();
  set_version(id, 4);
  return id;
}

Uuid uuid_v5(const Uuid& namespace_id, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(namespace_id.data()), namespace_id.size());
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  Uuid id{};
  // The digest has 20 bytes; the last four are dropped.
  for (std::size_t i = 0; i < 16; ++i) id[i] = digest[i];
  set_version(id, 5);
  return id;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.starts_with(kUrn)) return parse_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

std::string uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

}  // namespace corvane::core
