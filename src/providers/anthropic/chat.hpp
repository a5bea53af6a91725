// The Anthropic Messages chat model. Immutable after construction; one HTTP client, shared by
// concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/request_hook.hpp"

namespace corvane::providers::anthropic {

// The public API root, version path included; "/messages" is appended to it.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kApiVersion = "2023-06-01";

struct AnthropicConfig {
  std::string api_key;   // sent as "x-api-key", marked sensitive
  std::string base_url;  // "/messages" is appended as is
  std::string model;
  std::string anthropic_version = std::string(kApiVersion);
  std::optional<uint32_t> thinking_budget;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;
  uint32_t max_tokens = 4096;  // when a call's options give none
};

class AnthropicChat final : public core::ChatModel {
 public:
  // Builds the model's HTTP client; "http build: {}" when it cannot.
  static core::Result<std::shared_ptr<AnthropicChat>> create(AnthropicConfig config);

  std::string_view name() const override { return config_.model; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

  const AnthropicConfig& config() const noexcept { return config_; }

 private:
  AnthropicChat(AnthropicConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  nlohmann::json body(const std::vector<core::Message>& messages, const core::ChatOptions& options, bool stream) const;
  // Calls the hook, then makes the POST with the key and version headers.
  net::Request request(const nlohmann::json& body) const;

  AnthropicConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::anthropic
