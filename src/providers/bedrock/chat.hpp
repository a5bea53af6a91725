// Bedrock chat models: `BedrockChat` (InvokeModel with Anthropic Messages bodies) and
// `BedrockConverseChat` (Converse). Both are built from one `BedrockConfig` with its HTTP client and
// differ only in their wire format. Immutable; shared by concurrent calls.
#pragma once

#include <memory>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/bedrock/config.hpp"

namespace corvane::providers::bedrock {

// What both chat models hold: the configuration, its signer and the HTTP client.
struct BedrockChatState {
  BedrockConfig config;
  SignedRequester requester;
  net::HttpClient client;
};

class BedrockChat final : public core::ChatModel {
 public:
  // Builds the HTTP client; "http build: {}" when it cannot.
  static core::Result<std::shared_ptr<BedrockChat>> create(BedrockConfig config);

  std::string_view name() const override { return state_->config.model_id; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

 private:
  explicit BedrockChat(std::shared_ptr<const BedrockChatState> state) : state_(std::move(state)) {}
  std::shared_ptr<const BedrockChatState> state_;
};

class BedrockConverseChat final : public core::ChatModel {
 public:
  static core::Result<std::shared_ptr<BedrockConverseChat>> create(BedrockConfig config);

  std::string_view name() const override { return state_->config.model_id; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

 private:
  explicit BedrockConverseChat(std::shared_ptr<const BedrockChatState> state) : state_(std::move(state)) {}
  std::shared_ptr<const BedrockChatState> state_;
};

}  // namespace corvane::providers::bedrock
