// A tool that posts an agent's message to one incoming webhook fixed at construction: Slack- or
// Discord-style chat hooks, or a generic endpoint that receives the agent's own JSON. The URL is a
// credential (whoever knows it can post): no error text quotes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools {

enum class WebhookPreset : std::uint8_t { Slack, Discord, Generic };

struct WebhookConfig {
    std::string url;
    WebhookPreset preset = WebhookPreset::Slack;
    std::string name;
    std::string description;
    std::chrono::nanoseconds timeout;
};

class WebhookTool final : public core::Tool {
public:
    // Other "webhook build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<WebhookTool>> create(WebhookConfig config);

    std::string name() const override { return config_.name; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const WebhookConfig& config() const noexcept { return config_; }

private:
    WebhookTool(WebhookConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    WebhookConfig config_;
    net::HttpClient client_;
};

// `text` with every quotation of `url`'s path and query replaced by "[redacted]".
std::string redact_url_secrets(std::string text, std::string_view url);

}  // namespace corvane::tools
