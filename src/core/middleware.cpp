/*
 * Runs a list of hooks around a chat model and implements the built-in hooks. Each call works on
 * its own message list and its own copy of the options, which the hooks edit in place in chain
 * order, so a later hook sees what earlier ones changed. The inner model receives the final state
 * of both.
 */
#include "core/middleware.hpp"

#include <algorithm>

#include "core/trace.hpp"

namespace corvane::core {

std::vector<std::string> MiddlewareChain::names() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& m : items_) out.emplace_back(m->name());
  return out;
}

MiddlewareChat::MiddlewareChat(const MiddlewareChain& chain, ChatModelPtr inner)
    : chain_(chain.items()), inner_(std::move(inner)) {}

Result<ChatResponse> MiddlewareChat::invoke(std::vector<Message> messages, const ChatOptions& options,
                                            const rt::CancelToken& token) {
  ChatOptions opts = options;
  for (const auto& m : chain_) m->before_model(messages, opts);
  // The inner call consumes `messages`, so the list the after_model hooks will be shown has to be
  // copied before the move.
  std::vector<Message> sent = messages;
  auto response = inner_->invoke(std::move(messages), opts, token);
  if (!response) return response;
  // Reverse order nests the hooks: with chain A, B the calls run A.before, B.before, model,
  // B.after, A.after.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) (*it)->after_model(sent, *response);
  return response;
}

Result<EventStreamPtr> MiddlewareChat::stream(std::vector<Message> messages, const ChatOptions& options,
                                              const rt::CancelToken& token) {
  ChatOptions opts = options;
  for (const auto& m : chain_) m->before_model(messages, opts);
  return inner_->stream(std::move(messages), opts, token);
}

void LoggingMiddleware::before_model(std::vector<Message>& messages, ChatOptions& options) const {
  // Checked first so that no fields are built when the level is off. The count logged is the list
  // as it stands at this hook's place in the chain.
  if (!trace::enabled(trace::Level::Debug, kTarget)) return;
  trace::event(trace::Level::Debug, kTarget, "corvane.middleware.before_model",
               {{"count", messages.size()}, {"tools", options.tools.size()}});
}

void LoggingMiddleware::after_model(const std::vector<Message>&, const ChatResponse& response) const {
  if (!trace::enabled(trace::Level::Info, kTarget)) return;
  trace::event(trace::Level::Info, kTarget, "corvane.middleware.after_model",
               {{"model", response.model},
                {"prompt_tokens", response.usage.prompt},
                {"completion_tokens", response.usage.completion},
                {"finish", finish_reason_name(response.finish_reason)}});
}

void SystemPromptMiddleware::before_model(std::vector<Message>& messages, ChatOptions&) const {
  const bool has_system =
      std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.role == Role::System; });
  if (!has_system) messages.insert(messages.begin(), Message::system(prompt_));
}

void MessageWindowMiddleware::before_model(std::vector<Message>& messages, ChatOptions&) const {
  const std::size_t others = static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [](const Message& m) { return m.role != Role::System; }));
  // With 5 non-System messages and keep_last_ 2, skip is 3. The comparison prevents unsigned
  // wraparound when fewer messages exist than may be kept, and skip never exceeds messages.size(),
  // so the reserve below cannot wrap either.
  std::size_t skip = others > keep_last_ ? others - keep_last_ : 0;
  std::vector<Message> out;
  out.reserve(messages.size() - skip);
  for (auto& m : messages) {
    if (m.role == Role::System) out.push_back(std::move(m));
  }
  // Walks the same list again, whose System entries are already moved from; this depends on a move
  // leaving `role` readable. The oldest `skip` other messages are dropped, the rest keep their
  // order.
  for (auto& m : messages) {
    if (m.role == Role::System) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(std::move(m));
  }
  messages = std::move(out);
}

}  // namespace corvane::core
