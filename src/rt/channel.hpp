// Multi-producer, single-consumer channels, bounded or unbounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"

namespace corvane::rt {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable recv_cv, send_cv;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    std::size_t recv_waiting = 0, send_waiting = 0;
    bool closed = false;  // no more sends: all senders gone, close() or receiver gone
    int refused = 0;      // a send failed for want of a thread: the OS error number (see Sender::send)
    std::weak_ptr<const WorkSite> feeder;  // the work that sends, where known (Receiver::fed_by)

    bool has_room() const noexcept { return capacity == 0 || items.size() < capacity; }
};
}  // namespace detail

template <class T>
class Receiver;

// Sending side; copies are further producers. The channel closes for the receiver (after it has
// drained what is queued) when the last sender is dropped or any sender calls close().
template <class T>
class Sender {
public:
    Sender() noexcept = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard g(st_->m);
            ++st_->senders;
        }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { drop(); }

    // Queues `value`, waiting while a bounded channel is full. Status::closed when the receiver
    // is gone or the channel was closed (the value is dropped); the token's status if it ends first.
    // Status::no_thread when the wait could not give its thread's place up (the OS refused the
    // thread that queued work needed): the value is lost, so the channel closes for every sender
    // and the receiver, once it has what was queued before, gets Status::no_thread instead of a
    // normal end; a stream never looks complete with values missing.
    Status send(T value, const CancelToken& token = {}) const {
        if (!st_) return Status::closed;
        auto& s = *st_;
        std::unique_lock lk(s.m);
        if (!s.closed && !s.has_room()) {
            auto ready = [&s] { return s.closed || s.has_room(); };
            detail::OnProgramScope on_reader;  // waits for its reader to read on
            if (Status w = detail::wait(lk, s.send_cv, st_, token, ready, &s.send_waiting); w != Status::ok) {
                if (w == Status::no_thread) cut_short(lk, detail::last_refused_os_error());
                return w;
            }
        }
        return push(lk, std::move(value));
    }
    // Queues `value` only if there is room now: ok, Status::full or Status::closed.
    Status try_send(T value) const {
        if (!st_) return Status::closed;
        std::unique_lock lk(st_->m);
        if (!st_->closed && !st_->has_room()) return Status::full;
        return push(lk, std::move(value));
    }
    // Closes the channel for every sender because the OS refused a thread the producer needed
    // (`os_error`): the receiver, once it has what was queued, gets Status::no_thread instead of a
    // normal end, as after a send lost so.
    void close_refused(int os_error) const {
        if (!st_) return;
        std::unique_lock lk(st_->m);
        cut_short(lk, os_error);
    }
    // Closes the channel for every sender; the receiver still gets what is queued.
    void close() const {
        if (!st_) return;
        {
            std::lock_guard g(st_->m);
            st_->closed = true;
        }
        st_->recv_cv.notify_all();
        st_->send_cv.notify_all();
    }
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard g(st_->m);
        return st_->closed;
    }

private:
    template <class U>
    friend struct Channel;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) noexcept : st_(std::move(s)) {}

    void cut_short(std::unique_lock<std::mutex>& lk, int os_error) const {
        auto& s = *st_;
        if (s.closed) return;
        s.refused = os_error;
        s.closed = true;
        lk.unlock();
        s.recv_cv.notify_all();
        s.send_cv.notify_all();
    }

    Status push(std::unique_lock<std::mutex>& lk, T&& value) const {
        auto& s = *st_;
        if (s.closed) return Status::closed;
        s.items.push_back(std::move(value));
        bool wake = s.recv_waiting > 0;
        lk.unlock();
        if (wake) s.recv_cv.notify_one();
        return Status::ok;
    }
    void drop() noexcept {
        if (!st_) return;
        bool last;
        {
            std::lock_guard g(st_->m);
            last = --st_->senders == 0;
            if (last) st_->closed = true;
        }
        if (last) {
            st_->recv_cv.notify_all();
            st_->send_cv.notify_all();
        }
        st_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// Receiving side (one per channel). Dropping it closes the channel: sends fail and queued items
// are released.
template <class T>
class Receiver {
public:
    Receiver() noexcept = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next item in send order (per sender), waiting for one. Status::closed once the channel
    // is closed and drained, or Status::no_thread when a send was lost for want of a thread (see
    // Sender::send; refused_os_error() says why); the token's status if it ends first.
    std::expected<T, Status> recv(const CancelToken& token = {}) {
        if (!st_) return std::unexpected(Status::closed);
        auto& s = *st_;
        std::unique_lock lk(s.m);
        if (s.items.empty() && !s.closed) {
            auto ready = [&s] { return s.closed || !s.items.empty(); };
            detail::OnWorkScope on_the_feeder(s.feeder.lock());
            if (Status w = detail::wait(lk, s.recv_cv, st_, token, ready, &s.recv_waiting); w != Status::ok)
                return std::unexpected(w);
        }
        return pop(lk);
    }
    // The next item if one is queued: Status::empty, Status::closed or Status::no_thread otherwise.
    std::expected<T, Status> try_recv() {
        if (!st_) return std::unexpected(Status::closed);
        std::unique_lock lk(st_->m);
        if (st_->items.empty()) return std::unexpected(!st_->closed ? Status::empty : end_status());
        return pop(lk);
    }
    // The work that sends on the channel (a producer task's TaskCore::work_site): a wait to receive
    // counts where it is (comes back while a thread runs it, not while it is queued). Unset, the wait
    // names no work.
    void fed_by(const std::shared_ptr<const WorkSite>& work) {
        if (!st_) return;
        std::lock_guard g(st_->m);
        st_->feeder = work;
    }
    // The OS error number of the refused thread that cut the channel short; 0 if none did.
    int refused_os_error() const {
        if (!st_) return 0;
        std::lock_guard g(st_->m);
        return st_->refused;
    }
    // Stops further sends; what is queued can still be received.
    void close() {
        if (!st_) return;
        {
            std::lock_guard g(st_->m);
            st_->closed = true;
        }
        st_->send_cv.notify_all();
    }
    std::size_t size() const {
        if (!st_) return 0;
        std::lock_guard g(st_->m);
        return st_->items.size();
    }

private:
    template <class U>
    friend struct Channel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) noexcept : st_(std::move(s)) {}

    Status end_status() const noexcept { return st_->refused != 0 ? Status::no_thread : Status::closed; }
    std::expected<T, Status> pop(std::unique_lock<std::mutex>& lk) {
        auto& s = *st_;
        if (s.items.empty()) return std::unexpected(end_status());
        T v = std::move(s.items.front());
        s.items.pop_front();
        bool wake = s.capacity != 0 && s.send_waiting > 0;
        lk.unlock();
        if (wake) s.send_cv.notify_one();
        return v;
    }
    void drop() noexcept {
        if (!st_) return;
        std::deque<T> gone;  // destroyed outside the lock
        {
            std::lock_guard g(st_->m);
            st_->closed = true;
            gone.swap(st_->items);
        }
        st_->send_cv.notify_all();
        st_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
struct Channel {
    // A channel holding at most `capacity` queued items (0 is taken as 1); send waits when full.
    static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
        auto s = std::make_shared<detail::ChannelState<T>>();
        s->capacity = capacity == 0 ? 1 : capacity;
        return {Sender<T>(s), Receiver<T>(s)};
    }
    // A channel whose send never waits.
    static std::pair<Sender<T>, Receiver<T>> unbounded() {
        auto s = std::make_shared<detail::ChannelState<T>>();
        return {Sender<T>(s), Receiver<T>(std::move(s))};
    }
};

}  // namespace corvane::rt
