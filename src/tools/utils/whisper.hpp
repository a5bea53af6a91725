// "whisper_transcribe": a local audio file to text through an OpenAI-compatible transcription
// endpoint (/audio/transcriptions), uploaded as multipart/form-data. Only a regular file is read,
// and never more than the size cap allows, so no path can hang the call or fill memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

struct WhisperConfig {
    std::string api_key;
    std::string base_url{kOpenAiBaseUrl};
    std::string model = "whisper-1";
    std::chrono::nanoseconds timeout = std::chrono::seconds(120);
    std::uint64_t max_file_size_bytes = 26214400;

    explicit WhisperConfig(std::string key) : api_key(std::move(key)) {}
};

// The upload's file name (the path's last component when it is UTF-8, else "audio") and the
// content type its extension gives.
struct UploadName {
    std::string file_name;
    std::string content_type;
};
UploadName upload_name(std::string_view path);

// "----corvanewhisper" and the wall clock in nanoseconds as 32 lower-case hex digits.
std::string multipart_boundary();

// The multipart framing around the file's bytes: what goes before them, and what goes after (the
// text fields in order, then the closing boundary). A file name is escaped as browsers do it.
struct MultipartFrame {
    std::string head;
    std::string tail;
};
MultipartFrame multipart_frame(std::string_view boundary, const UploadName& name,
                               std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> fields);

class WhisperTranscribeTool final : public core::Tool {
public:
    // Other "whisper build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<WhisperTranscribeTool>> create(WhisperConfig config);

    std::string name() const override { return "whisper_transcribe"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    WhisperTranscribeTool(WhisperConfig config, net::HttpClient client)
        : config_(std::move(config)), client_(std::move(client)) {}
    WhisperConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
