/*
 * Sends chat requests to the Anthropic Messages endpoint, either for a whole reply or for a stream
 * of events. Both calls build the JSON body, pass it through request(), which runs the hook and
 * adds the headers, and send it with the shared client. The reply then goes to
 * parse_anthropic_reply or, piece by piece, to a new AnthropicStreamAssembler, so no call leaves
 * state behind in the model.
 */
#include "providers/anthropic/chat.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/exchange.hpp"
#include "providers/sse_chat_stream.hpp"

namespace corvane::providers::anthropic {

namespace {
constexpr std::string_view kTarget = "corvane_providers_anthropic";
}  // namespace

core::Result<std::shared_ptr<AnthropicChat>> AnthropicChat::create(AnthropicConfig config) {
  // The timeout is read here, before `config` is moved into the model.
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<AnthropicChat>(new AnthropicChat(std::move(config), std::move(*client)));
}

nlohmann::json AnthropicChat::body(const std::vector<core::Message>& messages, const core::ChatOptions& options,
                                   bool stream) const {
  return anthropic_build_body({config_.model, config_.max_tokens, config_.thinking_budget}, messages, options, stream);
}

net::Request AnthropicChat::request(const nlohmann::json& body) const {
  // The hook runs once for each request made, before the body is serialised and sent.
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  net::Request req = net::Request::post(config_.base_url + "/messages", core::json_dump(body));
  req.header("x-api-key", config_.api_key, true);
  req.header("anthropic-version", config_.anthropic_version);
  return req;
}

core::Result<core::ChatResponse> AnthropicChat::invoke(std::vector<core::Message> messages,
                                                       const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json b = body(messages, options, false);
  model_debug_event(kTarget, "anthropic invoke", config_.model);
  auto reply = send_json(client_, request(b), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_anthropic_reply(*reply, config_.model);
}

core::Result<core::EventStreamPtr> AnthropicChat::stream(std::vector<core::Message> messages,
                                                         const core::ChatOptions& options, const rt::CancelToken& token) {
  auto resp = send_stream(client_, request(body(messages, options, true)), token);
  if (!resp) return core::fail(std::move(resp.error()));
  // Each stream owns its assembler, with its own copy of the model name, so concurrent streams do
  // not mix.
  return std::make_unique<SseChatStream<AnthropicStreamAssembler>>(std::move(*resp),
                                                                   AnthropicStreamAssembler(config_.model));
}

}  // namespace corvane::providers::anthropic
