#include "core/stream_multiplex.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/wait_error.hpp"
#include "rt/channel.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::core {

using Item = Result<MultiplexEvent>;

// Which pumps have sent everything their model streamed (set by the pump, read by the reader).
struct PumpsDone {
  explicit PumpsDone(std::size_t n) : done(std::make_unique<std::atomic<bool>[]>(n)) {}
  std::unique_ptr<std::atomic<bool>[]> done;
};

struct MultiplexStream::State {
  LabelledModels models;
  std::vector<Message> messages;
  ChatOptions options;
  std::size_t buffer;
  bool started = false;
  rt::Receiver<Item> rx;
  std::vector<rt::Task<void>> pumps;  // dropping them cancels the pumps
  std::vector<std::string> labels;    // of the pumps, in the same order
  std::shared_ptr<PumpsDone> pumps_done;
  // Error items that go before the channel: those of the models whose pump the OS refused a
  // thread, and those of the models a refused thread cut short.
  std::deque<Item> failed;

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
    labels.reserve(models.size());
    pumps_done = std::make_shared<PumpsDone>(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
      auto& [label, model] = models[i];
      labels.push_back(label);
      pumps.push_back(rt::spawn_blocking([label = std::move(label), model = std::move(model), msgs = messages,
                                          opts = options, tx, done = pumps_done, i](const rt::CancelToken& token) mutable {
        if (pump(label, *model, std::move(msgs), opts, tx, token)) done->done[i].store(true, std::memory_order_release);
      }));
      // The OS refused the pump its thread: the model never runs, and says so.
      if (auto& task = pumps.back(); task.finished()) {
        auto joined = task.join();
        if (!joined && joined.error().kind == rt::JoinError::Kind::no_thread) {
          failed.push_back(fail(Error::other(fmt::format("[{}] {}", labels.back(), joined.error().text))));
        }
        pumps_done->done[i].store(true, std::memory_order_relaxed);
      }
    }
    models.clear();
    messages.clear();
    // Our own sender goes out of scope here, so the channel closes when the
    // last pump finishes.
  }

  // True once everything the model streamed was sent.
  static bool pump(const std::string& label, ChatModel& model, std::vector<Message> msgs, const ChatOptions& opts,
                   const rt::Sender<Item>& tx, const rt::CancelToken& token) {
    auto stream = model.stream(std::move(msgs), opts, token);
    if (!stream) {
      if (token.cancelled()) return false;
      return tx.send(fail(Error::other(fmt::format("[{}] stream init: {}", label, stream.error()))), token) ==
             rt::Status::ok;
    }
    while (auto item = (*stream)->next(token)) {
      if (token.cancelled()) return false;  // the merged stream is gone
      rt::Status sent;
      if (*item) {
        sent = tx.send(MultiplexEvent{label, std::move(**item)}, token);
      } else {
        sent = tx.send(fail(Error::other(fmt::format("[{}] {}", label, item->error()))), token);
      }
      if (sent != rt::Status::ok) return false;
    }
    return !token.cancelled();
  }

  // A refused thread ended the merged stream early: every model whose pump had not sent all it
  // had is cut short, and gets an error item.
  void cut_short(int os_error) {
    rx = {};
    for (std::size_t i = 0; i < pumps.size(); ++i) {
      if (pumps_done->done[i].load(std::memory_order_acquire)) continue;
      pumps[i].cancel();
      failed.push_back(fail(Error::other(
          fmt::format("[{}] multiplex wait: {}", labels[i], rt::refused_thread_message(os_error)))));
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
  auto take_failed = [&]() -> std::optional<Item> {
    if (st_->failed.empty()) return std::nullopt;
    Item first = std::move(st_->failed.front());
    st_->failed.pop_front();
    return first;
  };
  if (auto f = take_failed()) return f;
  auto item = st_->rx.recv(token);
  if (item) return std::move(*item);
  if (item.error() == rt::Status::closed) return std::nullopt;
  if (item.error() == rt::Status::no_thread) {
    // Cut short by a pump's lost send, or this wait could not give its thread's place up: either
    // way the models not yet through end here, each with its error (were this wait tried again,
    // it would fail again at once while the refusal lasts).
    int err = st_->rx.refused_os_error();
    st_->cut_short(err != 0 ? err : rt::detail::last_refused_os_error());
    return take_failed();
  }
  return Item(fail(wait_error(item.error(), "multiplex wait")));
}

MultiplexStream multiplex_chat_streams(LabelledModels models, std::vector<Message> messages, ChatOptions options,
                                       std::size_t buffer) {
  return MultiplexStream(std::move(models), std::move(messages), std::move(options), buffer);
}

}  // namespace corvane::core
