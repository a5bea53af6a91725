/*
 * Turns a connection URL into a RedisAddress, or returns an error text at the first part that does
 * not fit. String views are narrowed step by step: the scheme is cut off, the rest is split at the
 * first slash into authority and path, and credentials, host, port and database are read from
 * those pieces. A port or database that is absent leaves the default of RedisAddress in place.
 */
#include "cache/redis_url.hpp"

#include <charconv>

namespace corvane::cache {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the '%'. In "%4" i + 2 equals the size and decoding fails; "%41"
    // passes and gives 4 × 16 + 1 = 65, the letter 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url) {
  using std::unexpected;
  constexpr std::string_view kPlain = "redis://";
  constexpr std::string_view kTls = "rediss://";
  if (url.starts_with(kTls)) return unexpected("TLS URLs (rediss://) are not supported by this build");
  if (!url.starts_with(kPlain)) return unexpected("invalid URL: the scheme must be redis://");
  std::string_view rest = url.substr(kPlain.size());
  // The search covers the credentials too, so a '?' or '#' in a password has to arrive
  // percent-encoded.
  if (rest.find_first_of("?#") != std::string_view::npos)
    return unexpected("invalid URL: query and fragment are not supported");

  RedisAddress out;
  // The credentials end at the last '@' before the path (a password may hold an encoded '@' only).
  const std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits, and it does so before decoding: "u:a:b" gives the password "a:b",
    // and an encoded colon in the user name does not split it.
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return unexpected("invalid URL: bad percent-encoding in the user name");
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return unexpected("invalid URL: bad percent-encoding in the password");
      out.password = std::move(*password);
      if (!user->empty()) out.user = std::move(*user);
    } else if (!user->empty()) {
      // A bare user name with no password has nothing to authenticate with.
      return unexpected("invalid URL: a user name needs a password");
    }
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected("invalid URL: unclosed '[' in the host");
    // For "[::1]:6380" close is 4, so the host becomes "::1" without its brackets and ":6380"
    // remains for the port.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return unexpected("invalid URL: unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) return unexpected("invalid URL: empty port");
    }
  } else {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return unexpected("invalid URL: empty port");
    }
  }
  if (out.host.empty()) return unexpected("invalid URL: empty host");
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text such as "6379x", and the range check runs before the
    // narrowing to 16 bits.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return unexpected("invalid URL: invalid port number");
    out.port = static_cast<uint16_t>(value);
  }
  if (!path.empty()) {
    int64_t db = 0;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    // A lone trailing slash never gets here and keeps database 0. The signed parse accepts "-1",
    // hence the test for negatives.
    if (ec != std::errc() || end != path.data() + path.size() || db < 0)
      return unexpected("invalid URL: invalid database number");
    out.db = db;
  }
  return out;
}

}  // namespace corvane::cache
