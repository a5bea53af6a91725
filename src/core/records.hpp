// The records every subsystem exchanges: messages, tool calls and schemas, chat
// options and responses, stream events, documents. Plain values: a copy is deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.hpp"

namespace corvane::core {

// Ordinals are part of the compact encoding of cached responses.
enum class Role : uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant", "tool".
std::string_view role_text(Role role) noexcept;
// Exact, case-sensitive match of the four texts.
std::optional<Role> role_from_text(std::string_view text) noexcept;

struct ImageUrl {
  std::string url;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

struct ImageBase64 {
  std::string media_type;
  std::string data;  // base64 text, never decoded here
  friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
};

// Where an image's bytes come from. Alternatives in declared order: Url, Base64.
using ImageSource = std::variant<ImageUrl, ImageBase64>;

struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ImagePart {
  ImageSource source;
  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

// One part of a message's content. Alternatives in declared order: Text, Image.
using ContentPart = std::variant<TextPart, ImagePart>;

struct ToolCall {
  std::string id;
  std::string name;
  JsonValue arguments;  // any JSON value, held unchanged
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolSchema {
  std::string name;
  std::string description;
  JsonValue parameters;  // JSON Schema of the arguments
  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

struct Message {
  Role role = Role::User;
  std::vector<ContentPart> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  bool cache = false;  // prompt-cache breakpoint

  // Text messages: one text part, nothing else set.
  static Message system(std::string text);
  static Message user(std::string text);
  // Answer to the tool call `tool_call_id`.
  static Message tool_result(std::string tool_call_id, std::string text);

  friend bool operator==(const Message&, const Message&) = default;
};

// The text parts of a message in order, joined with nothing between them.
std::string message_text(const Message& message);

struct ChatOptions {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<std::vector<std::string>> stop;
  std::optional<uint64_t> seed;
  std::vector<ToolSchema> tools;
  std::optional<JsonValue> response_format;
  std::optional<JsonValue> tool_choice;
  friend bool operator==(const ChatOptions&, const ChatOptions&) = default;
};

// Ordinals are part of the compact encoding of cached responses.
enum class FinishReason : uint8_t { Stop = 0, Length = 1, ToolCalls = 2, ContentFilter = 3, Other = 4 };

// "stop", "length", "toolcalls", "contentfilter", "other": what Python sees.
std::string_view finish_reason_text(FinishReason reason) noexcept;
// The variant name: "Stop", "Length", "ToolCalls", "ContentFilter", "Other".
std::string_view finish_reason_name(FinishReason reason) noexcept;

struct Usage {
  uint32_t prompt = 0;
  uint32_t completion = 0;
  uint32_t total = 0;
  uint32_t cache_creation = 0;
  uint32_t cache_read = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatResponse {
  Message message;
  FinishReason finish_reason = FinishReason::Stop;
  Usage usage;
  std::string model;
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// Stream events, alternatives in declared order: Delta, ToolCallDelta, Done.
struct StreamDelta {
  std::string text;
  friend bool operator==(const StreamDelta&, const StreamDelta&) = default;
};

struct StreamToolCallDelta {
  uint32_t index = 0;  // position of the call among this response's calls
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments_delta;
  friend bool operator==(const StreamToolCallDelta&, const StreamToolCallDelta&) = default;
};

struct StreamDone {
  ChatResponse response;  // the complete response; last event of a successful stream
  friend bool operator==(const StreamDone&, const StreamDone&) = default;
};

using ChatStreamEvent = std::variant<StreamDelta, StreamToolCallDelta, StreamDone>;

struct Document {
  std::optional<std::string> id;
  std::string content;
  // A JSON object (string keys to JSON values); null counts as the empty map.
  // Visiting order is unspecified to callers.
  JsonValue metadata;
  std::optional<float> score;
  friend bool operator==(const Document&, const Document&) = default;
};

// State of an agent run on the graph engine.
struct AgentState {
  std::vector<Message> messages;
  uint32_t iterations = 0;  // model turns taken
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

}  // namespace corvane::core
