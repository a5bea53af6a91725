// RedisCache: reads and deletes chat responses that other programs store on a Redis server under
// "corvane:cache:" + key, in the stored response form (stored_forms.hpp). It never writes entries.
// `clear` walks the prefix with SCAN (COUNT 500) and deletes each non-empty batch with one DEL, so
// nothing outside the prefix is touched. Every failure is Other "redis cache: {}".
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "cache/redis_conn.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::cache {

inline constexpr std::string_view kRedisKeyPrefix = "corvane:cache:";

class RedisCache {
 public:
  // Parses the URL and makes the first connection before returning.
  static core::Result<std::shared_ptr<RedisCache>> connect(std::string_view url, const rt::CancelToken& token,
                                                           RedisBackoff backoff = {});
  explicit RedisCache(RedisConnectionPtr conn) : conn_(std::move(conn)) {}

  core::Result<std::optional<core::ChatResponse>> get(std::string_view key, const rt::CancelToken& token) const;
  // The interface's `delete`.
  core::Result<void> remove(std::string_view key, const rt::CancelToken& token) const;
  core::Result<void> clear(const rt::CancelToken& token) const;

 private:
  RedisConnectionPtr conn_;
};

using RedisCachePtr = std::shared_ptr<RedisCache>;

}  // namespace corvane::cache
