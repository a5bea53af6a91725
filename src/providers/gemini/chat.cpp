/*
 * Runs Gemini chat calls, whole or streamed. Both paths build the body with gemini_build_body and
 * let request() pick the endpoint and the authentication. After that invoke waits for one JSON
 * reply and parses it, while stream waits for the head and wraps the open response with an
 * assembler for its events.
 */
#include "providers/gemini/chat.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "providers/exchange.hpp"
#include "providers/gemini/wire.hpp"
#include "providers/sse_chat_stream.hpp"

namespace corvane::providers::gemini {

namespace {
constexpr std::string_view kTarget = "corvane_providers_gemini";
constexpr std::string_view kInvokeMethod = "generateContent";
// Already carries a query, so public_url joins the key to it with '&' and not '?'.
constexpr std::string_view kStreamMethod = "streamGenerateContent?alt=sse";
}  // namespace

// Works on its own copy of the configuration, which it returns.
GeminiConfig gemini_config_with_on_request(GeminiConfig config, RequestHookPtr hook) {
  config.on_request = std::move(hook);
  return config;
}

core::Result<std::shared_ptr<GeminiChat>> GeminiChat::create(GeminiConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<GeminiChat>(new GeminiChat(std::move(config), std::move(*client)));
}

core::Result<net::Request> GeminiChat::request(std::string_view method, const nlohmann::json& body) const {
  // Runs before the location check, so the hook also sees a request that is then refused.
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  // On this path the key travels in the URL and no authorization header is added.
  if (!config_.vertex)
    return net::Request::post(public_url(config_.base_url, config_.model, method, config_.api_key), core::json_dump(body));
  const VertexConfig& v = *config_.vertex;
  // "us-central1" passes, while "a.b" is refused for its dot. The check comes before the token is
  // attached to a request.
  if (v.host_from_location && !is_dns_label(v.location))
    return core::fail(core::Error::provider(
        fmt::format("send: Vertex location `{}` cannot form a host name (letters, digits and '-' only)", v.location)));
  net::Request req = net::Request::post(vertex_url(config_.base_url, v.project, v.location, config_.model, method),
                                        core::json_dump(body));
  req.headers.push_back(net::bearer_auth(v.access_token));
  return req;
}

core::Result<core::ChatResponse> GeminiChat::invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json body = gemini_build_body(messages, options);
  model_debug_event(kTarget, "gemini invoke", config_.model);
  auto req = request(kInvokeMethod, body);
  if (!req) return core::fail(std::move(req.error()));
  // No prefix is passed, so a status error starts with the status text itself.
  auto reply = send_json(client_, std::move(*req), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_gemini_reply(*reply, config_.model);
}

core::Result<core::EventStreamPtr> GeminiChat::stream(std::vector<core::Message> messages,
                                                      const core::ChatOptions& options, const rt::CancelToken& token) {
  auto req = request(kStreamMethod, gemini_build_body(messages, options));
  if (!req) return core::fail(std::move(req.error()));
  auto resp = send_stream(client_, std::move(*req), token);
  if (!resp) return core::fail(std::move(resp.error()));
  // Each call gets a fresh assembler, which keeps the text and tool calls of concurrent streams
  // apart.
  return std::make_unique<SseChatStream<GeminiStreamAssembler>>(std::move(*resp), GeminiStreamAssembler(config_.model));
}

}  // namespace corvane::providers::gemini
