// "tts_speak": text to an audio file through an OpenAI-compatible speech endpoint (/audio/speech).
// The audio is written to the path the call names; an existing file is replaced only when that
// path ends in the format's extension, so a model-chosen path never destroys an unrelated file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

struct TtsConfig {
    std::string api_key;
    std::string base_url{kOpenAiBaseUrl};
    std::string model = "tts-1";
    std::chrono::nanoseconds timeout = std::chrono::seconds(120);
    std::uint64_t max_text_len = 4096;  // bytes of UTF-8

    explicit TtsConfig(std::string key) : api_key(std::move(key)) {}
    TtsConfig&& with_max_text_len(std::uint64_t n) && {
        max_text_len = n;
        return std::move(*this);
    }
};

class TtsAudioTool final : public core::Tool {
public:
    // Other "tts build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<TtsAudioTool>> create(TtsConfig config);

    std::string name() const override { return "tts_speak"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const TtsConfig& config() const noexcept { return config_; }

private:
    TtsAudioTool(TtsConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    TtsConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
