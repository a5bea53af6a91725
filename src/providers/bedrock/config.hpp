// Bedrock configuration, endpoint and signed requests: what the chat models (InvokeModel and
// Converse) and the embeddings share. Every request is a JSON POST to "/model/{id}/{operation}"
// under the runtime endpoint, signed with AWS Signature Version 4 for the service "bedrock".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"
#include "net/sigv4.hpp"
#include "providers/request_hook.hpp"

namespace corvane::providers::bedrock {

struct BedrockConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // signed and sent as x-amz-security-token
  std::string region;                        // default endpoint host and signing scope
  std::string model_id;                      // request path (percent-encoded), model name
  std::optional<std::string> endpoint_override;  // base URL used instead of the regional endpoint
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;  // chat models only
  uint32_t max_tokens = 4096;  // output limit of requests whose options carry none
};

// Stores `hook` in the configuration, replacing any earlier one.
BedrockConfig bedrock_config_with_on_request(BedrockConfig config, RequestHookPtr hook);

struct BedrockEndpoint {
  std::string host;      // as the Host header will carry it (a port stays part of it)
  std::string base_url;  // without trailing "/"; request paths are appended to it
};

// The regional runtime endpoint, or the override with every trailing "/" removed. A region that is
// not a DNS label (ASCII letters, digits, "-") forms no host: that is "send: {}", since the
// request could not be sent anywhere sensible.
core::Result<BedrockEndpoint> bedrock_endpoint(std::string_view region,
                                               const std::optional<std::string>& endpoint_override);

// One signed POST of a JSON body to one model's operations. Immutable; shared by concurrent calls.
class SignedRequester {
 public:
  SignedRequester(net::SigV4Signer credentials, std::string region, std::string model_id,
                  std::optional<std::string> endpoint_override)
      : signer_(std::move(credentials)),
        region_(std::move(region)),
        model_id_(std::move(model_id)),
        endpoint_override_(std::move(endpoint_override)) {}

  struct Prepared {
    net::Request request;
    std::string host;
  };

  // The request for "/model/{id}/{operation}" carrying `payload`, signed at the current time. The
  // path is sent with the model id encoded once and signed with every segment encoded once more,
  // as the service checks it; a path prefix of the override is sent but not signed.
  core::Result<Prepared> prepare(std::string_view operation, std::string payload) const;

  const std::string& model_id() const noexcept { return model_id_; }

 private:
  net::SigV4Signer signer_;
  std::string region_;
  std::string model_id_;
  std::optional<std::string> endpoint_override_;
};

}  // namespace corvane::providers::bedrock
