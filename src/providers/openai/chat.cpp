/*
 * Connects the chat models to HTTP: a call turns messages and options into a JSON body, posts it
 * with the key and optional organization header, and passes the answer to the matching parser.
 * Chat completions can be read whole or as a stream, where an assembler turns server-sent events
 * into chat events. The configuration and client are set at creation and only read by the calls
 * here. Transport errors are returned as they came, before any parsing.
 */
#include "providers/openai/chat.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "providers/exchange.hpp"
#include "providers/openai/chat_stream_state.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/openai/responses_wire.hpp"
#include "providers/sse_chat_stream.hpp"

namespace corvane::providers::openai {
namespace {

constexpr std::string_view kTarget = "corvane_providers_openai";

// Shared by both endpoints, so the key and organization header are attached in the same way for
// each.
net::Request authorized(std::string url, const nlohmann::json& body, std::string_view api_key,
                        const std::optional<std::string>& organization) {
  net::Request req = json_post(std::move(url), body, api_key);
  if (organization) req.header("OpenAI-Organization", *organization);
  return req;
}

}  // namespace

core::Result<std::shared_ptr<OpenAIChat>> OpenAIChat::create(OpenAIChatConfig config) {
  auto client = build_client(config.timeout);
  // The client is built first, so a failure here leaves no half-made model behind.
  if (!client) return core::fail(std::move(client.error()));
  // Plain new is needed because the constructor is private and std::make_shared could not reach
  // it.
  return std::shared_ptr<OpenAIChat>(new OpenAIChat(std::move(config), std::move(*client)));
}

// Both invoke() and stream() build their request here, so the hook, when set, sees the model name
// and final body once per call, before anything is sent.
net::Request OpenAIChat::request(const nlohmann::json& body) const {
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  return authorized(config_.base_url + "/chat/completions", body, config_.api_key, config_.organization);
}

core::Result<core::ChatResponse> OpenAIChat::invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options, const rt::CancelToken& token) {
  // The last argument sets "stream" in the body and must agree with how the answer is read: false
  // for the single JSON document of send_json, true for the events of send_stream.
  nlohmann::json body = chat_request_body(config_.model, messages, options, false);
  model_debug_event(kTarget, "openai invoke", config_.model);
  auto reply = send_json(client_, request(body), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_chat_reply(*reply, config_.model);
}

core::Result<core::EventStreamPtr> OpenAIChat::stream(std::vector<core::Message> messages,
                                                      const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json body = chat_request_body(config_.model, messages, options, true);
  auto resp = send_stream(client_, request(body), token);
  if (!resp) return core::fail(std::move(resp.error()));
  // The returned stream takes over the open response, and the assembler gets its own copy of the
  // model name. An error found after this point therefore shows up as an item of the stream, not
  // as a failure of this call.
  return std::make_unique<SseChatStream<ChatStreamAssembler>>(std::move(*resp), ChatStreamAssembler(config_.model));
}

core::Result<std::shared_ptr<OpenAIResponses>> OpenAIResponses::create(OpenAIResponsesConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<OpenAIResponses>(new OpenAIResponses(std::move(config), std::move(*client)));
}

core::Result<core::ChatResponse> OpenAIResponses::invoke(std::vector<core::Message> messages,
                                                         const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json body = responses_request_body(config_.model, messages, options,
                                               {config_.instructions, config_.previous_response_id});
  model_debug_event(kTarget, "openai responses invoke", config_.model);
  // This class has no request() helper, so the hook is run here, again on the finished body and
  // before sending.
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  auto reply = send_json(client_, authorized(config_.base_url + "/responses", body, config_.api_key, config_.organization),
                         token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_responses_reply(*reply, config_.model);
}

core::Result<core::EventStreamPtr> OpenAIResponses::stream(std::vector<core::Message>, const core::ChatOptions&,
                                                           const rt::CancelToken&) {
  return core::fail(core::Error::provider(
      "OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream"));
}

}  // namespace corvane::providers::openai
