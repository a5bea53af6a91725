/*
 * Adapts ConcurrentLru to the two cache interfaces: a put moves the caller's value into a new
 * shared immutable object, and a get takes a shared reference to it and copies the value out. A
 * miss is a successful result holding an empty optional, not an error. The cancel tokens are
 * ignored.
 */
#include "cache/memory_cache.hpp"

namespace corvane::cache {
namespace {

std::optional<std::chrono::seconds> ttl_of(std::optional<uint64_t> ttl_s) {
  if (!ttl_s) return std::nullopt;
  // chrono::seconds is 64-bit signed; larger values only mean "never" here.
  const uint64_t capped = std::min<uint64_t>(*ttl_s, uint64_t(std::numeric_limits<int64_t>::max()));
  // The cap keeps this cast from going negative: 2^64-1 becomes 2^63-1 seconds, which the LRU's
  // expiry_from saturates to an expiry that is never reached.
  return std::chrono::seconds(int64_t(capped));
}

}  // namespace

std::shared_ptr<MemoryCache> MemoryCache::create(uint64_t max_capacity) {
  return std::make_shared<MemoryCache>(max_capacity);
}

core::Result<std::optional<core::ChatResponse>> MemoryCache::get(std::string_view key, const rt::CancelToken&) {
  auto value = inner_.get(key);
  if (!value) return std::optional<core::ChatResponse>();
  return std::optional<core::ChatResponse>(*value);  // the copy, made outside the shard lock
}

core::Result<void> MemoryCache::put(std::string_view key, core::ChatResponse value, const rt::CancelToken&) {
  // Storing a key again swaps the pointer, not the contents, so a get still copying the old
  // response is undisturbed.
  inner_.put(key, std::make_shared<const core::ChatResponse>(std::move(value)));
  return {};
}

core::Result<void> MemoryCache::remove(std::string_view key, const rt::CancelToken&) {
  inner_.remove(key);
  return {};
}

core::Result<void> MemoryCache::clear(const rt::CancelToken&) {
  // A put racing this keeps its entry if it read the epoch after the mark was raised.
  inner_.clear();
  return {};
}

std::shared_ptr<MemoryEmbeddingCache> MemoryEmbeddingCache::create(uint64_t max_capacity,
                                                                   std::optional<uint64_t> ttl_s) {
  return std::make_shared<MemoryEmbeddingCache>(max_capacity, ttl_s);
}

MemoryEmbeddingCache::MemoryEmbeddingCache(uint64_t max_capacity, std::optional<uint64_t> ttl_s)
    : inner_(max_capacity, ttl_of(ttl_s)) {}

core::Result<std::optional<core::Vector>> MemoryEmbeddingCache::get(std::string_view key, const rt::CancelToken&) {
  auto value = inner_.get(key);
  if (!value) return std::optional<core::Vector>();
  // Copies the whole vector, so the caller may change its own freely.
  return std::optional<core::Vector>(*value);
}

core::Result<void> MemoryEmbeddingCache::put(std::string_view key, core::Vector value, const rt::CancelToken&) {
  inner_.put(key, std::make_shared<const core::Vector>(std::move(value)));
  return {};
}

core::Result<void> MemoryEmbeddingCache::remove(std::string_view key, const rt::CancelToken&) {
  inner_.remove(key);
  return {};
}

core::Result<void> MemoryEmbeddingCache::clear(const rt::CancelToken&) {
  inner_.clear();
  return {};
}

}  // namespace corvane::cache
