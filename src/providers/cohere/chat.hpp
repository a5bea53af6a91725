// Cohere chat (the v2 "/v2/chat" endpoint): invoke and server-sent-event streams. Immutable; one
// HTTP client, shared by concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/request_hook.hpp"

namespace corvane::providers::cohere {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.cohere.com";

struct CohereConfig {
  std::string api_key;
  std::string base_url;  // trailing "/" removed before "/v2/chat" is appended
  std::string model;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  RequestHookPtr on_request;
};

class CohereChat final : public core::ChatModel {
 public:
  static core::Result<std::shared_ptr<CohereChat>> create(CohereConfig config);

  std::string_view name() const override { return config_.model; }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

 private:
  CohereChat(CohereConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
  net::Request request(const nlohmann::json& body) const;

  CohereConfig config_;
  net::HttpClient client_;
};

// `base` without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view base);

}  // namespace corvane::providers::cohere
