// Content keys of the caches: 64 lowercase hexadecimal digits of a 32-byte BLAKE3 digest (plain
// mode, no key).
//
// Response key: BLAKE3 of "corvane-cache-v1" NUL, the model name, NUL, then the messages text and
// the options text (key_json.hpp), each after its byte length as a little-endian u64. Embedding key:
// BLAKE3 of the namespace, NUL, the text. Plain digest: BLAKE3 of the bytes alone, nothing framed
// (the multi-query retriever's de-duplication key). All are pure and never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace corvane::cache {

inline constexpr std::string_view kKeyTag = "corvane-cache-v1";

std::string llm_cache_key(std::string_view model_name, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options);
std::string embedding_cache_key(std::string_view name_space, std::string_view text);
// The key of a text for an embedder of one width, used when the plain key already holds a vector of
// another width (two embedders of one name, different sizes): BLAKE3 of "corvane-embedding-width-v1"
// NUL, the width and the namespace's byte length (little-endian u64 each), the namespace, the text.
std::string sized_embedding_cache_key(std::string_view name_space, uint64_t width, std::string_view text);
std::string blake3_hex(std::string_view bytes);

}  // namespace corvane::cache
