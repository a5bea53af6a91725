// A watch: one latest value, with change notification.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"

namespace corvane::rt {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex m;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool closed = false;  // the sender is gone
};
}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
// A sender holding `initial`, and a first receiver that counts `initial` as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// Reads the latest value; copies are independent receivers (each with its own "seen" mark).
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    ~WatchReceiver() {
        if (!st_) return;
        std::lock_guard g(st_->m);
        --st_->receivers;
    }

    // A copy of the latest value; it does not mark it seen.
    T get() const {
        std::lock_guard g(st_->m);
        return st_->value;
    }
    // A copy of the latest value, marked seen.
    T get_and_mark() {
        std::lock_guard g(st_->m);
        seen_ = st_->version;
        return st_->value;
    }
    bool has_changed() const {
        std::lock_guard g(st_->m);
        return st_->version != seen_;
    }
    // Waits until a value newer than the last seen one is there and marks it seen. Status::closed
    // when the sender is gone and nothing new is left; the token's status if it ends first.
    Status changed(const CancelToken& token = {}) {
        auto& s = *st_;
        std::unique_lock lk(s.m);
        if (s.version == seen_ && !s.closed) {
            auto ready = [&] { return s.version != seen_ || s.closed; };
            if (Status w = detail::wait(lk, s.cv, st_, token, ready); w != Status::ok) return w;
        }
        if (s.version == seen_) return Status::closed;
        seen_ = s.version;
        return Status::ok;
    }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : st_(std::move(s)), seen_(seen) {
        attach();
    }
    void attach() {
        if (!st_) return;
        std::lock_guard g(st_->m);
        ++st_->receivers;
    }
    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

// Sets the value; dropping it closes the watch.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    // Replaces the value and wakes every receiver waiting in changed().
    void send(T value) {
        {
            std::lock_guard g(st_->m);
            st_->value = std::move(value);
            ++st_->version;
        }
        st_->cv.notify_all();
    }
    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const {
        std::uint64_t v;
        {
            std::lock_guard g(st_->m);
            v = st_->version;
        }
        return WatchReceiver<T>(st_, v);
    }
    std::size_t receiver_count() const {
        std::lock_guard g(st_->m);
        return st_->receivers;
    }
    // A copy of the current value.
    T get() const {
        std::lock_guard g(st_->m);
        return st_->value;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) noexcept : st_(std::move(s)) {}
    void drop() noexcept {
        if (!st_) return;
        {
            std::lock_guard g(st_->m);
            st_->closed = true;
        }
        st_->cv.notify_all();
        st_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> tx(s);
    WatchReceiver<T> rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace corvane::rt
