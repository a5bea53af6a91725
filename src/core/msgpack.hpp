// MessagePack form of messages and agent states: every record a positional array
// in field order (no field names), unset optional fields left out, variant tags
// as first elements, smallest length and integer headers, floats always float64.
// Written only (agent-run checkpoints); nothing reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::core {

// Appends MessagePack items to a byte string.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) noexcept : out_(out) {}

  // Sizes past 2^32 - 1 have no MessagePack header; they throw std::length_error
  // (reported by the functions below as an encoding error).
  void array_header(size_t n);
  void map_header(size_t n);
  void str(std::string_view s);
  void uint(uint64_t v);
  void sint(int64_t v);  // non-negative values take the unsigned forms
  void f64(double v);
  void boolean(bool b) { out_.push_back(b ? '\xC3' : '\xC2'); }
  void nil() { out_.push_back('\xC0'); }

  std::string& out() noexcept { return out_; }

 private:
  void be(uint64_t v, int bytes);
  std::string& out_;
};

// Each appends one item to `buf`. The only failure is a buffer that cannot grow
// (or a length no header can hold): a Serialization error; `buf` then holds a
// partial item and should be discarded.
Result<void> json_value_to_msgpack(const nlohmann::json& value, std::string& buf);
Result<void> tool_call_to_msgpack(const ToolCall& call, std::string& buf);
Result<void> content_part_to_msgpack(const ContentPart& part, std::string& buf);
Result<void> message_to_msgpack(const Message& message, std::string& buf);

// [messages, iterations]: the checkpoint bytes of an agent run.
Result<std::string> agent_state_to_msgpack(const AgentState& state);

}  // namespace corvane::core
