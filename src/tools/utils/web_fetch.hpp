// "web_fetch": the readable text of one web page per call (GET, HTML to text, a length limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools {

struct WebFetchConfig {
    std::chrono::nanoseconds timeout;
    std::uint64_t default_max_chars;  // 0: no limit
    std::string user_agent;
    bool strip_boilerplate;
};

class WebFetchTool final : public core::Tool {
public:
    // Other "web_fetch build: {}" for a user agent no header can carry or a client that cannot be built.
    static core::Result<std::shared_ptr<WebFetchTool>> create(WebFetchConfig config);

    std::string name() const override { return "web_fetch"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const WebFetchConfig& config() const noexcept { return config_; }

private:
    WebFetchTool(WebFetchConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    WebFetchConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
