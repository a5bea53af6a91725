// Fan-out of one chat stream to any number of subscribers. Each subscriber gets
// every value sent after it subscribed; one that falls more than the ring size
// behind loses the oldest values and is told how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/interfaces.hpp"

namespace corvane::core {

// An upstream error, carried as its full display text (errors are not copyable,
// and every subscriber gets a copy of each value).
struct BroadcastErrorText {
  std::string text;
  friend bool operator==(const BroadcastErrorText&, const BroadcastErrorText&) = default;
};

// The subscriber missed `missed` values; reading goes on with the oldest kept.
struct BroadcastLagged {
  uint64_t missed;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};

using BroadcastItem = std::variant<ChatStreamEvent, BroadcastErrorText, BroadcastLagged>;

class BroadcastSubscriber {
 public:
  BroadcastSubscriber();
  BroadcastSubscriber(BroadcastSubscriber&&) noexcept;
  BroadcastSubscriber& operator=(BroadcastSubscriber&&) noexcept;
  ~BroadcastSubscriber();

  // The next value or lag notice; nullopt once the upstream has ended and every
  // kept value was read. When `token` ends first: Cancelled (Timeout at a
  // deadline), and the subscriber stays usable.
  std::optional<Result<BroadcastItem>> next(const rt::CancelToken& token = {});

 private:
  friend class BroadcastHandle;
  struct Impl;
  explicit BroadcastSubscriber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A shared handle (copies refer to one broadcast). The upstream is read by a
// pump started on the first subscription; the pump runs until the upstream
// ends, whether or not anyone listens, and outlives the handle.
class BroadcastHandle {
 public:
  // A subscriber of the values sent from now on; one that ends at once when the
  // upstream has already ended. The first call starts the pump on the runtime's
  // blocking pool.
  BroadcastSubscriber subscribe() const;
  // Live subscribers; 0 once the upstream has ended.
  std::size_t receiver_count() const;

  struct State;  // opaque

 private:
  friend Result<BroadcastHandle> broadcast_stream(EventStreamPtr upstream, std::size_t capacity);
  explicit BroadcastHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Wraps `upstream` with a ring keeping the newest max(capacity, 1) values,
// rounded up to a power of two. No task starts yet. Fails (InvalidInput) only
// for a capacity too large for the ring.
Result<BroadcastHandle> broadcast_stream(EventStreamPtr upstream, std::size_t capacity);

inline BroadcastSubscriber broadcast_subscribe(const BroadcastHandle& handle) { return handle.subscribe(); }
inline std::size_t broadcast_receiver_count(const BroadcastHandle& handle) { return handle.receiver_count(); }

}  // namespace corvane::core
