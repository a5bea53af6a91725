/*
 * Works out where a Bedrock request goes and builds it signed. The endpoint is resolved first
 * because its host goes into the signature, then the path is encoded once for the URL and once
 * more for signing, and the signature headers are added to the POST. Nothing is kept between
 * calls: each request resolves its endpoint and reads the clock anew.
 */
#include "providers/bedrock/config.hpp"

#include <array>
#include <chrono>

#include <fmt/core.h>

namespace corvane::providers::bedrock {
namespace {

// The region becomes part of the host name, so a character such as '/' or '.' would change which
// host is addressed.
bool is_dns_label(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

BedrockConfig bedrock_config_with_on_request(BedrockConfig config, RequestHookPtr hook) {
  config.on_request = std::move(hook);
  return config;
}

core::Result<BedrockEndpoint> bedrock_endpoint(std::string_view region,
                                               const std::optional<std::string>& endpoint_override) {
  BedrockEndpoint out;
  if (endpoint_override) {
    // An override replaces the regional host, so the region is not checked here; it still goes
    // into the signature.
    out.base_url = *endpoint_override;
  } else {
    if (!is_dns_label(region))
      return core::fail(core::Error::provider(
          fmt::format("send: region `{}` is not a DNS label (letters, digits and '-')", region)));
    out.base_url = fmt::format("https://bedrock-runtime.{}.amazonaws.com", region);
  }
  while (!out.base_url.empty() && out.base_url.back() == '/') out.base_url.pop_back();
  std::string_view rest = out.base_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  out.host = std::string(rest.substr(0, rest.find('/')));
  return out;
}

core::Result<SignedRequester::Prepared> SignedRequester::prepare(std::string_view operation,
                                                                 std::string payload) const {
  auto endpoint = bedrock_endpoint(region_, endpoint_override_);
  if (!endpoint) return core::fail(std::move(endpoint.error()));
  const std::string path = fmt::format("/model/{}/{}", net::sigv4_uri_encode(model_id_), operation);
  // The service compares against each segment encoded twice ("%3A" is signed as "%253A"); "/" and
  // the unreserved characters are unchanged by the second pass.
  const std::string signed_path = net::sigv4_uri_encode(path);
  // The content type is signed, so it must stay equal to the one given to the POST below.
  const std::array<std::pair<std::string_view, std::string_view>, 1> extra{{{"content-type", "application/json"}}};
  net::SigV4Headers auth = signer_.sign(net::SigV4Request{
      .method = "POST",
      .host = endpoint->host,
      .path = signed_path,
      .query = {},
      .payload = payload,
      .headers = extra,
      .region = region_,
      .service = "bedrock",
      .time = std::chrono::system_clock::now(),
  });
  // `payload` may be moved only now, after the signer has read it.
  Prepared out{net::Request::post(endpoint->base_url + path, std::move(payload), "application/json"),
               std::move(endpoint->host)};
  out.request.header("authorization", std::move(auth.authorization), true);
  out.request.header("x-amz-date", std::move(auth.x_amz_date));
  out.request.header("x-amz-content-sha256", std::move(auth.x_amz_content_sha256));
  if (auth.x_amz_security_token) out.request.header("x-amz-security-token", std::move(*auth.x_amz_security_token), true);
  return out;
}

}  // namespace corvane::providers::bedrock
