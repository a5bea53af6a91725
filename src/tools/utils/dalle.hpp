// "image_generate": images from a text prompt through an OpenAI-compatible image endpoint
// (/images/generations); the service's image entries (URLs or base64 data) come back unchanged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

struct DalleConfig {
    std::string api_key;
    std::string base_url{kOpenAiBaseUrl};
    std::string model = "dall-e-3";
    std::chrono::nanoseconds timeout = std::chrono::seconds(120);

    explicit DalleConfig(std::string key) : api_key(std::move(key)) {}
};

class DalleImageTool final : public core::Tool {
public:
    // Other "dalle build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<DalleImageTool>> create(DalleConfig config);

    std::string name() const override { return "image_generate"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    DalleImageTool(DalleConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    DalleConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
