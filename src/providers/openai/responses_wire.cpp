/*
 * Translates between message records and the JSON of the Responses endpoint, in both directions.
 * For a request, each message becomes one input item and the options that are set become top-level
 * keys. For a reply, the output items are walked in order: message text is gathered into one
 * string and function calls into a list, and the finish reason and token counts follow. JSON
 * lookup, float widening and argument parsing are shared with the chat format.
 */
#include "providers/openai/responses_wire.hpp"

#include <nlohmann/json.hpp>

#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::openai {

using nlohmann::json;

namespace {

json input_item(const core::Message& m) {
  if (m.role == core::Role::Tool) {
    return {{"type", "function_call_output"},
            {"call_id", m.tool_call_id.value_or(std::string())},
            {"output", core::message_text(m)}};
  }
  // The endpoint wants earlier assistant text typed as output; text of the other roles counts as
  // input.
  const char* text_type = m.role == core::Role::Assistant ? "output_text" : "input_text";
  json content = json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<core::TextPart>(&part)) {
      content.push_back({{"type", text_type}, {"text", t->text}});
      continue;
    }
    // A part that is not text must be an image, and an image without a URL must hold base64 data:
    // std::get throws if either variant gains another alternative.
    const auto& src = std::get<core::ImagePart>(part).source;
    const auto* u = std::get_if<core::ImageUrl>(&src);
    std::string url = u ? u->url : image_data_url(std::get<core::ImageBase64>(src));
    content.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
  }
  return {{"role", std::string(core::role_text(m.role))}, {"content", std::move(content)}};
}

}  // namespace

json responses_request_body(std::string_view model, const std::vector<core::Message>& messages,
                            const core::ChatOptions& options, const ResponsesSettings& settings) {
  json body = json::object();
  body["model"] = std::string(model);
  json input = json::array();
  for (const auto& m : messages) input.push_back(input_item(m));
  body["input"] = std::move(input);
  if (settings.instructions) body["instructions"] = *settings.instructions;
  if (settings.previous_response_id) body["previous_response_id"] = *settings.previous_response_id;
  if (options.temperature) body["temperature"] = f32_json(*options.temperature);
  if (options.top_p) body["top_p"] = f32_json(*options.top_p);
  if (options.max_tokens) body["max_output_tokens"] = *options.max_tokens;
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const auto& t : options.tools) {
      // Tools are flat here, with the name beside "type"; the chat format nests these fields under
      // "function".
      tools.push_back({{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", *t.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  // The first star opens the optional, the second the handle to the JSON it holds.
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

core::Result<core::ChatResponse> parse_responses_reply(const json& reply, std::string model) {
  const json* output = member(reply, "output");
  if (!output || !output->is_array()) return core::fail(core::Error::provider("responses: missing output"));

  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  std::string text;
  for (const json& item : *output) {
    const json* type = member(item, "type");
    // An item without a text type is skipped, and a kind that matches neither branch below adds
    // nothing.
    if (!type || !type->is_string()) continue;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "function_call") {
      core::ToolCall call;
      if (const json* id = member(item, "call_id"); id && id->is_string()) call.id = id->get<std::string>();
      if (const json* name = member(item, "name"); name && name->is_string()) call.name = name->get<std::string>();
      const json* args = member(item, "arguments");
      // Missing arguments are read as the empty text, which gives null, so the call itself is
      // still kept.
      call.arguments = parse_arguments_or_null(args && args->is_string() ? std::string_view(args->get_ref<const std::string&>())
                                                                        : std::string_view());
      r.message.tool_calls.push_back(std::move(call));
    } else if (kind == "message") {
      const json* content = member(item, "content");
      if (!content || !content->is_array()) continue;
      for (const json& part : *content) {
        const json* pt = member(part, "type");
        const json* ptext = member(part, "text");
        if (!pt || !pt->is_string() || !ptext || !ptext->is_string()) continue;
        const auto& ptype = pt->get_ref<const std::string&>();
        // Pieces are joined with no separator, across parts and items: "Hel" and "lo" give
        // "Hello".
        if (ptype == "text" || ptype == "output_text") text += ptext->get_ref<const std::string&>();
      }
    }
  }
  if (!text.empty()) r.message.content.emplace_back(core::TextPart{std::move(text)});

  // Calls win over the status: a reply that has calls and is "incomplete" still reports ToolCalls.
  // A missing status counts as Stop.
  if (!r.message.tool_calls.empty()) {
    r.finish_reason = core::FinishReason::ToolCalls;
  } else if (const json* status = member(reply, "status"); status && status->is_string() && *status == "incomplete") {
    r.finish_reason = core::FinishReason::Length;
  } else {
    r.finish_reason = core::FinishReason::Stop;
  }
  if (const json* usage = member(reply, "usage")) {
    // A "usage" that is not an object has no members, so all three counts become 0.
    r.usage.prompt = usage_count(member(*usage, "input_tokens"));
    r.usage.completion = usage_count(member(*usage, "output_tokens"));
    r.usage.total = usage_count(member(*usage, "total_tokens"));
  }
  r.model = std::move(model);
  return r;
}

}  // namespace corvane::providers::openai
