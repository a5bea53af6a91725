#include "providers/openai/chat.hpp"

#include <deque>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "net/sse.hpp"
#include "providers/exchange.hpp"
#include "providers/openai/chat_stream_state.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/openai/responses_wire.hpp"

namespace corvane::providers::openai {
namespace {

constexpr std::string_view kTarget = "corvane_providers_openai";

net::Request authorized(std::string url, const nlohmann::json& body, std::string_view api_key,
                        const std::optional<std::string>& organization) {
  net::Request req = json_post(std::move(url), body, api_key);
  if (organization) req.header("OpenAI-Organization", *organization);
  return req;
}

// The events of one streamed reply, read as the consumer pulls.
class ChatEventStream final : public core::EventStream {
 public:
  ChatEventStream(net::ResponseStream body, std::string model)
      : sse_(std::move(body)), assembler_(std::move(model)) {}

  std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken& token) override {
    while (pending_.empty()) {
      if (ended_) return std::nullopt;
      if (auto early = pull(token)) return early;
      // The events already read are decoded too, so ready() can tell whether more wait here.
      while (!ended_ && sse_.buffered()) {
        if (auto early = pull(token)) return early;
      }
    }
    auto item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

  bool ready() const override { return !pending_.empty() || ended_; }

 private:
  // Reads one SSE event and queues what it gives; an item to return at once when the read failed.
  std::optional<core::Result<core::ChatStreamEvent>> pull(const rt::CancelToken& token) {
    auto ev = sse_.next(token);
    if (!ev) {
      // The caller's token ended: nothing was consumed and the stream stays usable.
      if (rt::Status s = token.status(); s != rt::Status::ok)
        return s == rt::Status::deadline ? core::fail(core::Error::timeout()) : core::fail(core::Error::cancelled());
      ended_ = true;
      return core::fail(core::Error::provider(fmt::format("sse: {}", ev.error().to_string())));
    }
    if (!*ev) {
      finish();
      return std::nullopt;
    }
    auto step = assembler_.on_data((*ev)->data, batch_);
    for (auto& item : batch_) pending_.push_back(std::move(item));
    batch_.clear();
    if (step == ChatStreamAssembler::Step::done) finish();
    if (step == ChatStreamAssembler::Step::failed) ended_ = true;
    return std::nullopt;
  }

  void finish() {
    pending_.emplace_back(core::StreamDone{assembler_.finish()});
    ended_ = true;
  }

  net::SseStream sse_;
  ChatStreamAssembler assembler_;
  std::vector<core::Result<core::ChatStreamEvent>> batch_;
  std::deque<core::Result<core::ChatStreamEvent>> pending_;
  bool ended_ = false;
};

}  // namespace

core::Result<std::shared_ptr<OpenAIChat>> OpenAIChat::create(OpenAIChatConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<OpenAIChat>(new OpenAIChat(std::move(config), std::move(*client)));
}

net::Request OpenAIChat::request(const nlohmann::json& body) const {
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  return authorized(config_.base_url + "/chat/completions", body, config_.api_key, config_.organization);
}

core::Result<core::ChatResponse> OpenAIChat::invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options, const rt::CancelToken& token) {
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
  return std::make_unique<ChatEventStream>(std::move(*resp), config_.model);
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
