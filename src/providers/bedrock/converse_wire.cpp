/*
 * Translates between core chat types and the Converse JSON shapes, for requests, whole replies and
 * streams. A request is built in one pass over the messages, with system text split off into its
 * own list. A streamed reply is gathered frame by frame: each frame may emit events at once while
 * text, tool calls, usage and finish reason build up in the state, from which finish() makes the
 * same kind of response that a whole reply gives. Absent optional fields fall back to defaults
 * instead of failing.
 */
#include "providers/bedrock/converse_wire.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "providers/bedrock/invoke_wire.hpp"  // lossy_utf8
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::bedrock {

using nlohmann::json;
using openai::f32_json;
using openai::member;
using openai::usage_count;

namespace {

// Accepts a null pointer, so the result of member() can be passed in unchecked; a missing or
// non-string value gives "".
std::string string_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

core::FinishReason converse_finish(std::string_view s) {
  if (s == "end_turn" || s == "stop_sequence") return core::FinishReason::Stop;
  if (s == "tool_use") return core::FinishReason::ToolCalls;
  if (s == "max_tokens") return core::FinishReason::Length;
  if (s == "content_filtered") return core::FinishReason::ContentFilter;
  // A reason not listed above is no error, so a new one from the service does not break the reply.
  return core::FinishReason::Other;
}

// Counts as sent: the total is never computed from the other two.
void read_usage(const json* usage, core::Usage& u) {
  // Without a usage object each count is read from a null pointer, and all three fields of `u` are
  // overwritten either way.
  u.prompt = usage_count(usage ? member(*usage, "inputTokens") : nullptr);
  u.completion = usage_count(usage ? member(*usage, "outputTokens") : nullptr);
  u.total = usage_count(usage ? member(*usage, "totalTokens") : nullptr);
}

core::Message assistant(std::string text, std::vector<core::ToolCall> calls) {
  core::Message m;
  m.role = core::Role::Assistant;
  // Empty text adds no part, so a reply of tool calls alone has empty content.
  if (!text.empty()) m.content.emplace_back(core::TextPart{std::move(text)});
  m.tool_calls = std::move(calls);
  return m;
}

}  // namespace

json bedrock_converse_body(const std::vector<core::Message>& messages, uint32_t default_max_tokens,
                           const core::ChatOptions& options) {
  json body = json::object();
  json msgs = json::array();
  json system = json::array();
  bool any_system = false;
  for (const auto& m : messages) {
    std::string text = core::message_text(m);
    // System messages leave the conversation wherever they stand and are collected, in order, in
    // the top-level "system" list.
    if (m.role == core::Role::System) {
      any_system = true;
      if (!text.empty()) system.push_back({{"text", std::move(text)}});
      continue;
    }
    json content = json::array();
    // Converse knows only the roles "user" and "assistant", so a tool's result travels as a user
    // message, tied to its call by the id.
    if (m.role == core::Role::Tool) {
      json result = {{"toolUseId", m.tool_call_id.value_or(std::string())},
                     {"content", json::array({{{"text", std::move(text)}}})}};
      content.push_back({{"toolResult", std::move(result)}});
      msgs.push_back({{"role", "user"}, {"content", std::move(content)}});
      continue;
    }
    // Empty text blocks are left out; an assistant message that only calls tools then carries just
    // its "toolUse" blocks.
    if (!text.empty()) content.push_back({{"text", std::move(text)}});
    for (const auto& call : m.tool_calls)
      content.push_back({{"toolUse", {{"toolUseId", call.id}, {"name", call.name}, {"input", *call.arguments}}}});
    msgs.push_back({{"role", m.role == core::Role::Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(msgs);
  if (any_system) body["system"] = std::move(system);
  json inference = json::object();
  // The limit is sent with each request, while the settings below are sent only when given, which
  // leaves the model's own defaults in force.
  inference["maxTokens"] = options.max_tokens.value_or(default_max_tokens);
  if (options.temperature) inference["temperature"] = f32_json(*options.temperature);
  if (options.top_p) inference["topP"] = f32_json(*options.top_p);
  if (options.stop) inference["stopSequences"] = *options.stop;
  body["inferenceConfig"] = std::move(inference);
  // Without tools the key is left out altogether, not sent with an empty list.
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const auto& t : options.tools)
      tools.push_back({{"toolSpec", {{"name", t.name}, {"description", t.description}, {"inputSchema", {{"json", *t.parameters}}}}}});
    body["toolConfig"] = {{"tools", std::move(tools)}};
  }
  return body;
}

core::Result<core::ChatResponse> parse_converse_reply(const json& reply, std::string model) {
  const json* output = member(reply, "output");
  if (!output) return core::fail(core::Error::provider("converse: missing output"));
  const json* message = member(*output, "message");
  if (!message) return core::fail(core::Error::provider("converse: missing output.message"));
  std::string text;
  std::vector<core::ToolCall> calls;
  // Missing content, or content that is not an array, gives an empty message and not an error.
  if (const json* content = member(*message, "content"); content && content->is_array()) {
    for (const json& block : *content) {
      // Text blocks are joined without a separator, so "Hel" and "lo" give "Hello". Blocks with
      // neither text nor a tool use are skipped.
      if (const json* t = member(block, "text"); t && t->is_string()) {
        text += t->get_ref<const std::string&>();
      } else if (const json* use = member(block, "toolUse")) {
        // A tool use without input keeps its call, with JSON null as the arguments.
        const json* input = member(*use, "input");
        calls.push_back(core::ToolCall{string_or_empty(member(*use, "toolUseId")), string_or_empty(member(*use, "name")),
                                       input ? *input : json(nullptr)});
      }
    }
  }
  core::ChatResponse r;
  r.message = assistant(std::move(text), std::move(calls));
  if (const json* sr = member(reply, "stopReason"); sr && sr->is_string())
    r.finish_reason = converse_finish(sr->get_ref<const std::string&>());
  read_usage(member(reply, "usage"), r.usage);
  r.model = std::move(model);
  return r;
}

ConverseStreamState::Step ConverseStreamState::on_frame(const net::EventStreamFrame& frame,
                                                        std::vector<core::Result<core::ChatStreamEvent>>& out) {
  // Read ahead of the checks because both error messages below name the event type.
  const std::string_view event_type = frame.header(":event-type");
  // Tested before parsing, so an exception's payload reaches the error text even when it is not
  // JSON.
  if (frame.header(":message-type") == "exception") {
    out.push_back(core::fail(
        core::Error::provider(fmt::format("bedrock converse stream {}: {}", event_type, lossy_utf8(frame.payload)))));
    return Step::failed;
  }
  auto parsed = core::json_parse(frame.payload);
  if (!parsed) {
    out.push_back(core::fail(
        core::Error::provider(fmt::format("converse event json ({}): {}", event_type, parsed.error().to_string()))));
    return Step::failed;
  }
  const json& ev = *parsed;
  // Block 0 is assumed when the index is absent, negative or not an integer.
  uint64_t index = 0;
  if (const json* i = member(ev, "contentBlockIndex")) {
    if (i->is_number_unsigned()) index = i->get<uint64_t>();
    else if (i->is_number_integer() && i->get<int64_t>() >= 0) index = uint64_t(i->get<int64_t>());
  }
  if (event_type == "contentBlockStart") {
    const json* use = member(ev, "start");
    use = use ? member(*use, "toolUse") : nullptr;
    // Only tool use needs a start; for other blocks there is nothing to record yet.
    if (!use) return Step::more;
    std::string id = string_or_empty(member(*use, "toolUseId"));
    std::string name = string_or_empty(member(*use, "name"));
    // Both maps get their entry together, and a repeated start for an index resets both. The
    // arguments stay unset until the block stops.
    calls_.insert_or_assign(index, core::ToolCall{id, name, {}});
    arguments_.insert_or_assign(index, std::string());
    out.push_back(core::ChatStreamEvent{core::StreamToolCallDelta{uint32_t(index), std::move(id), std::move(name), std::nullopt}});
  } else if (event_type == "contentBlockDelta") {
    latest_index_ = index;
    const json* delta = member(ev, "delta");
    if (!delta) return Step::more;
    if (const json* t = member(*delta, "text"); t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      text_ += t->get_ref<const std::string&>();
      out.push_back(core::ChatStreamEvent{core::StreamDelta{t->get<std::string>()}});
    }
    const json* use = member(*delta, "toolUse");
    const json* input = use ? member(*use, "input") : nullptr;
    if (input && input->is_string()) {
      // Fragments for an index that had no tool start are dropped, and no event is emitted for
      // them.
      if (auto it = arguments_.find(index); it != arguments_.end()) {
        it->second += input->get_ref<const std::string&>();
        out.push_back(core::ChatStreamEvent{
            core::StreamToolCallDelta{uint32_t(index), std::nullopt, std::nullopt, input->get<std::string>()}});
      }
    }
  } else if (event_type == "contentBlockStop") {
    auto call = calls_.find(index);
    auto args = arguments_.find(index);
    if (call != calls_.end() && args != arguments_.end()) {
      // Fragments are not valid JSON on their own, so parsing waits for the stop: `{"a"` and `:1}`
      // join to `{"a":1}`. Text that does not parse is kept as a JSON string.
      auto value = core::json_parse(args->second);
      call->second.arguments = value ? std::move(*value) : json(args->second);
    }
  } else if (event_type == "messageStop") {
    // This marks the reply whole but does not end the stream, because the "metadata" frame with
    // the usage comes after it.
    stopped_ = true;
    if (const json* sr = member(ev, "stopReason"); sr && sr->is_string())
      finish_ = converse_finish(sr->get_ref<const std::string&>());
  } else if (event_type == "metadata") {
    if (const json* usage = member(ev, "usage")) read_usage(usage->is_object() ? usage : nullptr, usage_);
  }
  return Step::more;
}

// Moves the text and calls out of the state, so it is to be called once, after the last frame.
core::ChatResponse ConverseStreamState::finish() {
  std::vector<core::ToolCall> calls;
  calls.reserve(calls_.size());
  // The map is ordered by block index, so tool blocks 1 and 3 come out in that order, however
  // their frames were interleaved.
  for (auto& [_, call] : calls_) calls.push_back(std::move(call));
  core::ChatResponse r;
  r.message = assistant(std::move(text_), std::move(calls));
  r.finish_reason = finish_;
  r.usage = usage_;
  r.model = model_;
  return r;
}

}  // namespace corvane::providers::bedrock
