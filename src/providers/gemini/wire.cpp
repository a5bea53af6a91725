/*
 * Translates between the core chat types and Gemini's JSON, without I/O. Outwards,
 * gemini_build_body gathers the system messages into one instruction and turns the others into
 * contents. Inwards, the whole reply and the stream share the helpers for parts, calls, finish
 * reason and usage, and both end in response(). The stream assembler is fed through on_data, after
 * which finish() moves out what it collected. The URL forms and the embedding bodies are built
 * here too.
 */
#include "providers/gemini/wire.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "providers/openai/chat_wire.hpp"  // member, usage_count, f32_json

namespace corvane::providers::gemini {

using nlohmann::json;
using openai::member;
using openai::usage_count;

namespace {

json part_json(const core::ContentPart& part) {
  if (const auto* t = std::get_if<core::TextPart>(&part)) return {{"text", t->text}};
  // std::get throws when the variant holds something else, so a new kind of part needs its own
  // branch before this line.
  const auto& src = std::get<core::ImagePart>(part).source;
  if (const auto* url = std::get_if<core::ImageUrl>(&src)) return {{"file_data", {{"file_uri", url->url}}}};
  const auto& b64 = std::get<core::ImageBase64>(src);
  return {{"inline_data", {{"mime_type", b64.media_type}, {"data", b64.data}}}};
}

json content_json(const core::Message& m) {
  json parts = json::array();
  const char* role = "user";
  switch (m.role) {
    case core::Role::Tool: {
      role = "function";
      std::string text = core::message_text(m);
      auto parsed = core::json_parse(text);
      // A tool result that parses as JSON is sent as that value, anything else as a JSON string:
      // {"ok":true} stays an object, while the bare word done becomes "done".
      json response = parsed ? std::move(*parsed) : json(std::move(text));
      parts.push_back({{"function_response", {{"name", m.name.value_or(std::string())}, {"response", std::move(response)}}}});
      break;
    }
    case core::Role::Assistant:
      role = "model";
      // With tool calls, the text goes first as one part and is left out when empty, then one part
      // follows for each call.
      if (!m.tool_calls.empty()) {
        if (std::string text = core::message_text(m); !text.empty()) parts.push_back({{"text", std::move(text)}});
        for (const auto& call : m.tool_calls)
          parts.push_back({{"function_call", {{"name", call.name}, {"args", *call.arguments}}}});
        break;
      }
      // Without tool calls the role stays "model" and the content is sent part by part, as for a
      // user.
      [[fallthrough]];
    default:
      for (const auto& part : m.content) parts.push_back(part_json(part));
  }
  return {{"role", role}, {"parts", std::move(parts)}};
}

// Only options that are set appear. When none is, the object stays empty and gemini_build_body
// leaves out "generationConfig".
json generation_config(const core::ChatOptions& options) {
  json cfg = json::object();
  if (options.temperature) cfg["temperature"] = openai::f32_json(*options.temperature);
  if (options.top_p) cfg["topP"] = openai::f32_json(*options.top_p);
  if (options.max_tokens) cfg["maxOutputTokens"] = *options.max_tokens;
  if (options.stop) cfg["stopSequences"] = *options.stop;
  if (options.response_format) {
    // The first star opens the optional, the second follows the pointer inside it.
    const json& format = **options.response_format;
    const json* type = member(format, "type");
    const std::string* kind = type && type->is_string() ? &type->get_ref<const std::string&>() : nullptr;
    // Any other type, such as "text", or a missing one adds nothing to the configuration.
    if (kind && (*kind == "json_object" || *kind == "json_schema")) {
      cfg["responseMimeType"] = "application/json";
      if (*kind == "json_schema") {
        if (const json* spec = member(format, "json_schema")) {
          const json* schema = member(*spec, "schema");
          // The schema may sit under "schema" or be the "json_schema" value itself:
          // {"name":"x","schema":S} sends S, while {"type":"object"} is sent whole.
          cfg["responseSchema"] = schema ? *schema : *spec;
        }
      }
    }
  }
  return cfg;
}

// The result points into the JSON, so it must not outlive it. Null stands for a null obj, an
// absent key or a value that is not a string.
const std::string* string_member(const json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const json* v = member(*obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const json* candidate_parts(const json& candidate) {
  const json* content = member(candidate, "content");
  const json* parts = content ? member(*content, "parts") : nullptr;
  return parts && parts->is_array() ? parts : nullptr;
}

// The id is made from the call's position and not read from the reply: the first call is
// "gemini-0". Missing "args" become JSON null.
core::ToolCall function_call(const json& fc, std::size_t number) {
  const std::string* name = string_member(&fc, "name");
  const json* args = member(fc, "args");
  return core::ToolCall{fmt::format("gemini-{}", number), name ? *name : std::string(), args ? *args : json(nullptr)};
}

// "STOP" is Stop here; whether it becomes ToolCalls is decided by the caller.
core::FinishReason finish_from_text(std::string_view text) {
  if (text == "STOP") return core::FinishReason::Stop;
  if (text == "MAX_TOKENS") return core::FinishReason::Length;
  if (text == "SAFETY") return core::FinishReason::ContentFilter;
  // Also the result for an empty text or a reason not listed above.
  return core::FinishReason::Other;
}

// Overwrites all three counts and adds nothing up, so in a stream the latest metadata replaces the
// earlier.
void read_usage(const json* meta, core::Usage& usage) {
  usage.prompt = usage_count(meta ? member(*meta, "promptTokenCount") : nullptr);
  usage.completion = usage_count(meta ? member(*meta, "candidatesTokenCount") : nullptr);
  usage.total = usage_count(meta ? member(*meta, "totalTokenCount") : nullptr);
}

core::ChatResponse response(std::string text, std::vector<core::ToolCall> calls, core::FinishReason finish,
                            core::Usage usage, std::string model) {
  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  // A reply of tool calls alone has no content part, not an empty one.
  if (!text.empty()) r.message.content.emplace_back(core::TextPart{std::move(text)});
  r.message.tool_calls = std::move(calls);
  r.finish_reason = finish;
  r.usage = usage;
  r.model = std::move(model);
  return r;
}

}  // namespace

json gemini_build_body(const std::vector<core::Message>& messages, const core::ChatOptions& options) {
  json body = json::object();
  std::string system;
  bool any_system = false;
  json contents = json::array();
  for (const auto& m : messages) {
    if (m.role == core::Role::System) {
      // The flag, not system.empty(), decides on the separator: "A" and "B" give "A\nB", and an
      // empty first message followed by "B" gives "\nB".
      if (any_system) system += '\n';
      system += core::message_text(m);
      any_system = true;
      continue;
    }
    contents.push_back(content_json(m));
  }
  body["contents"] = std::move(contents);
  // The innermost braces make the object {"text": ...}. With one pair fewer the array would hold
  // the list ["text", ...] instead.
  if (!system.empty()) body["system_instruction"] = {{"parts", json::array({{{"text", std::move(system)}}})}};
  if (json cfg = generation_config(options); !cfg.empty()) body["generationConfig"] = std::move(cfg);
  if (!options.tools.empty()) {
    json decls = json::array();
    for (const auto& t : options.tools)
      decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", *t.parameters}});
    // All functions share a single "tools" entry.
    body["tools"] = json::array({{{"function_declarations", std::move(decls)}}});
  }
  return body;
}

std::string_view trim_base_url(std::string_view base_url) noexcept {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

std::string public_url(std::string_view base_url, std::string_view model, std::string_view method,
                       std::string_view api_key) {
  // "generateContent" is followed by "?key=", while "streamGenerateContent?alt=sse" is followed by
  // "&key=".
  const char joiner = method.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}/v1beta/models/{}:{}{}key={}", trim_base_url(base_url), model, method, joiner, api_key);
}

std::string vertex_url(std::string_view base_url, std::string_view project, std::string_view location,
                       std::string_view model, std::string_view method) {
  return fmt::format("{}/v1/projects/{}/locations/{}/publishers/google/models/{}:{}", trim_base_url(base_url), project,
                     location, model, method);
}

std::string vertex_default_base_url(std::string_view location) {
  return fmt::format("https://{}-aiplatform.googleapis.com", location);
}

// Dots, slashes, colons, '@' and bytes outside ASCII are refused, so the text cannot end the host
// name early or add a further label to it.
bool is_dns_label(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

core::Result<core::ChatResponse> parse_gemini_reply(const json& reply, std::string model) {
  const json* candidates = member(reply, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty())
    return core::fail(core::Error::provider("gemini: no candidates"));
  // Only the first candidate is read.
  const json& candidate = (*candidates)[0];

  std::string text;
  std::vector<core::ToolCall> calls;
  if (const json* parts = candidate_parts(candidate)) {
    for (const json& part : *parts) {
      if (!part.is_object()) continue;
      if (const std::string* t = string_member(&part, "text")) text += *t;
      if (const json* fc = member(part, "functionCall")) calls.push_back(function_call(*fc, calls.size()));
    }
  }
  const std::string* reason = string_member(&candidate, "finishReason");
  // A missing reason counts as "STOP".
  core::FinishReason finish = finish_from_text(reason ? std::string_view(*reason) : std::string_view("STOP"));
  // Tool calls change the reason only after a normal stop: "MAX_TOKENS" with one call stays
  // Length.
  if (finish == core::FinishReason::Stop && (!reason || *reason == "STOP") && !calls.empty())
    finish = core::FinishReason::ToolCalls;
  core::Usage usage;
  read_usage(member(reply, "usageMetadata"), usage);
  return response(std::move(text), std::move(calls), finish, usage, std::move(model));
}

// Returns true on every path. Empty data, text that does not parse and events that are not objects
// are passed over and add nothing to out.
bool GeminiStreamAssembler::on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out) {
  if (data.empty()) return true;
  auto parsed = core::json_parse(data);
  if (!parsed || !parsed->is_object()) return true;
  const json& ev = *parsed;
  const json* candidates = member(ev, "candidates");
  if (candidates && candidates->is_array() && !candidates->empty() && (*candidates)[0].is_object()) {
    const json& candidate = (*candidates)[0];
    if (const json* parts = candidate_parts(candidate)) {
      for (const json& part : *parts) {
        if (!part.is_object()) continue;
        // Empty text yields no delta.
        if (const std::string* t = string_member(&part, "text"); t && !t->empty()) {
          text_ += *t;
          out.emplace_back(core::StreamDelta{*t});
        }
        // Calls produce no event here; they are kept for finish(). Numbering runs on across events
        // because it uses the size of the whole list.
        if (const json* fc = member(part, "functionCall")) calls_.push_back(function_call(*fc, calls_.size()));
      }
    }
    if (const std::string* reason = string_member(&candidate, "finishReason")) {
      finish_ = finish_from_text(*reason);
      finish_seen_ = true;
    }
  }
  // Without this test, an event that lacks the metadata would overwrite the counts read from an
  // earlier one.
  if (ev.contains("usageMetadata")) read_usage(member(ev, "usageMetadata"), usage_);
  return true;
}

core::ChatResponse GeminiStreamAssembler::finish() {
  // Any collected call makes the reason ToolCalls; otherwise the last one read in on_data stands.
  auto finish = calls_.empty() ? finish_ : core::FinishReason::ToolCalls;
  // Moves the collected state out, so finish() is meant to be called once, after the last event.
  return response(std::move(text_), std::move(calls_), finish, usage_, std::move(model_));
}

std::string embed_model_path(std::string_view model) {
  if (model.starts_with("models/")) return std::string(model);
  return fmt::format("models/{}", model);
}

json embed_request_body(std::string_view model_path, const std::vector<std::string>& texts,
                        const std::optional<std::string>& task_type, std::optional<uint64_t> output_dimensionality) {
  json requests = json::array();
  // json has no reserve of its own, so the underlying array is reached through get_ref, which
  // throws unless requests is an array.
  requests.get_ref<json::array_t&>().reserve(texts.size());
  for (const auto& text : texts) {
    // Each entry repeats the model path and carries its own optional settings, which are left out
    // when unset.
    json r = {{"model", model_path}, {"content", {{"parts", json::array({{{"text", text}}})}}}};
    if (task_type) r["task_type"] = *task_type;
    if (output_dimensionality) r["output_dimensionality"] = *output_dimensionality;
    requests.push_back(std::move(r));
  }
  return {{"requests", std::move(requests)}};
}

core::Result<std::vector<std::vector<float>>> parse_embed_reply(const json& reply) {
  const json* embeddings = member(reply, "embeddings");
  if (!embeddings || !embeddings->is_array())
    return core::fail(core::Error::provider("gemini embed: missing `embeddings`"));
  std::vector<std::vector<float>> out;
  out.reserve(embeddings->size());
  for (const json& el : *embeddings) {
    const json* values = member(el, "values");
    // One bad entry fails the whole reply. Skipping it would shift the later vectors to the wrong
    // texts.
    if (!values || !values->is_array()) return core::fail(core::Error::provider("gemini embed: missing `values`"));
    std::vector<float> v;
    v.reserve(values->size());
    for (const json& x : *values) {
      // Integers count as numbers too; other values are skipped, so [0.5, null, 1] gives two
      // floats.
      if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace corvane::providers::gemini
