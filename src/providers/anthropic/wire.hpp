// The Anthropic Messages wire format: the request body built from messages and options, the
// reading of a whole reply, and the assembly of a streamed one. No I/O here, so each side is
// testable on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::providers::anthropic {

// The forced tool through which a "json_schema" response format is answered.
inline constexpr std::string_view kSubmitToolName = "corvane__submit_response";
inline constexpr std::string_view kSubmitToolDescription =
    "Submit your final response. Always call this \u2014 never reply with plain text.";

// What of the model's configuration the body needs.
struct BodySettings {
  std::string_view model;
  uint32_t max_tokens = 4096;               // used when the options carry none
  std::optional<uint32_t> thinking_budget;  // asks for extended thinking when present
};

// A {"type": "text"} content block.
nlohmann::json text_block(std::string text);
// A {"type": "image"} content block: a "url" source for an image URL, else a "base64" one.
nlohmann::json image_block(const core::ImageSource& src);

// The request body; `stream` only changes the "stream" flag. Cannot fail.
nlohmann::json anthropic_build_body(const BodySettings& settings, const std::vector<core::Message>& messages,
                                    const core::ChatOptions& options, bool stream);

// The reply of a non-streamed call: text, thinking (wrapped in "[thinking]" lines), tool calls and
// the forced tool's input as the text. "missing content blocks" when there is no "content" array.
core::Result<core::ChatResponse> parse_anthropic_reply(const nlohmann::json& reply, std::string model);

// Assembles a streamed reply from the data of its server-sent events.
class AnthropicStreamAssembler {
 public:
  explicit AnthropicStreamAssembler(std::string model) : model_(std::move(model)) {}

  // Handles one event's data; appends the item it yields, if any, to `out`. Returns false when
  // that item is the error that ends the stream (an "error" event of the service).
  bool on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out);

  // The reply said that it is finished ("message_stop", or a stop reason in "message_delta").
  bool complete() const { return stopped_; }

  // The final response, assembled from everything seen; call once.
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  std::vector<std::string> args_;
  // The service numbers "index" over all content blocks; tool calls are numbered apart.
  std::map<uint64_t, uint32_t> call_of_block_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  bool stopped_ = false;
  core::Usage usage_;
};

}  // namespace corvane::providers::anthropic
