// A one-shot channel: one value, sent once.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"

namespace corvane::rt {

namespace detail {
// Both ends share this, and m guards every field. A delivery sets sender_gone as well, so that
// flag means only that nothing more will come: readers look at value first.
template <class T>
struct OneshotState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
// A connected sender/receiver pair.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender() noexcept = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            // A receiver still waiting on the old channel has to learn that nothing will come, so
            // it is let go before the new one is taken.
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers `value`; false (value dropped) when the receiver is gone. The sender is spent after.
    bool send(T value) {
        if (!st_) return false;
        // Moving the handle out spends the sender: its destructor finds nothing to drop and a
        // second send returns false. The local handle keeps the mutex and cv alive through the
        // notify, even if the receiver goes meanwhile.
        auto s = std::move(st_);
        {
            std::lock_guard g(s->m);
            s->sender_gone = true;
            // The receiver's drop takes the same lock, so either its flag is seen here or it finds
            // the stored value and removes it.
            if (s->receiver_gone) return false;
            s->value.emplace(std::move(value));
        }
        s->cv.notify_all();
        return true;
    }
    // Also true for a spent or unconnected sender. A false may be outdated on return; only the
    // result of send decides.
    bool receiver_gone() const {
        if (!st_) return true;
        std::lock_guard g(st_->m);
        return st_->receiver_gone;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) noexcept : st_(std::move(s)) {}
    void drop() noexcept {
        if (!st_) return;
        {
            std::lock_guard g(st_->m);
            st_->sender_gone = true;
        }
        st_->cv.notify_all();
        st_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() noexcept = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value; Status::closed when the sender was dropped without sending (or it was taken
    // already); the token's status if it ends first.
    std::expected<T, Status> recv(const CancelToken& token = {}) {
        if (!st_) return std::unexpected(Status::closed);
        auto& s = *st_;
        std::unique_lock lk(s.m);
        // A value already there is returned without a wait, even if the token has ended.
        if (!s.value && !s.sender_gone) {
            auto ready = [&s] { return s.value.has_value() || s.sender_gone; };
            if (Status w = detail::wait(lk, s.cv, st_, token, ready); w != Status::ok) return std::unexpected(w);
        }
        if (!s.value) return std::unexpected(Status::closed);
        T v = std::move(*s.value);
        // sender_gone stays set: after send(7) the first recv returns 7, and a second gets
        // Status::closed at once instead of waiting.
        s.value.reset();
        return v;
    }
    // Status::empty while nothing was sent yet.
    std::expected<T, Status> try_recv() {
        if (!st_) return std::unexpected(Status::closed);
        std::lock_guard g(st_->m);
        if (!st_->value) return std::unexpected(st_->sender_gone ? Status::closed : Status::empty);
        T v = std::move(*st_->value);
        st_->value.reset();
        return v;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) noexcept : st_(std::move(s)) {}
    void drop() noexcept {
        if (!st_) return;
        // Declared outside the block so that an undelivered value is destroyed after the lock is
        // released.
        std::optional<T> gone;
        {
            std::lock_guard g(st_->m);
            st_->receiver_gone = true;
            gone.swap(st_->value);
        }
        // No notify is needed, as a sender never waits on the cv.
        st_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    // Braces evaluate left to right, so the sender copies the handle before the receiver takes it.
    return {OneshotSender<T>(s), OneshotReceiver<T>(std::move(s))};
}

}  // namespace corvane::rt
