/*
 * Turns get, remove and clear into GET, DEL and SCAN commands on one shared connection. Each goes
 * through command(), which folds connection failures and the server's error replies into one kind
 * of error; the callers check the reply's shape where they use it. The connection is the only
 * state kept between calls.
 */
#include "cache/redis_cache.hpp"

#include <charconv>

#include <fmt/core.h>

#include "cache/stored_forms.hpp"

namespace corvane::cache {
namespace {

// Adds the prefix once: errors returned by command() already carry it, so callers pass those on
// unchanged.
core::Error redis_cache_error(std::string_view text) { return core::Error::other(fmt::format("redis cache: {}", text)); }

std::string full_key(std::string_view key) {
  std::string out;
  out.reserve(kRedisKeyPrefix.size() + key.size());
  out += kRedisKeyPrefix;
  out += key;
  return out;
}

// A reply that must not be an error reply; other shapes are the caller's to check.
core::Result<RedisReply> command(const RedisConnectionPtr& conn, std::vector<std::string> args,
                                 const rt::CancelToken& token) {
  auto reply = conn->execute(std::move(args), token);
  if (!reply) return core::fail(redis_cache_error(reply.error()));
  // An error reply still counts as a successful execute, so it needs its own test, for instance
  // when GET meets a key that holds a list.
  if (reply->type == RedisReply::Type::Error) return core::fail(redis_cache_error(reply->str));
  return std::move(*reply);
}

// The keys double as the argument list of the DEL that removes them, so a size of 1 means an empty
// page.
struct ScanPage {
  uint64_t next = 0;
  std::vector<std::string> keys;  // "DEL" first, then the keys of the page
};

// The (cursor, [key...]) pair of a SCAN reply.
std::optional<ScanPage> scan_page(RedisReply r) {
  if (r.type != RedisReply::Type::Array || r.elements.size() != 2) return std::nullopt;
  const RedisReply& cursor = r.elements[0];
  RedisReply& keys = r.elements[1];
  if (cursor.type != RedisReply::Type::String || keys.type != RedisReply::Type::Array) return std::nullopt;
  ScanPage page;
  auto [end, ec] = std::from_chars(cursor.str.data(), cursor.str.data() + cursor.str.size(), page.next);
  // The whole string must be a number that fits 64 bits: "12x" is refused. A misread cursor left
  // at 0 would look like the end of the walk.
  if (ec != std::errc() || end != cursor.str.data() + cursor.str.size()) return std::nullopt;
  page.keys.reserve(keys.elements.size() + 1);
  page.keys.emplace_back("DEL");
  for (auto& k : keys.elements) {
    if (k.type != RedisReply::Type::String) return std::nullopt;
    page.keys.push_back(std::move(k.str));
  }
  return page;
}

}  // namespace

core::Result<std::shared_ptr<RedisCache>> RedisCache::connect(std::string_view url, const rt::CancelToken& token,
                                                              RedisBackoff backoff) {
  auto address = parse_redis_url(url);
  if (!address) return core::fail(redis_cache_error(address.error()));
  auto conn = RedisConnection::connect(std::move(*address), token, backoff);
  if (!conn) return core::fail(redis_cache_error(conn.error()));
  return std::make_shared<RedisCache>(std::move(*conn));
}

core::Result<std::optional<core::ChatResponse>> RedisCache::get(std::string_view key,
                                                                const rt::CancelToken& token) const {
  auto reply = command(conn_, {"GET", full_key(key)}, token);
  if (!reply) return core::fail(std::move(reply.error()));
  // Nil is a plain miss; an entry that is there but does not decode is an error, and stays on the
  // server.
  if (reply->type == RedisReply::Type::Nil) return std::optional<core::ChatResponse>();
  if (reply->type != RedisReply::Type::String)
    return core::fail(redis_cache_error("response was of incompatible type: GET did not answer a string or nil"));
  auto response = decode_cached_response(reply->str);
  if (!response) return core::fail(redis_cache_error(response.error()));
  return std::optional<core::ChatResponse>(std::move(*response));
}

core::Result<void> RedisCache::remove(std::string_view key, const rt::CancelToken& token) const {
  // The count DEL answers is not looked at, so removing an absent key succeeds.
  auto reply = command(conn_, {"DEL", full_key(key)}, token);
  if (!reply) return core::fail(std::move(reply.error()));
  return {};
}

core::Result<void> RedisCache::clear(const rt::CancelToken& token) const {
  const std::string pattern = full_key("*");
  uint64_t cursor = 0;
  for (;;) {
    auto reply = command(conn_, {"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "500"}, token);
    if (!reply) return core::fail(std::move(reply.error()));
    auto page = scan_page(std::move(*reply));
    if (!page)
      return core::fail(redis_cache_error("response was of incompatible type: SCAN did not answer a (cursor, keys) pair"));
    // A page may hold no keys while the walk goes on, and a DEL without keys would be refused by
    // the server.
    if (page->keys.size() > 1) {
      auto deleted = command(conn_, std::move(page->keys), token);
      // Batches deleted before a failure stay deleted; a later clear starts again from cursor 0.
      if (!deleted) return core::fail(std::move(deleted.error()));
    }
    // Only a returned cursor of 0 ends a SCAN, whatever the page held.
    if (page->next == 0) return {};
    cursor = page->next;
  }
}

}  // namespace corvane::cache
