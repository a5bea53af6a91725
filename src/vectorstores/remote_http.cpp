/*
 * Supplies the stateless pieces from which the HTTP stores build their clients and requests, so
 * that paths, vectors and errors take the same form in each.
 */
#include "vectorstores/remote_http.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace corvane::vectorstores {

std::string trim_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep both table indexes below within 0 to 15, also for values above 127.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "." is 0x2E, giving "2", then "E", so "%2E".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

nlohmann::json vector_json(std::span<const float> v) {
  nlohmann::json out = nlohmann::json::array();
  auto& arr = out.get_ref<nlohmann::json::array_t&>();
  arr.reserve(v.size());
  // Widening a float to double loses nothing.
  for (float f : v) arr.emplace_back(double(f));
  return out;
}

core::Result<net::HttpClient> build_client(std::chrono::nanoseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error().text)));
  return std::move(*client);
}

net::Request json_request(net::Method method, std::string url, const nlohmann::json& body) {
  net::Request r;
  r.method = method;
  r.url = std::move(url);
  r.body = core::json_dump(body);
  r.header("Content-Type", "application/json");
  return r;
}

}  // namespace corvane::vectorstores
