/*
 * Translates between the core chat records and the JSON of Cohere's v2 chat, without doing I/O.
 * One body builder serves both modes, and a whole reply is parsed in a single pass. For a stream,
 * on_data adds each event to the gathered text, calls and argument buffers and emits the matching
 * delta; finish() then parses the buffers and moves the result out, so it is called once, after
 * the last on_data.
 */
#include "providers/cohere/chat_wire.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::cohere {

using nlohmann::json;
using openai::f32_json;
using openai::member;
using openai::usage_count;

namespace {

std::string string_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Stops with nullptr at the first absent key, so one test covers the whole chain. The result
// points into `v`.
const json* path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* cur = &v;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Invoke and stream map the reasons differently: invoke reads a completed answer with tool calls
// as a tool-call turn and takes "STOP_SEQUENCE" as a normal stop.
core::FinishReason invoke_finish(std::string_view s, bool has_calls) {
  if (s == "COMPLETE" || s == "complete" || s == "STOP_SEQUENCE")
    return has_calls ? core::FinishReason::ToolCalls : core::FinishReason::Stop;
  if (s == "TOOL_CALL" || s == "tool_call") return core::FinishReason::ToolCalls;
  if (s == "MAX_TOKENS" || s == "max_tokens") return core::FinishReason::Length;
  return core::FinishReason::Other;
}

// Looks at the reason alone: "COMPLETE" stays Stop even when tool calls were streamed, and
// "STOP_SEQUENCE" becomes Other.
core::FinishReason stream_finish(std::string_view s) {
  if (s == "COMPLETE" || s == "complete") return core::FinishReason::Stop;
  if (s == "TOOL_CALL" || s == "tool_call") return core::FinishReason::ToolCalls;
  if (s == "MAX_TOKENS" || s == "max_tokens") return core::FinishReason::Length;
  return core::FinishReason::Other;
}

// The total is computed here and not read from the reply: 10 input and 5 output tokens give 15.
// `tokens` may be null.
void read_tokens(const json* tokens, core::Usage& u) {
  u.prompt = usage_count(tokens ? member(*tokens, "input_tokens") : nullptr);
  u.completion = usage_count(tokens ? member(*tokens, "output_tokens") : nullptr);
  u.total = u.prompt + u.completion;
}

core::Message assistant(std::string text, std::vector<core::ToolCall> calls) {
  core::Message m;
  m.role = core::Role::Assistant;
  if (!text.empty()) m.content.emplace_back(core::TextPart{std::move(text)});
  m.tool_calls = std::move(calls);
  return m;
}

json message_json(const core::Message& m) {
  std::string text = core::message_text(m);
  switch (m.role) {
    case core::Role::System: return {{"role", "system"}, {"content", std::move(text)}};
    case core::Role::User: return {{"role", "user"}, {"content", std::move(text)}};
    case core::Role::Tool:
      return {{"role", "tool"}, {"tool_call_id", m.tool_call_id.value_or(std::string())}, {"content", std::move(text)}};
    // Leaves the switch because an assistant turn has two shapes, with and without tool calls.
    case core::Role::Assistant: break;
  }
  if (m.tool_calls.empty()) return {{"role", "assistant"}, {"content", std::move(text)}};
  json calls = json::array();
  // Arguments are sent as JSON text inside the JSON, so the object {"a":1} travels as a string
  // holding those seven characters.
  for (const auto& call : m.tool_calls) {
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", core::json_dump(*call.arguments)}}}});
  }
  // Text beside tool calls goes into "tool_plan", Cohere's field for what the model says before
  // calling; such a turn has no "content".
  return {{"role", "assistant"}, {"tool_calls", std::move(calls)}, {"tool_plan", std::move(text)}};
}

}  // namespace

json cohere_build_body(std::string_view model, const std::vector<core::Message>& messages,
                       const core::ChatOptions& options, bool stream) {
  json body = json::object();
  body["model"] = std::string(model);
  json msgs = json::array();
  // System messages keep their place in the list, unlike in APIs that take them as a separate
  // field.
  for (const auto& m : messages) msgs.push_back(message_json(m));
  body["messages"] = std::move(msgs);
  body["stream"] = stream;
  // Options that are not set are left out, which leaves the choice to the server.
  if (options.temperature) body["temperature"] = f32_json(*options.temperature);
  // Cohere's name for top_p is "p".
  if (options.top_p) body["p"] = f32_json(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const auto& t : options.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", *t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

// Only a missing "message" is an error; absent text, calls or usage still give a response.
core::Result<core::ChatResponse> parse_cohere_reply(const json& reply, std::string model) {
  const json* message = member(reply, "message");
  if (!message) return core::fail(core::Error::provider("cohere: missing `message`"));
  std::string text;
  if (const json* content = member(*message, "content")) {
    // Both forms of "content" are read: a list of typed blocks, whose text is joined without a
    // separator, or one plain string.
    if (content->is_array()) {
      for (const json& el : *content) {
        if (string_or_empty(member(el, "type")) != "text") continue;
        if (const json* t = member(el, "text"); t && t->is_string()) text += t->get_ref<const std::string&>();
      }
    } else if (content->is_string()) {
      text = content->get<std::string>();
    }
  }
  std::vector<core::ToolCall> calls;
  if (const json* tcs = member(*message, "tool_calls"); tcs && tcs->is_array()) {
    for (const json& el : *tcs) {
      const json* fn = member(el, "function");
      const json* args = fn ? member(*fn, "arguments") : nullptr;
      // An incomplete call is kept, so the number of calls matches the reply: a missing id or name
      // becomes empty, and arguments that are not a string become null.
      calls.push_back(core::ToolCall{string_or_empty(member(el, "id")), string_or_empty(fn ? member(*fn, "name") : nullptr),
                                     args && args->is_string() ? openai::parse_arguments_or_null(args->get_ref<const std::string&>())
                                                               : json(nullptr)});
    }
  }
  core::ChatResponse r;
  const json* fr = member(reply, "finish_reason");
  // A missing reason counts as "complete", which gives ToolCalls when there are calls and Stop
  // otherwise. This has to come before `calls` is moved into the message.
  r.finish_reason = invoke_finish(fr && fr->is_string() ? fr->get_ref<const std::string&>() : std::string_view("complete"),
                                  !calls.empty());
  r.message = assistant(std::move(text), std::move(calls));
  read_tokens(path(reply, {"usage", "tokens"}), r.usage);
  r.model = std::move(model);
  return r;
}

// Empty data, "[DONE]" and anything that is not a JSON object are skipped without an error, and
// the stream goes on.
void CohereStreamState::on_data(std::string_view data, std::vector<core::ChatStreamEvent>& out) {
  if (data.empty() || data == "[DONE]") return;
  auto parsed = core::json_parse(data);
  if (!parsed || !parsed->is_object()) return;
  const json& ev = *parsed;
  const std::string kind = string_or_empty(member(ev, "type"));
  if (kind == "content-delta") {
    const json* t = path(ev, {"delta", "message", "content", "text"});
    // Empty text yields no event, so consumers never see a blank delta.
    if (t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      text_ += t->get_ref<const std::string&>();
      out.push_back(core::StreamDelta{t->get<std::string>()});
    }
  } else if (kind == "tool-call-start") {
    if (const json* tc = path(ev, {"delta", "message", "tool_calls"})) {
      const json* fn = member(*tc, "function");
      calls_.push_back(core::ToolCall{string_or_empty(member(*tc, "id")), string_or_empty(fn ? member(*fn, "name") : nullptr), {}});
      // Added together with the call, so that arguments_[i] always belongs to calls_[i].
      arguments_.emplace_back();
    }
  } else if (kind == "tool-call-delta") {
    const json* a = path(ev, {"delta", "message", "tool_calls", "function", "arguments"});
    if (a && a->is_string()) {
      // The fragment goes to the call started last; the event's own index is not read. After two
      // starts, the delta carries index 1.
      if (!arguments_.empty()) arguments_.back() += a->get_ref<const std::string&>();
      const uint32_t index = calls_.empty() ? 0 : uint32_t(calls_.size() - 1);
      out.push_back(core::StreamToolCallDelta{index, std::nullopt, std::nullopt, a->get<std::string>()});
    }
  } else if (kind == "message-end") {
    // The event itself ends the answer, whether or not it names a reason; without one, finish_
    // keeps its value.
    ended_ = true;
    if (const json* fr = path(ev, {"delta", "finish_reason"}); fr && fr->is_string())
      finish_ = stream_finish(fr->get_ref<const std::string&>());
    // Usage is replaced only when the event carries token counts.
    if (const json* tokens = path(ev, {"delta", "usage", "tokens"})) read_tokens(tokens, usage_);
  }
}

core::ChatResponse CohereStreamState::finish() {
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    // A call without fragments keeps its initial arguments.
    if (arguments_[i].empty()) continue;
    auto parsed = core::json_parse(arguments_[i]);
    // Arguments that do not parse are kept as a JSON string, so the caller still gets the raw
    // text.
    calls_[i].arguments = parsed ? std::move(*parsed) : json(arguments_[i]);
  }
  core::ChatResponse r;
  // Moves the gathered text and calls out, which is why the arguments are filled in first.
  r.message = assistant(std::move(text_), std::move(calls_));
  r.finish_reason = finish_;
  r.usage = usage_;
  r.model = model_;
  return r;
}

}  // namespace corvane::providers::cohere
