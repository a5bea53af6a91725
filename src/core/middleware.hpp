// Middleware chains around a chat model, and the three built-in middlewares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::core {

// An ordered list of middlewares.
class MiddlewareChain {
 public:
  void append(MiddlewarePtr middleware) { items_.push_back(std::move(middleware)); }
  std::size_t length() const noexcept { return items_.size(); }
  // Each middleware's name, in chain order.
  std::vector<std::string> names() const;
  const std::vector<MiddlewarePtr>& items() const noexcept { return items_; }

 private:
  std::vector<MiddlewarePtr> items_;
};

// A chat model that runs a chain around another. `invoke`: before_model first to
// last on the messages and a copy of the options, the inner invoke, then (on
// success only) after_model last to first with the messages as sent. `stream`:
// the before_model hooks, then the inner stream untouched (no after_model).
// `batch` is the default, so every input passes the chain.
class MiddlewareChat final : public ChatModel {
 public:
  // The chain is copied: later additions to `chain` do not reach this model.
  MiddlewareChat(const MiddlewareChain& chain, ChatModelPtr inner);

  std::string_view name() const override { return inner_->name(); }
  Result<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options,
                              const rt::CancelToken& token) override;
  Result<EventStreamPtr> stream(std::vector<Message> messages, const ChatOptions& options,
                                const rt::CancelToken& token) override;

 private:
  std::vector<MiddlewarePtr> chain_;
  ChatModelPtr inner_;
};

// Writes one diagnostic event per hook (target "corvane_core::middleware"):
// before_model at DEBUG, message "corvane.middleware.before_model", fields
// `count` and `tools`; after_model at INFO, "corvane.middleware.after_model",
// fields `model`, `prompt_tokens`, `completion_tokens`, `finish` ("ToolCalls"...).
class LoggingMiddleware final : public Middleware {
 public:
  static constexpr std::string_view kTarget = "corvane_core::middleware";

  std::string_view name() const override { return "logging"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;
  void after_model(const std::vector<Message>& messages, const ChatResponse& response) const override;
};

// Puts Message::system(prompt) first when the list holds no System message.
class SystemPromptMiddleware final : public Middleware {
 public:
  explicit SystemPromptMiddleware(std::string prompt) : prompt_(std::move(prompt)) {}

  std::string_view name() const override { return "system_prompt"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;

 private:
  std::string prompt_;
};

// Keeps every System message (moved to the front, in order) and the last
// `keep_last` other messages.
class MessageWindowMiddleware final : public Middleware {
 public:
  explicit MessageWindowMiddleware(std::size_t keep_last) : keep_last_(keep_last) {}

  std::string_view name() const override { return "message_window"; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override;

 private:
  std::size_t keep_last_;
};

}  // namespace corvane::core
