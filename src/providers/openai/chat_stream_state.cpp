/*
 * Turns the data of each streamed chunk into events for the caller while gathering the same
 * content for the final reply. Text and tool-call arguments arrive in fragments: each is passed on
 * at once and also appended to the stored state. finish() then parses the joined arguments and
 * moves the state into the response, so it belongs after the last on_data().
 */
#include "providers/openai/chat_stream_state.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::openai {

using nlohmann::json;

namespace {

// A missing, negative or non-integer index counts as 0, so such a fragment joins the first tool
// call.
uint64_t tool_index(const json& el) {
  const json* idx = member(el, "index");
  if (!idx) return 0;
  if (idx->is_number_unsigned()) return idx->get<uint64_t>();
  if (idx->is_number_integer() && idx->get<int64_t>() >= 0) return static_cast<uint64_t>(idx->get<int64_t>());
  return 0;
}

// The result points into the parsed chunk and is valid only while that chunk lives. A null obj is
// accepted so that lookups can be chained.
const std::string* string_member(const json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const json* v = member(*obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

ChatStreamAssembler::Step ChatStreamAssembler::on_data(std::string_view data,
                                                       std::vector<core::Result<core::ChatStreamEvent>>& out) {
  // This has to come before parsing, because the end marker is not valid JSON and would be
  // reported as an error.
  if (data == "[DONE]") return Step::done;
  auto parsed = core::json_parse(data);
  if (!parsed) {
    out.emplace_back(core::fail(core::Error::provider(fmt::format("sse json: {}", parsed.error().to_string()))));
    return Step::failed;
  }
  const json& chunk = *parsed;
  // A generation that fails after the reply has started is reported in a chunk of its own.
  if (const json* error = member(chunk, "error"); error && !error->is_null()) {
    // The error may be a bare string or an object with a "message"; with neither, the whole value
    // is dumped into the text.
    const std::string* message = error->is_string() ? &error->get_ref<const std::string&>() : string_member(error, "message");
    out.emplace_back(core::fail(core::Error::provider(
        fmt::format("openai stream error: {}", message ? *message : core::json_dump(*error)))));
    return Step::failed;
  }

  const json* choices = member(chunk, "choices");
  // A chunk with no usable choice is not an error: it yields no events, but its usage is still
  // read below.
  if (choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const json& choice = (*choices)[0];
    const json* delta = member(choice, "delta");
    if (delta && delta->is_object()) {
      if (const std::string* content = string_member(delta, "content"); content && !content->empty()) {
        text_ += *content;
        out.emplace_back(core::StreamDelta{*content});
      }
      if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const json& el : *calls) {
          uint64_t index = tool_index(el);
          // Checked before the lists grow. Index 1023 is the last one accepted; 1024 ends the
          // stream with an error.
          if (index >= kMaxStreamToolCalls) {
            out.emplace_back(core::fail(core::Error::provider(
                fmt::format("sse: tool call index {} exceeds the limit of {} tool calls", index, kMaxStreamToolCalls))));
            return Step::failed;
          }
          // calls_ and args_ grow together, so one index serves both. Index 2 on empty lists adds
          // three entries, and 0 and 1 stay at their defaults unless later fragments fill them.
          while (calls_.size() <= index) {
            calls_.emplace_back();
            args_.emplace_back();
          }
          const std::string* id = string_member(&el, "id");
          const json* fn = member(el, "function");
          const std::string* name = string_member(fn, "name");
          const std::string* args = string_member(fn, "arguments");
          // A non-empty id or name replaces the stored one, so later fragments without them erase
          // nothing. Arguments are joined instead: {"a" followed by :1} becomes {"a":1}.
          if (id && !id->empty()) calls_[index].id = *id;
          if (name && !name->empty()) calls_[index].name = *name;
          if (args) args_[index] += *args;

          core::StreamToolCallDelta ev;
          ev.index = static_cast<uint32_t>(index);
          if (id) ev.id = *id;
          if (name) ev.name = *name;
          if (args) ev.arguments_delta = *args;
          out.emplace_back(std::move(ev));
        }
      }
    }
    // A null finish reason is not a string, so it leaves finish_seen_ as it was.
    if (const std::string* fr = string_member(&choice, "finish_reason")) {
      finish_ = finish_reason_from_text(*fr);
      finish_seen_ = true;
    }
  }

  // Counts are overwritten, not added up, so the last chunk with a "usage" key decides. A chunk
  // without the key changes nothing.
  if (const json* usage = member(chunk, "usage")) {
    // Anything but an object (null included) resets the counts.
    usage_.prompt = usage_count(member(*usage, "prompt_tokens"));
    usage_.completion = usage_count(member(*usage, "completion_tokens"));
    usage_.total = usage_count(member(*usage, "total_tokens"));
  }
  return Step::more;
}

core::ChatResponse ChatStreamAssembler::finish() {
  // Arguments can be parsed only now, since a single fragment is rarely whole JSON. A call that
  // received none keeps its default arguments, and text that does not parse is kept as a JSON
  // string.
  for (size_t i = 0; i < args_.size(); ++i) {
    if (args_[i].empty()) continue;
    auto parsed = core::json_parse(args_[i]);
    calls_[i].arguments = parsed ? std::move(*parsed) : json(std::move(args_[i]));
  }
  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  if (!text_.empty()) r.message.content.emplace_back(core::TextPart{std::move(text_)});
  r.message.tool_calls = std::move(calls_);
  r.finish_reason = finish_;
  r.usage = usage_;
  r.model = std::move(model_);
  return r;
}

}  // namespace corvane::providers::openai
