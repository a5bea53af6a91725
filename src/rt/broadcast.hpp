// A broadcast ring: every receiver sees each value sent after it subscribed; a receiver that falls
// behind loses the oldest values and is told how many.
#pragma once

#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"

namespace corvane::rt {

// Error of BroadcastReceiver::recv: Status::lagged with the number of values missed, Status::closed,
// or the token's status.
struct BroadcastError {
    Status status;
    std::uint64_t missed = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;     // the newest values, at most `capacity`
    std::uint64_t head = 0;  // sequence number of items.front()
    std::size_t capacity = 1;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::size_t waiting = 0;
    bool closed = false;  // every sender is gone

    std::uint64_t tail() const noexcept { return head + items.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// Largest accepted capacity: the ring size is a power of two that must fit a machine word.
inline constexpr std::size_t kMaxBroadcastCapacity = std::size_t(1) << (std::numeric_limits<std::size_t>::digits - 1);

// Sending side; copies are further senders. The ring closes when the last sender is dropped.
template <class T>
class BroadcastSender {
public:
    // A ring keeping the newest max(capacity, 1) values, rounded up to a power of two; no receiver
    // yet. Error text when `capacity` exceeds kMaxBroadcastCapacity.
    static std::expected<BroadcastSender, std::string> create(std::size_t capacity) {
        if (capacity > kMaxBroadcastCapacity)
            return std::unexpected("broadcast capacity " + std::to_string(capacity) + " is too large (at most " +
                                   std::to_string(kMaxBroadcastCapacity) + ")");
        auto s = std::make_shared<detail::BroadcastState<T>>();
        s->capacity = std::bit_ceil(capacity == 0 ? std::size_t(1) : capacity);
        return BroadcastSender(std::move(s));
    }

    BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
        std::lock_guard g(st_->m);
        ++st_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BroadcastSender() {
        if (!st_) return;
        bool last;
        {
            std::lock_guard g(st_->m);
            last = --st_->senders == 0;
            if (last) st_->closed = true;
        }
        if (last) st_->cv.notify_all();
    }

    // Appends `value` for every current receiver, never waiting; the oldest value falls out when the
    // ring is full. Returns the number of receivers; with none, the value is dropped.
    std::size_t send(T value) const {
        auto& s = *st_;
        std::unique_lock lk(s.m);
        std::size_t n = s.receivers;
        if (n == 0) return 0;
        s.items.push_back(std::move(value));
        if (s.items.size() > s.capacity) {
            s.items.pop_front();
            ++s.head;
        }
        bool wake = s.waiting > 0;
        lk.unlock();
        if (wake) s.cv.notify_all();
        return n;
    }
    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard g(st_->m);
        ++st_->receivers;
        return BroadcastReceiver<T>(st_, st_->tail());
    }
    std::size_t receiver_count() const {
        std::lock_guard g(st_->m);
        return st_->receivers;
    }
    std::size_t capacity() const noexcept { return st_->capacity; }

private:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) noexcept : st_(std::move(s)) {}
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

// One subscriber's position in the ring.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() noexcept = default;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : st_(std::move(o.st_)), next_(o.next_), after_lag_(std::exchange(o.after_lag_, std::nullopt)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
            next_ = o.next_;
            after_lag_ = std::exchange(o.after_lag_, std::nullopt);
        }
        return *this;
    }
    ~BroadcastReceiver() { drop(); }

    // The next value (a copy), waiting for one. If values were lost since the last read, one
    // Status::lagged error with their count comes first; the next call returns the oldest value kept
    // at that moment (taken with the notice, so that a notice is never followed by another) and goes
    // on from there. Status::closed when every sender is gone and all kept values were read.
    std::expected<T, BroadcastError> recv(const CancelToken& token = {}) {
        if (after_lag_) return take_after_lag();
        if (!st_) return std::unexpected(BroadcastError{Status::closed});
        auto& s = *st_;
        std::unique_lock lk(s.m);
        if (next_ >= s.tail() && !s.closed) {
            auto ready = [&] { return next_ < s.tail() || s.closed; };
            if (Status w = detail::wait(lk, s.cv, st_, token, ready, &s.waiting); w != Status::ok)
                return std::unexpected(BroadcastError{w});
        }
        return take();
    }
    // As recv, but Status::empty instead of waiting.
    std::expected<T, BroadcastError> try_recv() {
        if (after_lag_) return take_after_lag();
        if (!st_) return std::unexpected(BroadcastError{Status::closed});
        std::lock_guard g(st_->m);
        if (next_ >= st_->tail() && !st_->closed) return std::unexpected(BroadcastError{Status::empty});
        return take();
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next) noexcept
        : st_(std::move(s)), next_(next) {}

    std::expected<T, BroadcastError> take() {  // lock held
        auto& s = *st_;
        if (next_ < s.head) {
            std::uint64_t missed = s.head - next_;
            next_ = s.head;
            if (!s.items.empty()) {
                after_lag_.emplace(s.items.front());
                ++next_;
            }
            return std::unexpected(BroadcastError{Status::lagged, missed});
        }
        if (next_ < s.tail()) return s.items[static_cast<std::size_t>(next_++ - s.head)];
        return std::unexpected(BroadcastError{Status::closed});
    }
    std::expected<T, BroadcastError> take_after_lag() {
        T v = std::move(*after_lag_);
        after_lag_.reset();
        return v;
    }
    void drop() noexcept {
        if (!st_) return;
        std::deque<T> gone;
        {
            std::lock_guard g(st_->m);
            if (--st_->receivers == 0) {  // nobody can read what is kept
                st_->head = st_->tail();
                gone.swap(st_->items);
            }
        }
        st_.reset();
    }
    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::uint64_t next_ = 0;
    std::optional<T> after_lag_;  // the value that follows a lag notice
};

}  // namespace corvane::rt
