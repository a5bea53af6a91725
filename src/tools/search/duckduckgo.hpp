// "web_search" over DuckDuckGo's Instant Answer API (no key): the abstract, then related topics.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools::search {

inline constexpr std::string_view kDuckDuckGoBaseUrl = "https://api.duckduckgo.com";

struct DuckDuckGoConfig {
    std::string base_url;
    std::chrono::nanoseconds timeout;
};

// The result list of an Instant Answer, at most `count` long.
nlohmann::json duckduckgo_results(const nlohmann::json& answer, std::size_t count);

class DuckDuckGoSearchTool final : public core::Tool {
public:
    // Other "http build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<DuckDuckGoSearchTool>> create(DuckDuckGoConfig config);

    std::string name() const override { return "web_search"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    DuckDuckGoSearchTool(DuckDuckGoConfig config, net::HttpClient client)
        : config_(std::move(config)), client_(std::move(client)) {}
    DuckDuckGoConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools::search
