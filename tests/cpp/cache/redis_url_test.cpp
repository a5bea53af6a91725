// Redis URLs (the accepted forms and the refusals, whose texts never carry the password) and the
// connection retries.
#include <gtest/gtest.h>

#include "cache/redis_url.hpp"

namespace corvane::cache {
namespace {

// Parses URL texts and checks either the resulting fields or the exact error string, then tries
// real connections to a closed local port. The parsing cases need no server. The connection cases
// do real network calls, and the first also measures elapsed time, so it takes at least the sum of
// its pauses.
TEST(RedisUrl, Accepted) {
  auto a = parse_redis_url("redis://127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 6379);
  EXPECT_EQ(a->db, 0);
  EXPECT_FALSE(a->password);

  // The password's @ is written %40 because a bare one separates the credentials from the host. An
  // empty name before the colon leaves the user unset rather than set to an empty string.
  a = parse_redis_url("redis://:s%40cret@localhost:7000/3");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "localhost");
  EXPECT_EQ(a->port, 7000);
  EXPECT_EQ(a->db, 3);
  EXPECT_EQ(a->password, "s@cret");
  EXPECT_FALSE(a->user);

  // The brackets keep the colons of an IPv6 address apart from the port's and are dropped from the
  // host. A trailing slash with no number after it is accepted.
  a = parse_redis_url("redis://alice:pw@[::1]:6380/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, 6380);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->password, "pw");
}

TEST(RedisUrl, Refused) {
  // Port 99999 is above the 65535 limit, and a colon with no port after it is refused instead of
  // falling back to the default.
  const std::pair<const char*, const char*> cases[] = {
      {"rediss://:hunter2@h", "TLS URLs (rediss://) are not supported by this build"},
      {"http://h", "invalid URL: the scheme must be redis://"},
      {"not a url", "invalid URL: the scheme must be redis://"},
      {"redis://", "invalid URL: empty host"},
      {"redis://:hunter2@h:99999", "invalid URL: invalid port number"},
      {"redis://:hunter2@h:", "invalid URL: empty port"},
      {"redis://h/x", "invalid URL: invalid database number"},
      {"redis://:hunter2%zz@h", "invalid URL: bad percent-encoding in the password"},
      {"redis://bob@h", "invalid URL: a user name needs a password"},
      {"redis://h?db=1", "invalid URL: query and fragment are not supported"},
  };
  for (auto [url, text] : cases) {
    auto a = parse_redis_url(url);
    ASSERT_FALSE(a) << url;
    EXPECT_EQ(a.error(), text);
    // This matters for the rows that contain hunter2: their errors must name the problem without
    // quoting the URL.
    EXPECT_EQ(a.error().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::cache

#include <chrono>

#include <fmt/core.h>

#include "cache/redis_cache.hpp"

namespace corvane::cache {
namespace {

// A port with nothing listening: connecting is retried 6 times with doubling pauses, then fails.
TEST(RedisConnection, RetriesWithBackoffThenFails) {
  const int port = 1;  // privileged and unused on test machines: refused at once
  const auto start = std::chrono::steady_clock::now();
  auto r = RedisCache::connect(fmt::format("redis://:hunter2@127.0.0.1:{}", port), {},
                               RedisBackoff{6, std::chrono::milliseconds(2)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Only the prefix is compared here; the exact text is checked in the case without retries below.
  EXPECT_TRUE(r.error().to_string().starts_with("other: redis cache: ")) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("hunter2"), std::string::npos);
  // Six pauses of 2, 4, 8, 16, 32 and 64 ms add up to 126 ms. It is only a lower bound, since a
  // loaded machine can take longer.
  EXPECT_GE(took, std::chrono::milliseconds(2 * 63));  // 2 ms × (1 + 2 + ... + 32)

  auto refused = RedisCache::connect("redis://127.0.0.1:1", {}, RedisBackoff{0, std::chrono::milliseconds(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "other: redis cache: Connection refused");
}

}  // namespace
}  // namespace corvane::cache
