// The Converse wire format: one request and one reply shape for every model family on Bedrock, and
// the Converse stream, one stream event per event-stream frame. No I/O here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "net/aws_event_stream.hpp"

namespace corvane::providers::bedrock {

nlohmann::json bedrock_converse_body(const std::vector<core::Message>& messages, uint32_t default_max_tokens,
                                     const core::ChatOptions& options);

// "converse: missing output" / "converse: missing output.message"; everything else has a default.
core::Result<core::ChatResponse> parse_converse_reply(const nlohmann::json& reply, std::string model);

class ConverseStreamState {
 public:
  enum class Step { more, failed };

  explicit ConverseStreamState(std::string model) : model_(std::move(model)) {}

  Step on_frame(const net::EventStreamFrame& frame, std::vector<core::Result<core::ChatStreamEvent>>& out);
  // "messageStop" has arrived: the reply is whole.
  bool complete() const { return stopped_; }
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::map<uint64_t, core::ToolCall> calls_;
  std::map<uint64_t, std::string> arguments_;
  core::Usage usage_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  uint64_t latest_index_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::providers::bedrock
