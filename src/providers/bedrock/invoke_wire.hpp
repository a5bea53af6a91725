// The InvokeModel wire format of Anthropic models on Bedrock: the Messages request body, the reply,
// and the stream, whose event-stream "chunk" frames carry base64-wrapped Anthropic stream events.
// No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/keyed_hash.hpp"
#include "core/records.hpp"
#include "net/aws_event_stream.hpp"

namespace corvane::providers::bedrock {

// The request body; `default_max_tokens` applies when the options carry none. Cannot fail.
nlohmann::json bedrock_anthropic_body(uint32_t default_max_tokens, const std::vector<core::Message>& messages,
                                      const core::ChatOptions& options);

// The reply of invoke; "bedrock: missing content blocks" when "content" is not an array.
core::Result<core::ChatResponse> parse_invoke_reply(const nlohmann::json& reply, std::string model);

// The state of one streamed answer, fed frame by frame.
class InvokeStreamState {
 public:
  enum class Step { more, failed };

  explicit InvokeStreamState(std::string model) : model_(std::move(model)) {}

  // Appends what the frame yields to `out`; `failed` when it ended the stream with an error item.
  Step on_frame(const net::EventStreamFrame& frame, std::vector<core::Result<core::ChatStreamEvent>>& out);
  // The reply said that it is finished ("message_stop", or a stop reason in "message_delta").
  bool complete() const { return stopped_; }
  // The final response once the body has ended.
  core::ChatResponse finish();

 private:
  Step on_event(const nlohmann::json& event, std::vector<core::Result<core::ChatStreamEvent>>& out);

  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  std::vector<std::string> arguments_;
  // Content-block index of each started tool-use block -> its position among the tool calls. The
  // indices are the reply's (std::hash of an integer is the integer): keyed.
  core::KeyedMap<uint64_t, uint32_t> positions_;
  uint32_t prompt_ = 0;
  uint32_t completion_ = 0;
  core::FinishReason finish_ = core::FinishReason::Stop;
  bool stopped_ = false;
};

// The text of an event-stream payload, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::providers::bedrock
