// Test doubles for the core interfaces.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_stream.hpp"
#include "core/interfaces.hpp"
#include "core/trace.hpp"

namespace corvane::core::testing {

// A chat model whose answers come from a function of the messages; records
// what it was sent.
class FakeChatModel : public ChatModel {
 public:
  using Answer = std::function<Result<ChatResponse>(const std::vector<Message>&, const ChatOptions&)>;

  explicit FakeChatModel(std::string name, Answer answer = {}) : name_(std::move(name)), answer_(std::move(answer)) {}

  std::string_view name() const override { return name_; }

  Result<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options,
                              const rt::CancelToken&) override {
    {
      std::lock_guard g(m_);
      sent_.push_back(messages);
      options_.push_back(options);
    }
    ++invokes;
    if (answer_) return answer_(messages, options);
    return reply("ok");
  }

  Result<EventStreamPtr> stream(std::vector<Message> messages, const ChatOptions& options,
                                const rt::CancelToken&) override {
    {
      std::lock_guard g(m_);
      sent_.push_back(messages);
      options_.push_back(options);
    }
    if (stream_error) return fail(Error::provider(*stream_error));
    std::vector<Result<ChatStreamEvent>> items;
    for (const auto& d : deltas) items.emplace_back(StreamDelta{d});
    items.emplace_back(StreamDone{reply("done")});
    return stream_from_items(std::move(items));
  }

  static ChatResponse reply(std::string text, std::string model = "fake-model") {
    ChatResponse r;
    r.message.role = Role::Assistant;
    r.message.content.push_back(TextPart{std::move(text)});
    r.model = std::move(model);
    return r;
  }

  std::vector<std::vector<Message>> sent() const {
    std::lock_guard g(m_);
    return sent_;
  }
  std::vector<ChatOptions> options() const {
    std::lock_guard g(m_);
    return options_;
  }

  std::atomic<int> invokes{0};
  std::vector<std::string> deltas;
  std::optional<std::string> stream_error;

 private:
  std::string name_;
  Answer answer_;
  mutable std::mutex m_;
  std::vector<std::vector<Message>> sent_;
  std::vector<ChatOptions> options_;
};

// Records events with their fields rendered as text.
class CapturingSubscriber : public trace::Subscriber {
 public:
  struct Captured {
    trace::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };

  explicit CapturingSubscriber(trace::Level max = trace::Level::Trace) : max_(max) {}
  trace::Level max_level() const noexcept override { return max_; }
  void event(const trace::Event& e) override {
    Captured c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
              return std::string(x);
            } else if constexpr (std::is_same_v<T, bool>) {
              return x ? "true" : "false";
            } else {
              return std::to_string(x);
            }
          },
          f.value);
      c.fields.emplace_back(std::string(f.name), std::move(v));
    }
    std::lock_guard g(m);
    events.push_back(std::move(c));
  }

  std::mutex m;
  std::vector<Captured> events;

 private:
  trace::Level max_;
};

}  // namespace corvane::core::testing
