// The in-memory backends: MemoryCache (LlmCache) and MemoryEmbeddingCache (EmbeddingCache), thin
// layers over ConcurrentLru (lru.hpp). Entries count one each whatever their size; a value is stored
// once and every `get` hands out a fresh copy. No operation fails or waits on I/O; `clear` returns
// once the cleared entries are freed. Nothing outlives the last handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "cache/backends.hpp"
#include "cache/lru.hpp"

namespace corvane::cache {

// The largest time to live: 1000 years of 365 days.
inline constexpr uint64_t kMaxTtlSeconds = 31'536'000'000;

class MemoryCache final : public LlmCache {
 public:
  // A capacity of 0 stores nothing.
  static std::shared_ptr<MemoryCache> create(uint64_t max_capacity);
  explicit MemoryCache(uint64_t max_capacity) : inner_(max_capacity, std::nullopt) {}

  core::Result<std::optional<core::ChatResponse>> get(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> put(std::string_view key, core::ChatResponse value, const rt::CancelToken& token) override;
  core::Result<void> remove(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> clear(const rt::CancelToken& token) override;
  bool answers_at_once() const noexcept override { return true; }

  ConcurrentLru<core::ChatResponse>& lru() { return inner_; }

 private:
  ConcurrentLru<core::ChatResponse> inner_;
};

class MemoryEmbeddingCache final : public EmbeddingCache {
 public:
  // `ttl_s` absent: no expiry; 0 stores nothing; values above kMaxTtlSeconds are the caller's to
  // refuse (they would never expire here).
  static std::shared_ptr<MemoryEmbeddingCache> create(uint64_t max_capacity, std::optional<uint64_t> ttl_s);
  MemoryEmbeddingCache(uint64_t max_capacity, std::optional<uint64_t> ttl_s);

  core::Result<std::optional<core::Vector>> get(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> put(std::string_view key, core::Vector value, const rt::CancelToken& token) override;
  core::Result<void> remove(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> clear(const rt::CancelToken& token) override;

  ConcurrentLru<core::Vector>& lru() { return inner_; }

 private:
  ConcurrentLru<core::Vector> inner_;
};

}  // namespace corvane::cache
