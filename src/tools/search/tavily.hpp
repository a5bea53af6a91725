// "web_search" and "web_extract" over Tavily. The key travels in the JSON body, so these requests
// never follow a redirect to another origin (the body would go along).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools::search {

inline constexpr std::string_view kTavilyBaseUrl = "https://api.tavily.com";

struct TavilyConfig {
    std::string api_key;
    std::string base_url;
    std::string search_depth;
    std::chrono::nanoseconds timeout;
};

class TavilySearchTool final : public core::Tool {
public:
    // Other "http build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<TavilySearchTool>> create(TavilyConfig config);

    std::string name() const override { return "web_search"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    TavilySearchTool(TavilyConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    TavilyConfig config_;
    net::HttpClient client_;
};

class TavilyExtractTool final : public core::Tool {
public:
    // Built as the search tool is; search_depth is carried but not used.
    static core::Result<std::shared_ptr<TavilyExtractTool>> create(TavilyConfig config);

    std::string name() const override { return "web_extract"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    TavilyExtractTool(TavilyConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    TavilyConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools::search
