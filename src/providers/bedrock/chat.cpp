/*
 * Runs chat calls against Bedrock in two wire formats over one shared path: build the JSON body,
 * show it to the hook, sign it, send it and turn the reply into core types. A whole reply is
 * parsed in one step, while a streamed one is handed back as an event stream that reads frames
 * only when the consumer asks for the next event. Configuration, signer and client sit in one
 * const state object behind a shared pointer. A failing step ends the call and its error is
 * returned as a result.
 */
#include "providers/bedrock/chat.hpp"

#include <deque>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "net/aws_event_stream.hpp"
#include "net/status.hpp"
#include "providers/bedrock/converse_wire.hpp"
#include "providers/bedrock/invoke_wire.hpp"
#include "providers/exchange.hpp"
#include "providers/stream_end.hpp"

namespace corvane::providers::bedrock {
namespace {

constexpr std::string_view kTarget = "corvane_providers_bedrock";

core::Result<std::shared_ptr<const BedrockChatState>> build_state(BedrockConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  // Region, model id and override are copied here because `config` is still needed whole for the
  // move below; swapping the two statements would build the requester from moved-from strings.
  SignedRequester requester(net::SigV4Signer{config.access_key_id, config.secret_access_key, config.session_token},
                            config.region, config.model_id, config.endpoint_override);
  return std::make_shared<const BedrockChatState>(
      BedrockChatState{std::move(config), std::move(requester), std::move(*client)});
}

// `with_host` is false for the Converse stream alone, whose event then carries just the model.
void debug_event(std::string_view message, std::string_view model, std::string_view host, bool with_host) {
  // The level is tested before the field list is built, so a disabled trace costs no more than
  // this check.
  if (!core::trace::enabled(core::trace::Level::Debug, kTarget)) return;
  if (with_host) {
    core::trace::event(core::trace::Level::Debug, kTarget, message, {{"model", model}, {"host", host}});
  } else {
    core::trace::event(core::trace::Level::Debug, kTarget, message, {{"model", model}});
  }
}

// Calls the hook, then signs and prepares the POST of `body` to the operation.
core::Result<SignedRequester::Prepared> prepare(const BedrockChatState& s, std::string_view operation,
                                                const nlohmann::json& body) {
  // The hook sees the body as JSON, before the endpoint is resolved and the request signed, so it
  // also runs for a request that then fails to prepare and is not sent.
  if (s.config.on_request) (*s.config.on_request)(s.config.model_id, body);
  std::string payload;
  payload.reserve(128);
  core::json_dump_to(payload, body);
  return s.requester.prepare(operation, std::move(payload));
}

// The two stream operations report every refused request, 429 included, in their own words.
core::Result<net::ResponseStream> start_stream(const BedrockChatState& s, net::Request request,
                                               std::string_view prefix, const rt::CancelToken& token) {
  auto resp = s.client.stream(std::move(request), token);
  if (!resp) return core::fail(transport_error(resp.error()));
  if (!resp->success()) {
    auto body = resp->read_all(token);
    // Cancellation or a deadline while reading the error body wins over the refusal itself. With
    // any other read failure the status is still reported, with nothing after the colon.
    if (!body && (body.error().kind == net::HttpError::Kind::Cancelled || body.error().kind == net::HttpError::Kind::Deadline))
      return core::fail(transport_error(body.error()));
    return core::fail(core::Error::provider(
        fmt::format("{} {}: {}", prefix, net::status_text(resp->status()), body ? std::string_view(*body) : std::string_view())));
  }
  return std::move(*resp);
}

// Frames of a streamed body through a wire-format state, read as the consumer pulls. A body that
// ends inside a frame, or before the state saw the reply's stop event, was cut off.
template <class State>
class FrameEventStream final : public core::EventStream {
 public:
  FrameEventStream(net::ResponseStream body, std::string model) : reader_(std::move(body)), state_(std::move(model)) {}

  std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken& token) override {
    // One frame may queue no event at all, as a Converse "contentBlockStop" does, so frames are
    // read until something is queued or the stream has ended. Events already queued go out before
    // `ended_` is looked at.
    while (pending_.empty()) {
      if (ended_) return std::nullopt;
      auto frame = reader_.next(token);
      if (!frame) {
        // The token is asked before the reader's error is examined, so that a read stopped by the
        // caller is reported as a timeout or cancellation and not as a broken stream. `ended_`
        // stays false on this path.
        if (rt::Status st = token.status(); st != rt::Status::ok)
          return st == rt::Status::deadline ? core::fail(core::Error::timeout()) : core::fail(core::Error::cancelled());
        // Any other reader error is final: it is returned once, and the following call gives
        // nullopt.
        ended_ = true;
        const auto& e = frame.error();
        switch (e.kind) {
          case net::EventStreamReadError::Kind::Transport:
            return core::fail(core::Error::provider(fmt::format("stream chunk: {}", e.transport.text)));
          case net::EventStreamReadError::Kind::Incomplete: return core::fail(cut_off_error());
          case net::EventStreamReadError::Kind::Decode: break;
        }
        // Reached for the Decode kind alone, as the other two return inside the switch.
        return core::fail(core::Error::provider(fmt::format("event-stream parse: {}", e.decode.to_string())));
      }
      // A good result without a frame means the body ended between two frames.
      if (!*frame) {
        ended_ = true;
        if (!state_.complete()) return core::fail(cut_off_error());
        // The finished reply is queued as the last event. With `ended_` set, the call after the
        // one that delivers it returns nullopt.
        pending_.emplace_back(core::ChatStreamEvent{core::StreamDone{state_.finish()}});
        break;
      }
      auto step = state_.on_frame(**frame, batch_);
      // One frame can yield several events, and they keep the order in which the state appended
      // them.
      for (auto& item : batch_) pending_.push_back(std::move(item));
      batch_.clear();
      // What the failing frame queued, its error included, is still delivered before the stream
      // ends.
      if (step == State::Step::failed) ended_ = true;
    }
    auto item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

 private:
  net::EventStreamReader reader_;
  // Needs on_frame, complete, finish and a nested Step with the value `failed`.
  State state_;
  // Scratch space for one frame's events, empty between frames; it is a member so that its storage
  // can be reused.
  std::vector<core::Result<core::ChatStreamEvent>> batch_;
  std::deque<core::Result<core::ChatStreamEvent>> pending_;
  // Set by a reader error, the end of the body or a failed step, and never cleared.
  bool ended_ = false;
};

}  // namespace

core::Result<std::shared_ptr<BedrockChat>> BedrockChat::create(BedrockConfig config) {
  auto state = build_state(std::move(config));
  if (!state) return core::fail(std::move(state.error()));
  // The constructor is private, out of reach of std::make_shared, hence the plain `new`.
  return std::shared_ptr<BedrockChat>(new BedrockChat(std::move(*state)));
}

core::Result<core::ChatResponse> BedrockChat::invoke(std::vector<core::Message> messages,
                                                     const core::ChatOptions& options, const rt::CancelToken& token) {
  const auto& s = *state_;
  auto prepared = prepare(s, "invoke", bedrock_anthropic_body(s.config.max_tokens, messages, options));
  if (!prepared) return core::fail(std::move(prepared.error()));
  debug_event("bedrock invoke", s.config.model_id, prepared->host, true);
  auto reply = send_json(s.client, std::move(prepared->request), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_invoke_reply(*reply, s.config.model_id);
}

core::Result<core::EventStreamPtr> BedrockChat::stream(std::vector<core::Message> messages,
                                                       const core::ChatOptions& options, const rt::CancelToken& token) {
  const auto& s = *state_;
  auto prepared = prepare(s, "invoke-with-response-stream", bedrock_anthropic_body(s.config.max_tokens, messages, options));
  if (!prepared) return core::fail(std::move(prepared.error()));
  debug_event("bedrock stream", s.config.model_id, prepared->host, true);
  auto body = start_stream(s, std::move(prepared->request), "bedrock stream", token);
  if (!body) return core::fail(std::move(body.error()));
  // The event stream takes over the body and its own copy of the model id, which it puts into the
  // final response.
  return std::make_unique<FrameEventStream<InvokeStreamState>>(std::move(*body), s.config.model_id);
}

core::Result<std::shared_ptr<BedrockConverseChat>> BedrockConverseChat::create(BedrockConfig config) {
  auto state = build_state(std::move(config));
  if (!state) return core::fail(std::move(state.error()));
  return std::shared_ptr<BedrockConverseChat>(new BedrockConverseChat(std::move(*state)));
}

core::Result<core::ChatResponse> BedrockConverseChat::invoke(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options,
                                                             const rt::CancelToken& token) {
  const auto& s = *state_;
  // The messages come before the token limit here, the reverse of bedrock_anthropic_body.
  auto prepared = prepare(s, "converse", bedrock_converse_body(messages, s.config.max_tokens, options));
  if (!prepared) return core::fail(std::move(prepared.error()));
  debug_event("bedrock converse invoke", s.config.model_id, prepared->host, true);
  auto reply = send_json(s.client, std::move(prepared->request), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_converse_reply(*reply, s.config.model_id);
}

core::Result<core::EventStreamPtr> BedrockConverseChat::stream(std::vector<core::Message> messages,
                                                               const core::ChatOptions& options,
                                                               const rt::CancelToken& token) {
  const auto& s = *state_;
  // The body is the same as for invoke; the operation name in the path is what asks for a stream.
  auto prepared = prepare(s, "converse-stream", bedrock_converse_body(messages, s.config.max_tokens, options));
  if (!prepared) return core::fail(std::move(prepared.error()));
  debug_event("bedrock converse stream", s.config.model_id, prepared->host, false);
  auto body = start_stream(s, std::move(prepared->request), "bedrock converse stream", token);
  if (!body) return core::fail(std::move(body.error()));
  return std::make_unique<FrameEventStream<ConverseStreamState>>(std::move(*body), s.config.model_id);
}

}  // namespace corvane::providers::bedrock
