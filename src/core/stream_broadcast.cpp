#include "core/stream_broadcast.hpp"

#include <exception>
#include <mutex>

#include "core/wait_error.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"

namespace corvane::core {

using Value = std::variant<ChatStreamEvent, BroadcastErrorText>;

struct BroadcastHandle::State {
  // Sender slot: present from creation until the pump finishes.
  std::mutex sender_m;
  std::optional<rt::BroadcastSender<Value>> sender;
  // Upstream slot: present until the first subscription takes it. Locked
  // before sender_m when both are held, never the other way round.
  std::mutex upstream_m;
  EventStreamPtr upstream;
};

struct BroadcastSubscriber::Impl {
  rt::BroadcastReceiver<Value> rx;
};

BroadcastSubscriber::BroadcastSubscriber() = default;
BroadcastSubscriber::BroadcastSubscriber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BroadcastSubscriber::BroadcastSubscriber(BroadcastSubscriber&&) noexcept = default;
BroadcastSubscriber& BroadcastSubscriber::operator=(BroadcastSubscriber&&) noexcept = default;
BroadcastSubscriber::~BroadcastSubscriber() = default;

std::optional<Result<BroadcastItem>> BroadcastSubscriber::next(const rt::CancelToken& token) {
  if (!impl_) return std::nullopt;
  auto v = impl_->rx.recv(token);
  if (v) {
    if (auto* e = std::get_if<ChatStreamEvent>(&*v)) return Result<BroadcastItem>(std::move(*e));
    return Result<BroadcastItem>(std::move(std::get<BroadcastErrorText>(*v)));
  }
  switch (v.error().status) {
    case rt::Status::lagged: return Result<BroadcastItem>(BroadcastLagged{v.error().missed});
    case rt::Status::closed: return std::nullopt;
    default: return Result<BroadcastItem>(fail(wait_error(v.error().status, "broadcast wait")));
  }
}

namespace {

void pump(const std::shared_ptr<BroadcastHandle::State>& st, EventStreamPtr upstream,
          rt::BroadcastSender<Value> tx) {
  // Nobody cancels the pump: it drains the upstream even when nobody listens.
  const rt::CancelToken never;
  try {
    while (auto item = upstream->next(never)) {
      if (*item) {
        tx.send(Value(std::move(**item)));
      } else {
        tx.send(Value(BroadcastErrorText{item->error().to_string()}));
      }
    }
  } catch (const std::exception& e) {
    // A faulty upstream must still end the broadcast, not strand subscribers.
    tx.send(Value(BroadcastErrorText{std::string("other: stream pump: ") + e.what()}));
  } catch (...) {
    tx.send(Value(BroadcastErrorText{"other: stream pump: unknown exception"}));
  }
  {
    std::optional<rt::BroadcastSender<Value>> last;
    {
      std::lock_guard g(st->sender_m);
      last.swap(st->sender);
    }
  }  // both senders gone: the ring closes
  upstream.reset();
}

}  // namespace

Result<BroadcastHandle> broadcast_stream(EventStreamPtr upstream, std::size_t capacity) {
  auto sender = rt::BroadcastSender<Value>::create(capacity);
  if (!sender) return fail(Error::invalid_input(sender.error()));
  auto st = std::make_shared<BroadcastHandle::State>();
  st->sender.emplace(std::move(*sender));
  st->upstream = std::move(upstream);
  return BroadcastHandle(std::move(st));
}

BroadcastSubscriber BroadcastHandle::subscribe() const {
  rt::BroadcastReceiver<Value> rx;
  {
    std::lock_guard g(st_->sender_m);
    if (!st_->sender) return BroadcastSubscriber();
    rx = st_->sender->subscribe();
  }
  std::lock_guard up(st_->upstream_m);
  if (st_->upstream) {
    std::optional<rt::BroadcastSender<Value>> second;
    {
      std::lock_guard g(st_->sender_m);
      if (st_->sender) second.emplace(*st_->sender);
    }
    if (second) {
      auto task = rt::spawn_blocking([st = st_, upstream = std::move(st_->upstream),
                                      tx = std::move(*second)]() mutable {
        pump(st, std::move(upstream), std::move(tx));
      });
      if (task.finished()) {
        // Without a runtime the pump never ran: close the ring so that
        // subscribers end instead of waiting for values that cannot come.
        // Refused its thread, it says so first, or they would end as if complete.
        if (auto r = task.join(); !r) {
          std::lock_guard g(st_->sender_m);
          if (r.error().kind == rt::JoinError::Kind::no_thread && st_->sender)
            st_->sender->send(Value(BroadcastErrorText{Error::other(r.error().text).to_string()}));
          st_->sender.reset();
        }
      } else {
        task.detach();
      }
    }
  }
  return BroadcastSubscriber(std::make_unique<BroadcastSubscriber::Impl>(BroadcastSubscriber::Impl{std::move(rx)}));
}

std::size_t BroadcastHandle::receiver_count() const {
  std::lock_guard g(st_->sender_m);
  return st_->sender ? st_->sender->receiver_count() : 0;
}

}  // namespace corvane::core
