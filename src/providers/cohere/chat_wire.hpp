// The Cohere v2 chat wire format: request body, reply, and the server-sent-event stream whose JSON
// events name their kind in "type". No I/O here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::providers::cohere {

nlohmann::json cohere_build_body(std::string_view model, const std::vector<core::Message>& messages,
                                 const core::ChatOptions& options, bool stream);

// "cohere: missing `message`" when the reply has none; everything else has a default.
core::Result<core::ChatResponse> parse_cohere_reply(const nlohmann::json& reply, std::string model);

class CohereStreamState {
 public:
  explicit CohereStreamState(std::string model) : model_(std::move(model)) {}

  // One event's data text; what it yields is appended to `out`. Data that is not a JSON object is
  // skipped.
  void on_data(std::string_view data, std::vector<core::ChatStreamEvent>& out);
  // "message-end" has arrived: the reply is whole.
  bool complete() const { return ended_; }
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  std::vector<std::string> arguments_;
  core::Usage usage_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  bool ended_ = false;
};

}  // namespace corvane::providers::cohere
