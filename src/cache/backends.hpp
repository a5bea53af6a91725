// The two cache backend interfaces: LlmCache (key text to ChatResponse) and EmbeddingCache (key text
// to a vector of floats). Implementations: MemoryCache / MemoryEmbeddingCache (memory_cache.hpp),
// SqliteCache / SqliteEmbeddingCache (sqlite_cache.hpp). They are shared through shared_ptr by the
// Python cache objects and every wrapper built on them, and accept concurrent calls.
//
// `get` gives nullopt on a miss (not an error); `put` replaces any value under the key; `remove` of
// an absent key and `clear` of an empty cache succeed. Operations may wait (SQLite); they honour the
// token as the runtime's blocking calls do.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::cache {

class LlmCache {
 public:
  virtual ~LlmCache() = default;
  virtual core::Result<std::optional<core::ChatResponse>> get(std::string_view key, const rt::CancelToken& token) = 0;
  virtual core::Result<void> put(std::string_view key, core::ChatResponse value, const rt::CancelToken& token) = 0;
  // The interface's `delete`.
  virtual core::Result<void> remove(std::string_view key, const rt::CancelToken& token) = 0;
  virtual core::Result<void> clear(const rt::CancelToken& token) = 0;
  // True when `get` never waits (no I/O, no lock held across work): callers that hold a scarce
  // lock of their own, such as the Python interpreter lock, may then look up without releasing it.
  virtual bool answers_at_once() const noexcept { return false; }
};

class EmbeddingCache {
 public:
  virtual ~EmbeddingCache() = default;
  virtual core::Result<std::optional<core::Vector>> get(std::string_view key, const rt::CancelToken& token) = 0;
  virtual core::Result<void> put(std::string_view key, core::Vector value, const rt::CancelToken& token) = 0;
  virtual core::Result<void> remove(std::string_view key, const rt::CancelToken& token) = 0;
  virtual core::Result<void> clear(const rt::CancelToken& token) = 0;
};

using LlmCachePtr = std::shared_ptr<LlmCache>;
using EmbeddingCachePtr = std::shared_ptr<EmbeddingCache>;

}  // namespace corvane::cache
