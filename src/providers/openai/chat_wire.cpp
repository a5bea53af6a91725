/*
 * Translates between the core records and the chat-completions JSON, in both directions. Outgoing
 * messages and options become a request body in which unset options are absent. A whole reply is
 * read from its first choice: missing choices or a missing message is an error, while other
 * malformed fields are skipped or take a default. The small readers for members, counts and finish
 * reasons are also used for streamed replies, so both ways of reading agree.
 */
#include "providers/openai/chat_wire.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::providers::openai {

using nlohmann::json;

namespace {

// Without an image the content is one plain string. A single image switches it to an array of
// typed parts, which keeps text and images in their original order.
json content_json(const core::Message& m) {
  bool has_image = false;
  for (const auto& part : m.content) {
    if (std::holds_alternative<core::ImagePart>(part)) {
      has_image = true;
      break;
    }
  }
  if (!has_image) return core::message_text(m);
  json parts = json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<core::TextPart>(&part)) {
      parts.push_back({{"type", "text"}, {"text", t->text}});
      continue;
    }
    // Text was handled above, so std::get relies on each remaining part being an image.
    const auto& src = std::get<core::ImagePart>(part).source;
    std::string url = std::holds_alternative<core::ImageUrl>(src) ? std::get<core::ImageUrl>(src).url
                                                                   : image_data_url(std::get<core::ImageBase64>(src));
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  return parts;
}

// A tool call of a reply: id, function.name and function.arguments must all be strings.
bool read_reply_tool_call(const json& el, core::ToolCall& out) {
  if (!el.is_object()) return false;
  const json* id = member(el, "id");
  const json* fn = member(el, "function");
  if (!id || !id->is_string() || !fn || !fn->is_object()) return false;
  const json* name = member(*fn, "name");
  const json* args = member(*fn, "arguments");
  if (!name || !name->is_string() || !args || !args->is_string()) return false;
  out.id = id->get_ref<const std::string&>();
  out.name = name->get_ref<const std::string&>();
  // Arguments that do not parse become null, and the call itself is kept.
  out.arguments = parse_arguments_or_null(args->get_ref<const std::string&>());
  return true;
}

}  // namespace

// JSON has no NaN or infinity, so those become null. Other values are widened to double exactly,
// which can show extra digits: 0.7f becomes about 0.699999988.
json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

std::string image_data_url(const core::ImageBase64& img) {
  std::string url;
  // The 13 is the fixed text: 5 characters of "data:" and 8 of ";base64,".
  url.reserve(img.media_type.size() + img.data.size() + 13);
  url += "data:";
  url += img.media_type;
  url += ";base64,";
  url += img.data;
  return url;
}

// Returns nullptr when v is not an object or lacks the key. A key that holds null gives a pointer
// to that null value, so callers still have to check the type. The pointer refers into v and must
// not outlive it.
const json* member(const json& v, std::string_view key) noexcept {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Accepts nullptr so that the result of member() can be passed straight in. A missing, negative or
// non-integer count reads as 0; so does 12.0, which is stored as a float.
uint32_t usage_count(const json* v) noexcept {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(i));
  }
  return 0;
}

// A null result can mean either that the text did not parse or that it was the JSON value null.
json parse_arguments_or_null(std::string_view text) {
  auto parsed = core::json_parse(text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

core::FinishReason finish_reason_from_text(std::string_view text) noexcept {
  if (text == "stop") return core::FinishReason::Stop;
  if (text == "length") return core::FinishReason::Length;
  // Both spellings mean that the model stopped in order to call a tool.
  if (text == "tool_calls" || text == "function_call") return core::FinishReason::ToolCalls;
  if (text == "content_filter") return core::FinishReason::ContentFilter;
  return core::FinishReason::Other;
}

json chat_message_json(const core::Message& m) {
  json out = json::object();
  out["role"] = std::string(core::role_text(m.role));
  out["content"] = content_json(m);
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& call : m.tool_calls) {
      // The arguments go out as a string holding JSON, not as a nested object. This mirrors
      // replies, where read_reply_tool_call() accepts only a string and parses it.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", core::json_dump(*call.arguments)}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  if (m.name) out["name"] = *m.name;
  return out;
}

json chat_request_body(std::string_view model, const std::vector<core::Message>& messages,
                       const core::ChatOptions& options, bool stream) {
  json body = json::object();
  body["model"] = std::string(model);
  json msgs = json::array();
  // get_ref reaches the underlying vector to reserve room for all messages. It needs the value to
  // be an array already, which json::array() ensures.
  msgs.get_ref<json::array_t&>().reserve(messages.size());
  for (const auto& m : messages) msgs.push_back(chat_message_json(m));
  body["messages"] = std::move(msgs);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = f32_json(*options.temperature);
  if (options.top_p) body["top_p"] = f32_json(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop"] = *options.stop;
  if (options.seed) body["seed"] = *options.seed;
  // An empty tool list leaves the key out instead of sending an empty array.
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const auto& t : options.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", *t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  // The first dereference opens the optional, the second reaches the JSON it refers to, which is
  // copied into the body unchanged.
  if (options.response_format) body["response_format"] = **options.response_format;
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

core::Result<core::ChatResponse> parse_chat_reply(const json& reply, std::string model) {
  const json* choices = member(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return core::fail(core::Error::provider("missing choices"));
  const json& choice = (*choices)[0];
  // The contains() check must come before the lookup below, because operator[] on a const JSON
  // object requires the key to exist.
  if (!choice.is_object() || choice.empty() || !choice.contains("message"))
    return core::fail(core::Error::provider("missing message"));
  const json& message = choice["message"];

  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  // Null, missing or empty content adds no text part, so a reply made up only of tool calls has
  // empty content.
  if (const json* content = member(message, "content"); content && content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    if (!text.empty()) r.message.content.emplace_back(core::TextPart{text});
  }
  if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    r.message.tool_calls.reserve(calls->size());
    for (const auto& el : *calls) {
      core::ToolCall call;
      // A malformed call is dropped without failing the reply: of three entries, one lacking an
      // id, two are kept.
      if (read_reply_tool_call(el, call)) r.message.tool_calls.push_back(std::move(call));
    }
  }
  if (const json* fr = member(choice, "finish_reason"); fr && fr->is_string())
    r.finish_reason = finish_reason_from_text(fr->get_ref<const std::string&>());
  // A usage value that is not an object gives zero counts, since member() then finds nothing in
  // it.
  if (const json* usage = member(reply, "usage")) {
    r.usage.prompt = usage_count(member(*usage, "prompt_tokens"));
    r.usage.completion = usage_count(member(*usage, "completion_tokens"));
    r.usage.total = usage_count(member(*usage, "total_tokens"));
  }
  r.model = std::move(model);
  return r;
}

}  // namespace corvane::providers::openai
