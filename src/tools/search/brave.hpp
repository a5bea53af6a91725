// "web_search" over the Brave Search API; the key goes in a request header.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools::search {

inline constexpr std::string_view kBraveBaseUrl = "https://api.search.brave.com";

struct BraveSearchConfig {
    std::string api_key;
    std::string base_url;
    std::chrono::nanoseconds timeout;
};

class BraveSearchTool final : public core::Tool {
public:
    // Other "http build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<BraveSearchTool>> create(BraveSearchConfig config);

    std::string name() const override { return "web_search"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    BraveSearchTool(BraveSearchConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    BraveSearchConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools::search
