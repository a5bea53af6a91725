// OpenAI chat models: chat completions (also every OpenAI-compatible server) and the Responses
// endpoint. Immutable after construction; one HTTP client each, shared by concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/request_hook.hpp"

namespace corvane::providers::openai {

// The public API root; request paths are appended to it.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAIChatConfig {
  std::string api_key;
  std::string base_url;  // "/chat/completions" is appended as is
  std::string model;
  std::optional<std::string> organization;  // sent as "OpenAI-Organization" when present
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;
};

class OpenAIChat final : public core::ChatModel {
 public:
  // Builds the model's HTTP client; "http build: {}" when it cannot.
  static core::Result<std::shared_ptr<OpenAIChat>> create(OpenAIChatConfig config);

  std::string_view name() const override { return config_.model; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

  const OpenAIChatConfig& config() const noexcept { return config_; }

 private:
  OpenAIChat(OpenAIChatConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  net::Request request(const nlohmann::json& body) const;

  OpenAIChatConfig config_;
  net::HttpClient client_;
};

struct OpenAIResponsesConfig {
  std::string api_key;
  std::string base_url;  // "/responses" is appended as is
  std::string model;
  std::optional<std::string> organization;
  std::optional<std::string> instructions;
  std::optional<std::string> previous_response_id;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;
};

class OpenAIResponses final : public core::ChatModel {
 public:
  static core::Result<std::shared_ptr<OpenAIResponses>> create(OpenAIResponsesConfig config);

  std::string_view name() const override { return config_.model; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  // Always fails: the endpoint's own stream events are not read.
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

 private:
  OpenAIResponses(OpenAIResponsesConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

  OpenAIResponsesConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::openai
