/*
 * Translates between the program's chat records and the JSON of the Anthropic Messages API.
 * anthropic_build_body turns messages into content blocks and sets up a forced tool when a JSON
 * schema is wanted. parse_anthropic_reply reads a complete reply, while AnthropicStreamAssembler
 * gathers the same kind of response event by event: on_data for each event, then finish() once.
 * Both end in response(), which fills in the final record. Members of the wrong type are mostly
 * treated as absent, so few inputs give an error.
 */
#include "providers/anthropic/wire.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/openai/chat_wire.hpp"  // member, usage_count, f32_json

namespace corvane::providers::anthropic {

using nlohmann::json;
using openai::member;
using openai::usage_count;

json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

json image_block(const core::ImageSource& src) {
  if (const auto* url = std::get_if<core::ImageUrl>(&src))
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url->url}}}};
  const auto& b64 = std::get<core::ImageBase64>(src);
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", b64.media_type}, {"data", b64.data}}}};
}

namespace {

void mark_cache(json& block) { block["cache_control"] = {{"type", "ephemeral"}}; }

json content_blocks(const core::Message& m) {
  json blocks = json::array();
  switch (m.role) {
    case core::Role::Tool:
      blocks.push_back({{"type", "tool_result"},
                        {"tool_use_id", m.tool_call_id.value_or(std::string())},
                        {"content", core::message_text(m)}});
      break;
    case core::Role::Assistant:
      // The text goes before the calls, and a message that only calls tools gets no empty text
      // block.
      if (!m.tool_calls.empty()) {
        if (std::string text = core::message_text(m); !text.empty()) blocks.push_back(text_block(std::move(text)));
        for (const auto& call : m.tool_calls)
          blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.arguments}});
        break;
      }
      // An assistant message without calls is written like a user message.
      [[fallthrough]];
    default: {
      bool has_image = false;
      for (const auto& part : m.content) has_image = has_image || std::holds_alternative<core::ImagePart>(part);
      // Without images the text becomes one block. With one, each part gets its own block, so that
      // text, image, text stays in that order as three blocks.
      if (!has_image) {
        blocks.push_back(text_block(core::message_text(m)));
        break;
      }
      for (const auto& part : m.content) {
        if (const auto* t = std::get_if<core::TextPart>(&part))
          blocks.push_back(text_block(t->text));
        else
          blocks.push_back(image_block(std::get<core::ImagePart>(part).source));
      }
    }
  }
  // The service caches the prompt up to a marked block, so marking the last one covers the whole
  // message. Each branch above adds at least one block, which back() needs.
  if (m.cache) mark_cache(blocks.back());
  return blocks;
}

// The forced tool's input schema, or nothing when the response format asks for no schema.
std::optional<json> submit_schema(const core::ChatOptions& options) {
  if (!options.response_format) return std::nullopt;
  const json& format = **options.response_format;
  const json* type = member(format, "type");
  // Other format types, such as "json_object", add no tool and leave the request unchanged.
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "json_schema") return std::nullopt;
  const json* spec = member(format, "json_schema");
  // With no details given, any object is accepted as the answer.
  if (!spec) return json{{"type", "object"}};
  if (const json* schema = member(*spec, "schema")) return *schema;
  // Without a "schema" member the details are themselves taken as the schema: {"json_schema":
  // {"type": "object"}} yields {"type": "object"}.
  return *spec;
}

const std::string* string_member(const json* obj, std::string_view key) {
  // Accepting null lets lookups be chained, as in string_member(member(ev, "delta"),
  // "stop_reason"). The result points into the JSON value and is valid only while that lives
  // unchanged.
  if (!obj) return nullptr;
  const json* v = member(*obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A count read as a non-negative integer; `usage_count` keeps its low 32 bits.
std::optional<uint64_t> unsigned_index(const json* v) {
  if (!v) return std::nullopt;
  // The JSON library keeps parsed non-negative integers as unsigned; the signed case covers values
  // built from a signed type. -1 and 1.5 give nothing.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

core::ChatResponse response(std::string text, std::vector<core::ToolCall> calls, core::FinishReason finish,
                            core::Usage usage, std::string model) {
  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  // A reply that only calls tools has no content part, rather than an empty one.
  if (!text.empty()) r.message.content.emplace_back(core::TextPart{std::move(text)});
  r.message.tool_calls = std::move(calls);
  r.finish_reason = finish;
  usage.total = usage.prompt + usage.completion;  // 32-bit, as the counts are
  r.usage = usage;
  r.model = std::move(model);
  return r;
}

}  // namespace

json anthropic_build_body(const BodySettings& settings, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options, bool stream) {
  json body = json::object();
  body["model"] = std::string(settings.model);
  body["max_tokens"] = options.max_tokens.value_or(settings.max_tokens);

  json system = json::array();
  json conversation = json::array();
  for (const auto& m : messages) {
    // The API takes system text in a field of its own, not as a message role. System messages are
    // therefore lifted out from wherever they stand, keeping their order among themselves.
    if (m.role == core::Role::System) {
      std::string text = core::message_text(m);
      if (text.empty()) continue;
      json block = text_block(std::move(text));
      if (m.cache) mark_cache(block);
      system.push_back(std::move(block));
      continue;
    }
    // The conversation knows only two roles, so tool results are sent as "user" messages.
    conversation.push_back({{"role", m.role == core::Role::Assistant ? "assistant" : "user"},
                            {"content", content_blocks(m)}});
  }
  body["messages"] = std::move(conversation);
  body["stream"] = stream;
  if (!system.empty()) body["system"] = std::move(system);
  if (options.temperature) body["temperature"] = openai::f32_json(*options.temperature);
  if (options.top_p) body["top_p"] = openai::f32_json(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (settings.thinking_budget) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *settings.thinking_budget}};

  json tools = json::array();
  for (const auto& t : options.tools)
    tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", *t.parameters}});
  // The forced tool joins the caller's own tools, but tool_choice names it, so the model must
  // answer through it.
  if (auto schema = submit_schema(options)) {
    tools.push_back({{"name", kSubmitToolName}, {"description", kSubmitToolDescription}, {"input_schema", std::move(*schema)}});
    body["tool_choice"] = {{"type", "tool"}, {"name", kSubmitToolName}};
  }
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

core::Result<core::ChatResponse> parse_anthropic_reply(const json& reply, std::string model) {
  const json* content = member(reply, "content");
  if (!content || !content->is_array()) return core::fail(core::Error::provider("missing content blocks"));

  std::string text;
  std::string thinking;
  std::vector<core::ToolCall> calls;
  // Input of the forced tool, kept apart from the ordinary calls; if it is called more than once,
  // the last input stays.
  std::optional<json> submitted;
  auto add_thinking = [&](std::string_view piece) {
    if (!thinking.empty()) thinking += '\n';
    thinking += piece;
  };
  // Blocks of an unknown type, or without one, are passed over.
  for (const json& block : *content) {
    const std::string* type = string_member(&block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = string_member(&block, "text")) text += *t;
    } else if (*type == "thinking") {
      if (const std::string* t = string_member(&block, "thinking")) add_thinking(*t);
    } else if (*type == "redacted_thinking") {
      add_thinking("[redacted]");
    } else if (*type == "tool_use") {
      const std::string* name = string_member(&block, "name");
      const json* input = member(block, "input");
      json args = input ? *input : json(nullptr);
      // The caller never sees this call: its input is the answer, and `calls` holds only the tools
      // the caller offered.
      if (name && *name == kSubmitToolName) {
        submitted = std::move(args);
        continue;
      }
      const std::string* id = string_member(&block, "id");
      calls.push_back(core::ToolCall{id ? *id : std::string(), name ? *name : std::string(), std::move(args)});
    }
  }
  // Replaces any text blocks, so that the answer is the JSON alone before thinking is added.
  if (submitted) text = core::json_dump(*submitted);
  // Thinking "a" and text "b" give "[thinking]\na\n[/thinking]\nb", wherever the thinking blocks
  // stood.
  if (!thinking.empty()) text = fmt::format("[thinking]\n{}\n[/thinking]\n{}", thinking, text);

  core::FinishReason finish = core::FinishReason::Stop;
  // A missing or null reason leaves Stop. "tool_use" with no calls left means that only the forced
  // tool was called, which to the caller is a normal end.
  if (const std::string* stop = string_member(&reply, "stop_reason")) {
    if (*stop == "end_turn" || *stop == "stop_sequence")
      finish = core::FinishReason::Stop;
    else if (*stop == "max_tokens")
      finish = core::FinishReason::Length;
    else if (*stop == "tool_use")
      finish = calls.empty() ? core::FinishReason::Stop : core::FinishReason::ToolCalls;
    else
      finish = core::FinishReason::Other;
  }

  core::Usage usage;
  if (const json* u = member(reply, "usage"); u && u->is_object()) {
    usage.prompt = usage_count(member(*u, "input_tokens"));
    usage.completion = usage_count(member(*u, "output_tokens"));
    usage.cache_creation = usage_count(member(*u, "cache_creation_input_tokens"));
    usage.cache_read = usage_count(member(*u, "cache_read_input_tokens"));
  }
  return response(std::move(text), std::move(calls), finish, usage, std::move(model));
}

bool AnthropicStreamAssembler::on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out) {
  if (data.empty() || data == "[DONE]") return true;
  auto parsed = core::json_parse(data);
  // Data that cannot be read is skipped and the stream goes on; false is kept for the service's
  // error event.
  if (!parsed || !parsed->is_object()) return true;
  const json& ev = *parsed;
  const std::string* type = string_member(&ev, "type");
  if (!type) return true;

  if (*type == "content_block_delta") {
    const json* delta = member(ev, "delta");
    const std::string* kind = string_member(delta, "type");
    if (!kind) return true;
    if (*kind == "text_delta") {
      if (const std::string* t = string_member(delta, "text")) {
        text_ += *t;
        out.emplace_back(core::StreamDelta{*t});
      }
    } else if (*kind == "input_json_delta") {
      // With text at index 0 and tools at 1 and 2, call_of_block_ holds 1 to 0 and 2 to 1. A
      // fragment for index 2 is then added to args_[1] and reported as call 1. An index with no
      // tool call is ignored.
      auto block = unsigned_index(member(ev, "index"));
      if (!block) return true;
      auto it = call_of_block_.find(*block);
      if (it == call_of_block_.end()) return true;
      if (const std::string* piece = string_member(delta, "partial_json")) {
        // A fragment such as {"q": is not valid JSON alone, so the pieces are joined here and
        // parsed in finish().
        args_[it->second] += *piece;
        core::StreamToolCallDelta d;
        d.index = it->second;
        d.arguments_delta = *piece;
        out.emplace_back(std::move(d));
      }
    }
  } else if (*type == "content_block_start") {
    const json* block = member(ev, "content_block");
    const std::string* kind = string_member(block, "type");
    // Only tool calls need preparing; text deltas are appended without looking at their index.
    if (!kind || *kind != "tool_use") return true;
    const std::string* id = string_member(block, "id");
    const std::string* name = string_member(block, "name");
    const auto position = static_cast<uint32_t>(calls_.size());
    calls_.push_back(core::ToolCall{id ? *id : std::string(), name ? *name : std::string(), {}});
    // args_ and calls_ must grow together, since one position serves for both.
    args_.emplace_back();
    // A later start that reuses an index takes it over: fragments go to the newest call.
    if (auto index = unsigned_index(member(ev, "index"))) call_of_block_[*index] = position;
  } else if (*type == "message_start") {
    // Usage arrives in two places: the prompt and cache counts here, the completion count in
    // "message_delta".
    const json* message = member(ev, "message");
    if (const json* u = message ? member(*message, "usage") : nullptr) {
      usage_.prompt = usage_count(member(*u, "input_tokens"));
      usage_.cache_creation = usage_count(member(*u, "cache_creation_input_tokens"));
      usage_.cache_read = usage_count(member(*u, "cache_read_input_tokens"));
    }
  } else if (*type == "message_delta") {
    // The reason may be null or absent in this event, and then the stream does not yet count as
    // finished.
    if (const std::string* stop = string_member(member(ev, "delta"), "stop_reason")) {
      stopped_ = true;
      if (*stop == "end_turn")
        finish_ = core::FinishReason::Stop;
      else if (*stop == "max_tokens")
        finish_ = core::FinishReason::Length;
      else if (*stop == "tool_use")
        finish_ = core::FinishReason::ToolCalls;
      else
        finish_ = core::FinishReason::Other;
    }
    // Assigned, not added: the service reports a running total, so the latest value is the right
    // one.
    if (const json* u = member(ev, "usage")) usage_.completion = usage_count(member(*u, "output_tokens"));
  } else if (*type == "message_stop") {
    stopped_ = true;
  } else if (*type == "error") {
    // The service ends a stream it cannot finish (overloaded, rate limited) with this event;
    // passing over it would make the cut-off answer look complete.
    out.emplace_back(core::fail(core::Error::provider(fmt::format("anthropic stream error: {}", data))));
    return false;
  }
  return true;
}

core::ChatResponse AnthropicStreamAssembler::finish() {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    // A call that received no fragments keeps the arguments it was created with.
    if (args_[i].empty()) continue;
    auto parsed = core::json_parse(args_[i]);
    // The pieces {"q": and "x"} join into an object. Text that does not parse, as from a stream
    // cut short, is kept as a JSON string so that it is not lost.
    calls_[i].arguments = parsed ? std::move(*parsed) : json(std::move(args_[i]));
  }
  // Moves the gathered state out, which is why a second call would not return the same response.
  return response(std::move(text_), std::move(calls_), finish_, usage_, std::move(model_));
}

}  // namespace corvane::providers::anthropic
