// Redis connection URLs: redis://[user[:password]@]host[:port][/db]
//
// The user and password may be percent-encoded; a host may be an IPv6 address in brackets; the port
// defaults to 6379 and the database to 0. "rediss://" (TLS) is refused: this build speaks plain TCP
// only. Error texts never repeat the URL, so a password in it never reaches a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cache {

struct RedisAddress {
  std::string host;
  uint16_t port = 6379;
  std::optional<std::string> user;      // present only with a password
  std::optional<std::string> password;
  int64_t db = 0;
};

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url);

}  // namespace corvane::cache
