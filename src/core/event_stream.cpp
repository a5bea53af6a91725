#include "core/event_stream.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/wait_error.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::core {

namespace {

class ItemStream final : public EventStream {
 public:
  explicit ItemStream(std::vector<Result<ChatStreamEvent>> items) : items_(std::move(items)) {}

  std::optional<Result<ChatStreamEvent>> next(const rt::CancelToken&) override {
    if (next_ >= items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }
  bool ready() const override { return true; }

 private:
  std::vector<Result<ChatStreamEvent>> items_;
  size_t next_ = 0;
};

class PumpedStream final : public EventStream {
 public:
  PumpedStream(rt::Receiver<Result<ChatStreamEvent>> rx, rt::Task<void> pump)
      : rx_(std::move(rx)), pump_(std::move(pump)) {
    // The OS refused the pump its thread: it never runs, and the stream says so instead of
    // ending as an empty one.
    if (pump_.finished()) {
      auto joined = pump_.join();
      if (!joined && joined.error().kind == rt::JoinError::Kind::no_thread) {
        refused_ = std::move(joined.error().text);
        rx_ = {};
      }
    }
  }

  std::optional<Result<ChatStreamEvent>> next(const rt::CancelToken& token) override {
    if (refused_) return Result<ChatStreamEvent>(fail(Error::other(*std::exchange(refused_, std::nullopt))));
    auto item = rx_.recv(token);
    if (item) return std::move(*item);
    if (item.error() == rt::Status::closed) return std::nullopt;
    if (int err = rx_.refused_os_error(); err != 0) {
      // A send of the pump was lost for want of a thread: the stream ends with that error.
      rx_ = {};
      return Result<ChatStreamEvent>(fail(Error::other(rt::refused_thread_message(err))));
    }
    return Result<ChatStreamEvent>(fail(wait_error(item.error(), "stream wait")));
  }

 private:
  rt::Receiver<Result<ChatStreamEvent>> rx_;
  rt::Task<void> pump_;  // destroyed first: dropping it cancels the pump
  std::optional<std::string> refused_;  // why the pump never ran: the first read reports it
};

}  // namespace

EventStreamPtr stream_from_items(std::vector<Result<ChatStreamEvent>> items) {
  return std::make_unique<ItemStream>(std::move(items));
}

EventStreamPtr spawn_event_stream(std::size_t capacity, EventPump pump) {
  // Without a runtime the pump could never run: say so instead of ending as an empty stream.
  if (auto rt = rt::current_or_shared(); !rt) {
    std::vector<Result<ChatStreamEvent>> items;
    items.push_back(fail(Error::other("stream pump: " + rt.error().message)));
    return stream_from_items(std::move(items));
  }
  auto [tx, rx] = rt::Channel<Result<ChatStreamEvent>>::bounded(capacity);
  auto task = rt::spawn_blocking([tx = std::move(tx), pump = std::move(pump)](const rt::CancelToken& token) mutable {
    try {
      pump(tx, token);
    } catch (const std::exception& e) {
      tx.send(fail(Error::other(std::string("stream pump: ") + e.what())), token);
    } catch (...) {
      tx.send(fail(Error::other("stream pump: unknown exception")), token);
    }
  });
  rx.fed_by(task.work_site());
  return std::make_unique<PumpedStream>(std::move(rx), std::move(task));
}

}  // namespace corvane::core
