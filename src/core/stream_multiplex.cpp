#include "core/stream_multiplex.hpp"

#include <fmt/format.h>

#include "core/wait_error.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::core {

using Item = Result<MultiplexEvent>;

struct MultiplexStream::State {
  LabelledModels models;
  std::vector<Message> messages;
  ChatOptions options;
  std::size_t buffer;
  bool started = false;
  rt::Receiver<Item> rx;
  std::vector<rt::Task<void>> pumps;  // dropping them cancels the pumps

  void start() {
    started = true;
    if (models.empty()) return;
    auto channel = rt::Channel<Item>::bounded(buffer);
    const rt::Sender<Item> tx = std::move(channel.first);
    rx = std::move(channel.second);
    // Without a runtime no pump could run: report it instead of ending as an empty stream.
    if (auto rt = rt::current_or_shared(); !rt) {
      tx.try_send(fail(Error::other("multiplex: " + rt.error().message)));
      models.clear();
      messages.clear();
      return;
    }
    pumps.reserve(models.size());
    for (auto& [label, model] : models) {
      pumps.push_back(rt::spawn_blocking(
          [label = std::move(label), model = std::move(model), msgs = messages, opts = options,
           tx](const rt::CancelToken& token) mutable { pump(label, *model, std::move(msgs), opts, tx, token); }));
    }
    models.clear();
    messages.clear();
    // Our own sender goes out of scope here, so the channel closes when the
    // last pump finishes.
  }

  static void pump(const std::string& label, ChatModel& model, std::vector<Message> msgs, const ChatOptions& opts,
                   const rt::Sender<Item>& tx, const rt::CancelToken& token) {
    auto stream = model.stream(std::move(msgs), opts, token);
    if (!stream) {
      if (token.cancelled()) return;
      tx.send(fail(Error::other(fmt::format("[{}] stream init: {}", label, stream.error()))), token);
      return;
    }
    while (auto item = (*stream)->next(token)) {
      if (token.cancelled()) return;  // the merged stream is gone
      rt::Status sent;
      if (*item) {
        sent = tx.send(MultiplexEvent{label, std::move(**item)}, token);
      } else {
        sent = tx.send(fail(Error::other(fmt::format("[{}] {}", label, item->error()))), token);
      }
      if (sent != rt::Status::ok) return;
    }
  }
};

MultiplexStream::MultiplexStream(LabelledModels models, std::vector<Message> messages, ChatOptions options,
                                 std::size_t buffer)
    : st_(std::make_unique<State>()) {
  st_->models = std::move(models);
  st_->messages = std::move(messages);
  st_->options = std::move(options);
  st_->buffer = buffer;
}

MultiplexStream::MultiplexStream(MultiplexStream&&) noexcept = default;
MultiplexStream& MultiplexStream::operator=(MultiplexStream&&) noexcept = default;
MultiplexStream::~MultiplexStream() = default;

std::optional<Result<MultiplexEvent>> MultiplexStream::next(const rt::CancelToken& token) {
  if (!st_) return std::nullopt;
  if (!st_->started) st_->start();
  auto item = st_->rx.recv(token);
  if (item) return std::move(*item);
  if (item.error() == rt::Status::closed) return std::nullopt;
  return Item(fail(wait_error(item.error(), "multiplex wait")));
}

MultiplexStream multiplex_chat_streams(LabelledModels models, std::vector<Message> messages, ChatOptions options,
                                       std::size_t buffer) {
  return MultiplexStream(std::move(models), std::move(messages), std::move(options), buffer);
}

}  // namespace corvane::core
