// The Gemini chat model, on the public API (key in the query) or on Vertex (bearer token on a
// project- and location-scoped path). Immutable after construction; one HTTP client, shared by
// concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/request_hook.hpp"

namespace corvane::providers::gemini {

// The public API origin; the model path is appended to it.
inline constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";

struct VertexConfig {
  std::string project;
  std::string location;
  std::string access_token;  // sent as "Authorization: Bearer {}", marked sensitive; never refreshed
  // The base URL is the regional endpoint built from `location`: a location that is not a DNS
  // label would move the host (and the token with it), so such a request is refused.
  bool host_from_location = false;
};

struct GeminiConfig {
  std::string api_key;   // the "key" query parameter on the public API; unused on Vertex
  std::string base_url;  // an origin; trailing "/" characters are removed before use
  std::string model;
  std::optional<VertexConfig> vertex;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;
};

// The configuration with `hook` as its request hook, replacing any set before.
GeminiConfig gemini_config_with_on_request(GeminiConfig config, RequestHookPtr hook);

class GeminiChat final : public core::ChatModel {
 public:
  // Builds the model's HTTP client; "http build: {}" when it cannot.
  static core::Result<std::shared_ptr<GeminiChat>> create(GeminiConfig config);

  std::string_view name() const override { return config_.model; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

  const GeminiConfig& config() const noexcept { return config_; }

 private:
  GeminiChat(GeminiConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
  // Calls the hook, then forms the URL and authentication for `method`.
  core::Result<net::Request> request(std::string_view method, const nlohmann::json& body) const;

  GeminiConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::gemini
