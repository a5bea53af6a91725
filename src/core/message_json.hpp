// JSON form of messages (with their parts, image sources and tool calls), shared
// by the chat histories, the memory snapshots and the agents' state.
//
// Written object, keys in this order, no spaces:
//   {"role":"user","content":[{"type":"text","text":"hi"}]}
// "tool_calls" only when not empty, "tool_call_id" and "name" only when set,
// "cache" only as true. Reading accepts keys in any order and skips unknown ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::core {

class JsonReader;
class JsonWriter;

// Compact text of one message. Never fails.
std::string message_to_json(const Message& message);
// The same bytes at the writer's position inside a larger text.
void write_message_json(const Message& message, JsonWriter& writer);

// Exactly one message object from the whole text (whitespace around it allowed).
// Errors end with " at line L column C".
JsonResult<Message> message_from_json(std::string_view text);
// One message at the reader's position inside a larger text.
JsonResult<Message> json_read_message(JsonReader& reader);
// A message or null (nullopt).
JsonResult<std::optional<Message>> json_read_opt_message(JsonReader& reader);
// An array of messages.
JsonResult<std::vector<Message>> json_read_message_vec(JsonReader& reader);

// JSON value form (object keys sorted, as JSON values keep them).
nlohmann::json message_to_json_value(const Message& message);
JsonResult<Message> message_from_json_value(const nlohmann::json& value);
// Inserts "messages" with the array of the messages' value forms into `object`
// (which must be an object or null).
void json_map_insert_messages(nlohmann::json& object, const std::vector<Message>& messages);
// Reads an array of messages from a value (the agents' "messages").
JsonResult<std::vector<Message>> messages_from_json_value(const nlohmann::json& value);

// An agent's state read back from its JSON value: "messages" (default none) and
// "iterations" (default 0).
JsonResult<AgentState> agent_state_from_json_value(const nlohmann::json& value);

}  // namespace corvane::core
