// Assembles a streamed chat-completions reply: turns each server-sent event's data into stream
// events and keeps what the final Done response needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "providers/stream_end.hpp"

namespace corvane::providers::openai {

// Streamed tool calls are indexed by the server; a reply may open at most this many, so a
// faulty server cannot make the list grow without bound.
inline constexpr uint32_t kMaxStreamToolCalls = 1024;

class ChatStreamAssembler {
 public:
  explicit ChatStreamAssembler(std::string model) : model_(std::move(model)) {}

  // done: "[DONE]" seen, call finish(); failed: an error item was appended (a chunk that is not
  // JSON, or one carrying an "error" object: the generation failed).
  using Step = StreamStep;

  // Handles the data of one event, appending the events it yields to `out`.
  Step on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out);

  // A finish reason has arrived: a body that ends without "[DONE]" after it is still whole.
  bool complete() const { return finish_seen_; }

  // The final response, assembled from everything seen; call once.
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  std::vector<std::string> args_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  bool finish_seen_ = false;
  core::Usage usage_;
};

}  // namespace corvane::providers::openai
