// The Gemini wire format (public API and Vertex): the generateContent body built from messages
// and options, the request URLs, the reading of a whole reply, the assembly of a streamed one, and
// the batchEmbedContents request and reply. No I/O here, so each side is testable on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::providers::gemini {

// The request body of generateContent and streamGenerateContent. Cannot fail.
nlohmann::json gemini_build_body(const std::vector<core::Message>& messages, const core::ChatOptions& options);

// `base_url` without its trailing "/" characters.
std::string_view trim_base_url(std::string_view base_url) noexcept;

// "{base}/v1beta/models/{model}:{method}" with "key={api_key}" joined to the method's own query
// by "&", or as the query of its own. Nothing is escaped.
std::string public_url(std::string_view base_url, std::string_view model, std::string_view method,
                       std::string_view api_key);

// "{base}/v1/projects/{project}/locations/{location}/publishers/google/models/{model}:{method}".
std::string vertex_url(std::string_view base_url, std::string_view project, std::string_view location,
                       std::string_view model, std::string_view method);

// The regional endpoint of a Vertex location: "https://{location}-aiplatform.googleapis.com".
std::string vertex_default_base_url(std::string_view location);

// A location fit to stand in a host name: ASCII letters, digits and "-", at least one.
bool is_dns_label(std::string_view text) noexcept;

// The reply of generateContent. "gemini: no candidates" when there is no first candidate; every
// other malformed field takes its default. Tool-call ids count from 0 within the reply.
core::Result<core::ChatResponse> parse_gemini_reply(const nlohmann::json& reply, std::string model);

// Assembles a streamed reply from the data of its server-sent events. Function calls are
// collected silently; their ids count across the whole stream.
class GeminiStreamAssembler {
 public:
  explicit GeminiStreamAssembler(std::string model) : model_(std::move(model)) {}

  // Appends a Delta for each non-empty text part of the event; never ends the stream.
  bool on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out);
  // A finish reason has arrived: the service's last event of a whole reply carries one.
  bool complete() const { return finish_seen_; }
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  bool finish_seen_ = false;
  core::Usage usage_;
};

// "models/{model}" unless `model` already starts with "models/".
std::string embed_model_path(std::string_view model);

// {"requests": [...]}: one entry per text with "model", "content", and "task_type" and
// "output_dimensionality" when given.
nlohmann::json embed_request_body(std::string_view model_path, const std::vector<std::string>& texts,
                                  const std::optional<std::string>& task_type,
                                  std::optional<uint64_t> output_dimensionality);

// The vectors of a batchEmbedContents reply, in reply order.
core::Result<std::vector<std::vector<float>>> parse_embed_reply(const nlohmann::json& reply);

}  // namespace corvane::providers::gemini
