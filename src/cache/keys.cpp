/*
 * Hashes requests and texts with BLAKE3 and returns the digest in hex. Each key function starts
 * its own hasher, feeds the fields in a fixed order and finishes it; changing the order or the
 * framing changes the keys. NUL bytes and length prefixes mark where one field ends and the next
 * begins.
 */
#include "cache/keys.hpp"

#include <cstdint>

#include <blake3.h>

#include "cache/key_json.hpp"

namespace corvane::cache {
namespace {

void update(blake3_hasher& h, std::string_view s) { blake3_hasher_update(&h, s.data(), s.size()); }

void update_length(blake3_hasher& h, uint64_t n) {
  unsigned char le[8];
  // Shifting puts the lowest byte first on any machine, so hosts of either byte order get the same
  // key: 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
  blake3_hasher_update(&h, le, sizeof le);
}

std::string finish_hex(blake3_hasher& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  std::string out(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    // High half first, so byte 0xAF is written "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// The length is given explicitly because a view made from "\0" alone would stop at the NUL and be
// empty, adding nothing to the hash.
const std::string_view kZero("\0", 1);
constexpr std::string_view kSizedEmbeddingTag = "corvane-embedding-width-v1";

}  // namespace

std::string llm_cache_key(std::string_view model_name, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options) {
  // One buffer per thread keeps a hit free of allocations once it has grown.
  thread_local std::string messages_text;
  thread_local std::string options_text;
  // The writers only append, so without clearing, the previous request's text would enter this
  // key. Clearing leaves the capacity in place for reuse.
  messages_text.clear();
  options_text.clear();
  append_messages_text(messages_text, messages);
  append_options_text(options_text, options);

  blake3_hasher h;
  blake3_hasher_init(&h);
  update(h, kKeyTag);
  update(h, kZero);
  update(h, model_name);
  update(h, kZero);
  update_length(h, messages_text.size());
  update(h, messages_text);
  update_length(h, options_text.size());
  update(h, options_text);
  // Keep no huge buffer alive on the thread after an unusually large request.
  if (messages_text.capacity() > (1u << 20)) std::string().swap(messages_text);
  if (options_text.capacity() > (1u << 20)) std::string().swap(options_text);
  return finish_hex(h);
}

std::string embedding_cache_key(std::string_view name_space, std::string_view text) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  update(h, name_space);
  update(h, kZero);
  update(h, text);
  return finish_hex(h);
}

std::string sized_embedding_cache_key(std::string_view name_space, uint64_t width, std::string_view text) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  update(h, kSizedEmbeddingTag);
  update(h, kZero);
  update_length(h, width);
  // The length fixes where the namespace ends: "ab" with "c" and "a" with "bc" join to the same
  // bytes but differ in this number. The text comes last and needs no length.
  update_length(h, name_space.size());
  update(h, name_space);
  update(h, text);
  return finish_hex(h);
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  update(h, bytes);
  return finish_hex(h);
}

}  // namespace corvane::cache
