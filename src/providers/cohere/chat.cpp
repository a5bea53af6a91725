/*
 * Sends chat requests to Cohere and returns either a parsed reply or a stream of events. Both
 * calls build a body, pass it through request(), which runs the hook and sets the headers, and
 * then differ in how they read the answer. The stream reads server-sent events only when asked,
 * feeds them to CohereStreamState and hands out the results one by one, closing with StreamDone or
 * an error.
 */
#include "providers/cohere/chat.hpp"

#include <deque>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "net/sse.hpp"
#include "providers/cohere/chat_wire.hpp"
#include "providers/exchange.hpp"
#include "providers/stream_end.hpp"

namespace corvane::providers::cohere {
namespace {

constexpr std::string_view kTarget = "corvane_providers_cohere";

class CohereEventStream final : public core::EventStream {
 public:
  CohereEventStream(net::ResponseStream body, std::string model) : sse_(std::move(body)), state_(std::move(model)) {}

  // Loops because a server-sent event may yield no chat event. Buffered items go out first; after
  // that, ended_ makes the call return nullopt.
  std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken& token) override {
    while (pending_.empty()) {
      if (ended_) return std::nullopt;
      auto ev = sse_.next(token);
      if (!ev) {
        // The token is checked first, so a read that failed because of a deadline or a cancel is
        // reported as that and not as a provider error.
        if (rt::Status s = token.status(); s != rt::Status::ok)
          return s == rt::Status::deadline ? core::fail(core::Error::timeout()) : core::fail(core::Error::cancelled());
        ended_ = true;
        return core::fail(core::Error::provider(fmt::format("sse: {}", ev.error().to_string())));
      }
      if (!*ev) {
        ended_ = true;
        // A body that ends before the answer was marked complete is an error, so a partial answer
        // never passes for a whole one.
        if (!state_.complete()) return core::fail(cut_off_error());
        pending_.push_back(core::StreamDone{state_.finish()});
        break;
      }
      state_.on_data((*ev)->data, pending_batch_);
      for (auto& item : pending_batch_) pending_.push_back(std::move(item));
      // Without this the moved-from items would be queued again on the next round.
      pending_batch_.clear();
    }
    core::ChatStreamEvent item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

 private:
  net::SseStream sse_;
  CohereStreamState state_;
  std::vector<core::ChatStreamEvent> pending_batch_;
  std::deque<core::ChatStreamEvent> pending_;
  bool ended_ = false;
};

}  // namespace

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

core::Result<std::shared_ptr<CohereChat>> CohereChat::create(CohereConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  // make_shared cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<CohereChat>(new CohereChat(std::move(config), std::move(*client)));
}

net::Request CohereChat::request(const nlohmann::json& body) const {
  // The hook runs before sending, for invoke and stream alike, and sees the final body.
  if (config_.on_request) (*config_.on_request)(config_.model, body);
  net::Request req = json_post(trim_trailing_slashes(config_.base_url) + "/v2/chat", body, config_.api_key);
  req.header("accept", "application/json");
  return req;
}

core::Result<core::ChatResponse> CohereChat::invoke(std::vector<core::Message> messages,
                                                    const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json body = cohere_build_body(config_.model, messages, options, false);
  model_debug_event(kTarget, "cohere invoke", config_.model);
  auto reply = send_json(client_, request(body), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_cohere_reply(*reply, config_.model);
}

core::Result<core::EventStreamPtr> CohereChat::stream(std::vector<core::Message> messages,
                                                      const core::ChatOptions& options, const rt::CancelToken& token) {
  nlohmann::json body = cohere_build_body(config_.model, messages, options, true);
  auto resp = send_stream(client_, request(body), token);
  // Failures to open the stream return here; later ones arrive as items from next().
  if (!resp) return core::fail(std::move(resp.error()));
  return std::make_unique<CohereEventStream>(std::move(*resp), config_.model);
}

}  // namespace corvane::providers::cohere
