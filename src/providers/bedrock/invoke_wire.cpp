/*
 * Translates between the core chat records and the JSON of Anthropic models on Bedrock, without
 * doing I/O. One function builds the request body and another reads a whole reply in one go. A
 * streamed answer goes through InvokeStreamState frame by frame: on_frame unwraps the outer JSON,
 * the base64 and the inner JSON, then on_event adds the event to the gathered text, calls and
 * counts and emits deltas. finish() builds the response from that state and moves the text and
 * calls out of it, so it is called once, after the last frame.
 */
#include "providers/bedrock/invoke_wire.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::bedrock {

using anthropic::image_block;
using anthropic::text_block;
using nlohmann::json;
using openai::f32_json;
using openai::member;
using openai::usage_count;

namespace {

bool has_image(const core::Message& m) {
  for (const auto& part : m.content)
    if (std::holds_alternative<core::ImagePart>(part)) return true;
  return false;
}

// Builds the content array of one non-system message. The order of the branches matters: an
// assistant turn with tool calls is caught before the image test, so it yields its text and its
// calls but no image blocks.
json content_blocks(const core::Message& m) {
  json blocks = json::array();
  if (m.role == core::Role::Tool) {
    blocks.push_back({{"type", "tool_result"},
                      {"tool_use_id", m.tool_call_id.value_or(std::string())},
                      {"content", core::message_text(m)}});
  } else if (m.role == core::Role::Assistant && !m.tool_calls.empty()) {
    std::string text = core::message_text(m);
    // A turn of calls alone starts directly with its tool_use blocks, with no empty text block in
    // front.
    if (!text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const auto& call : m.tool_calls)
      blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.arguments}});
  } else if (has_image(m)) {
    // Parts keep their order, so text written before or after an image stays on that side of it.
    for (const auto& part : m.content) {
      if (const auto* t = std::get_if<core::TextPart>(&part)) {
        blocks.push_back(text_block(t->text));
      } else {
        // std::get throws std::bad_variant_access for a part that is neither text nor image; a new
        // kind of part needs its own branch above.
        blocks.push_back(image_block(std::get<core::ImagePart>(part).source));
      }
    }
  } else {
    blocks.push_back(text_block(core::message_text(m)));
  }
  // A cache mark covers the prompt up to and including the block that carries it, so marking the
  // last block takes in the whole message.
  if (m.cache && !blocks.empty()) blocks.back()["cache_control"] = {{"type", "ephemeral"}};
  return blocks;
}

// Invoke and stream read "stop_sequence" differently: a stop sequence ends an answer normally, while
// the stream keeps it apart as Other.
core::FinishReason invoke_finish(std::string_view s) {
  if (s == "end_turn" || s == "stop_sequence") return core::FinishReason::Stop;
  if (s == "tool_use") return core::FinishReason::ToolCalls;
  if (s == "max_tokens") return core::FinishReason::Length;
  return core::FinishReason::Other;
}

core::FinishReason stream_finish(std::string_view s) {
  if (s == "end_turn") return core::FinishReason::Stop;
  if (s == "tool_use") return core::FinishReason::ToolCalls;
  if (s == "max_tokens") return core::FinishReason::Length;
  return core::FinishReason::Other;
}

// Follows nested keys and gives nullptr at the first one that is absent, so a caller needs one
// test for the whole chain. The result points into `v` and must not outlive it.
const json* path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* cur = &v;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// A missing key and a value of another type both read as an empty string, so callers can compare
// the result without checking first.
std::string string_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The JSON parser stores 3 as unsigned, while a value built from a signed int is stored as signed;
// both are accepted. A missing, negative or fractional index gives nullopt.
std::optional<uint64_t> index_of(const json& event) {
  const json* i = member(event, "index");
  if (!i) return std::nullopt;
  if (i->is_number_unsigned()) return i->get<uint64_t>();
  if (i->is_number_integer() && i->get<int64_t>() >= 0) return uint64_t(i->get<int64_t>());
  return std::nullopt;
}

// Empty text adds no part, so an answer made only of tool calls carries no blank TextPart.
core::Message assistant(std::string text, std::vector<core::ToolCall> calls) {
  core::Message m;
  m.role = core::Role::Assistant;
  if (!text.empty()) m.content.emplace_back(core::TextPart{std::move(text)});
  m.tool_calls = std::move(calls);
  return m;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return core::utf8_lossy(bytes); }

// The Messages API takes the system prompt as a top-level field, so system messages leave the list
// and gather in "system", in their own order. Optional settings are written only when they are
// set.
json bedrock_anthropic_body(uint32_t default_max_tokens, const std::vector<core::Message>& messages,
                            const core::ChatOptions& options) {
  json body = json::object();
  body["anthropic_version"] = "bedrock-2023-05-31";
  body["max_tokens"] = options.max_tokens.value_or(default_max_tokens);
  json msgs = json::array();
  json system = json::array();
  for (const auto& m : messages) {
    if (m.role == core::Role::System) {
      std::string text = core::message_text(m);
      // The whole message is dropped here, its cache mark included.
      if (text.empty()) continue;
      json block = text_block(std::move(text));
      if (m.cache) block["cache_control"] = {{"type", "ephemeral"}};
      system.push_back(std::move(block));
      continue;
    }
    // Tool results travel in user turns, so Role::Tool maps to "user" just as Role::User does.
    const char* role = m.role == core::Role::Assistant ? "assistant" : "user";
    msgs.push_back({{"role", role}, {"content", content_blocks(m)}});
  }
  body["messages"] = std::move(msgs);
  if (!system.empty()) body["system"] = std::move(system);
  if (options.temperature) body["temperature"] = f32_json(*options.temperature);
  if (options.top_p) body["top_p"] = f32_json(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const auto& t : options.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", *t.parameters}});
    body["tools"] = std::move(tools);
  }
  return body;
}

// Only a missing or non-array "content" is an error. Blocks of unknown type are skipped, and
// without a string "stop_reason" the response keeps its default finish reason.
core::Result<core::ChatResponse> parse_invoke_reply(const json& reply, std::string model) {
  const json* content = member(reply, "content");
  if (!content || !content->is_array()) return core::fail(core::Error::provider("bedrock: missing content blocks"));
  std::string text;
  std::vector<core::ToolCall> calls;
  for (const json& block : *content) {
    if (!block.is_object()) continue;
    const std::string type = string_or_empty(member(block, "type"));
    if (type == "text") {
      // Text blocks are joined with no separator: "Hel" and "lo" give "Hello".
      if (const json* t = member(block, "text"); t && t->is_string()) text += t->get_ref<const std::string&>();
    } else if (type == "tool_use") {
      // A call without "input" is kept, with JSON null as its arguments.
      const json* input = member(block, "input");
      calls.push_back(core::ToolCall{string_or_empty(member(block, "id")), string_or_empty(member(block, "name")),
                                     input ? *input : json(nullptr)});
    }
  }
  core::ChatResponse r;
  r.message = assistant(std::move(text), std::move(calls));
  if (const json* sr = member(reply, "stop_reason"); sr && sr->is_string())
    r.finish_reason = invoke_finish(sr->get_ref<const std::string&>());
  const json* usage = member(reply, "usage");
  r.usage.prompt = usage_count(usage ? member(*usage, "input_tokens") : nullptr);
  r.usage.completion = usage_count(usage ? member(*usage, "output_tokens") : nullptr);
  // The cache counts stay out of the total: 10 input, 5 output and 100 cache-read tokens give 15.
  r.usage.total = r.usage.prompt + r.usage.completion;
  r.usage.cache_creation = usage_count(usage ? member(*usage, "cache_creation_input_tokens") : nullptr);
  r.usage.cache_read = usage_count(usage ? member(*usage, "cache_read_input_tokens") : nullptr);
  r.model = std::move(model);
  return r;
}

// Each return of Step::failed follows exactly one error item pushed to `out`, so the caller can
// pass on `out` and stop feeding frames.
InvokeStreamState::Step InvokeStreamState::on_frame(const net::EventStreamFrame& frame,
                                                    std::vector<core::Result<core::ChatStreamEvent>>& out) {
  const std::string_view message_type = frame.header(":message-type");
  if (message_type == "exception" || message_type == "error") {
    // An exception frame ends the answer: reporting what arrived so far as complete would hide it.
    std::string_view kind = frame.header(":exception-type");
    // Exception frames name their kind in ":exception-type" and error frames in ":error-code"; the
    // first non-empty header is used.
    if (kind.empty()) kind = frame.header(":error-code");
    if (kind.empty()) kind = frame.header(":event-type");
    // The payload is made valid UTF-8 before it enters the message; with no payload, the header
    // text stands in.
    std::string detail = frame.payload.empty() ? std::string(frame.header(":error-message")) : lossy_utf8(frame.payload);
    out.push_back(core::fail(core::Error::provider(fmt::format("bedrock stream {}: {}", kind, detail))));
    return Step::failed;
  }
  // Other event types are skipped and the stream goes on.
  if (frame.header(":event-type") != "chunk") return Step::more;
  // Three layers are opened in turn: the outer JSON, the base64 text in its "bytes", and the event
  // JSON inside. Each has its own error prefix, which shows where decoding stopped.
  auto outer = core::json_parse(frame.payload);
  if (!outer) {
    out.push_back(core::fail(core::Error::provider(fmt::format("chunk outer json: {}", outer.error().to_string()))));
    return Step::failed;
  }
  const json* bytes = member(*outer, "bytes");
  if (!bytes || !bytes->is_string()) {
    out.push_back(core::fail(core::Error::provider("chunk missing bytes")));
    return Step::failed;
  }
  auto decoded = core::base64_decode(bytes->get_ref<const std::string&>());
  if (!decoded) {
    out.push_back(core::fail(core::Error::provider(fmt::format("chunk base64: {}", decoded.error()))));
    return Step::failed;
  }
  auto inner = core::json_parse(*decoded);
  if (!inner) {
    out.push_back(core::fail(core::Error::provider(fmt::format("inner json: {}", inner.error().to_string()))));
    return Step::failed;
  }
  return on_event(*inner, out);
}

// Returns Step::more on every path: event types without a branch, such as "ping", and events
// lacking expected fields change little or nothing, so only on_frame can fail a stream.
InvokeStreamState::Step InvokeStreamState::on_event(const json& event,
                                                    std::vector<core::Result<core::ChatStreamEvent>>& out) {
  const std::string type = string_or_empty(member(event, "type"));
  if (type == "message_start") {
    prompt_ = usage_count(path(event, {"message", "usage", "input_tokens"}));
  } else if (type == "content_block_start") {
    const json* block = member(event, "content_block");
    if (string_or_empty(block ? member(*block, "type") : nullptr) == "tool_use") {
      // The size before the push is the new call's position. With a text block at index 0 and a
      // tool block at index 1, this records 1 -> 0.
      if (auto idx = index_of(event)) positions_.insert_or_assign(*idx, uint32_t(calls_.size()));
      // `block` is not null here, since its type was just read as "tool_use". calls_ and
      // arguments_ must grow together, because finish() uses one index for both.
      calls_.push_back(core::ToolCall{string_or_empty(member(*block, "id")), string_or_empty(member(*block, "name")), {}});
      arguments_.emplace_back();
    }
  } else if (type == "content_block_delta") {
    const json* delta = member(event, "delta");
    const std::string dtype = string_or_empty(delta ? member(*delta, "type") : nullptr);
    if (dtype == "text_delta") {
      const json* t = member(*delta, "text");
      if (t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        text_ += t->get_ref<const std::string&>();
        out.push_back(core::ChatStreamEvent{core::StreamDelta{t->get<std::string>()}});
      }
    } else if (dtype == "input_json_delta") {
      // The block index counts text blocks too; the tool call it belongs to is found through the
      // position recorded when that tool-use block started.
      const json* partial = member(*delta, "partial_json");
      auto idx = index_of(event);
      // A fragment whose index is missing or belongs to no started call is dropped, with no event
      // emitted.
      if (partial && partial->is_string() && idx) {
        if (auto it = positions_.find(*idx); it != positions_.end()) {
          // Fragments are joined as raw text because one alone need not be valid JSON, as with
          // {"a": followed by 1}. Parsing waits for finish().
          arguments_[it->second] += partial->get_ref<const std::string&>();
          out.push_back(core::ChatStreamEvent{
              core::StreamToolCallDelta{it->second, std::nullopt, std::nullopt, partial->get<std::string>()}});
        }
      }
    }
  } else if (type == "message_delta") {
    if (const json* sr = path(event, {"delta", "stop_reason"}); sr && sr->is_string()) {
      finish_ = stream_finish(sr->get_ref<const std::string&>());
      // A stop reason is enough to count the answer as complete, even if "message_stop" never
      // arrives.
      stopped_ = true;
    }
    // The count is cumulative, so it replaces the earlier one: 5 and then 12 gives 12, not 17.
    if (const json* ot = path(event, {"usage", "output_tokens"})) completion_ = usage_count(ot);
  } else if (type == "message_stop") {
    stopped_ = true;
  }
  return Step::more;
}

core::ChatResponse InvokeStreamState::finish() {
  // Must run before calls_ is moved into the message below.
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    // A call that received no fragments keeps the arguments it was created with.
    if (arguments_[i].empty()) continue;
    auto parsed = core::json_parse(arguments_[i]);
    // Text that does not parse, such as {"a":1 without its closing brace, is kept as a JSON string
    // so that the raw output is not lost.
    calls_[i].arguments = parsed ? std::move(*parsed) : json(arguments_[i]);
  }
  core::ChatResponse r;
  r.message = assistant(std::move(text_), std::move(calls_));
  r.finish_reason = finish_;
  r.usage.prompt = prompt_;
  r.usage.completion = completion_;
  r.usage.total = prompt_ + completion_;
  r.model = model_;
  return r;
}

}  // namespace corvane::providers::bedrock
