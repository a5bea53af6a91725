// Cooperative cancellation: tokens with an optional deadline, forming a tree.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "rt/status.hpp"

namespace corvane::rt {

using Clock = std::chrono::steady_clock;

namespace detail {
class CancelState;
struct CancelCallback;
}  // namespace detail

// Keeps an on_cancel callback registered; unregisters on destruction. If the callback is running
// on another thread at that moment, destruction waits for it to return (so the callback may use
// what the registering code owns).
class CancelRegistration {
public:
    CancelRegistration() noexcept = default;
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;
    ~CancelRegistration();
    void reset() noexcept;
    explicit operator bool() const noexcept { return node_ != nullptr; }

private:
    friend class CancelToken;
    friend struct CancelAccess;
    std::shared_ptr<detail::CancelState> state_;
    std::shared_ptr<detail::CancelCallback> node_;
};

// Read side of a cancellation; a cheap shared handle. The default token is never cancelled.
// A token is cancelled once its source (or any ancestor) is cancelled or its deadline passes.
class CancelToken {
public:
    CancelToken() noexcept = default;

    bool cancelled() const noexcept;
    // ok while live; otherwise Status::cancelled or Status::deadline.
    Status status() const noexcept;
    // false for the default token: waits on it need no cancellation hook.
    bool can_cancel() const noexcept { return state_ != nullptr; }
    // Effective deadline (the earliest along the ancestry), if any.
    std::optional<Clock::time_point> deadline() const noexcept;
    // True when `other` is this token or a descendant of it: whatever cancels this one cancels
    // `other` too. The default token covers only the default token.
    bool covers(const CancelToken& other) const noexcept;

    // Runs `cb` once when the token is cancelled: on the cancelling thread, on the timer thread for
    // a deadline, or at once on this thread if already cancelled. `cb` must not throw. A default
    // token never calls it (and the returned registration is empty).
    [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> cb) const;

private:
    friend class CancelSource;
    friend struct CancelAccess;
    explicit CancelToken(std::shared_ptr<detail::CancelState> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// Write side. Copies share one state; dropping a source does not cancel.
class CancelSource {
public:
    CancelSource();                                    // root
    explicit CancelSource(const CancelToken& parent);  // cancelled with `parent`, inherits its deadline
    // A source whose token cancels itself at `deadline` (or earlier, with `parent`).
    static CancelSource with_deadline(Clock::time_point deadline, const CancelToken& parent = {});
    static CancelSource with_timeout(Clock::duration timeout, const CancelToken& parent = {});

    CancelToken token() const noexcept { return CancelToken(state_); }
    void cancel() const noexcept;
    bool cancelled() const noexcept { return token().cancelled(); }

private:
    explicit CancelSource(std::shared_ptr<detail::CancelState> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// Sleeps until `tp` (or for `d`). Returns ok when the time was reached, or the token's status if it
// is cancelled (or reaches its deadline) first. A worker that sleeps is compensated like any wait.
Status sleep_until(Clock::time_point tp, const CancelToken& token = {});
Status sleep_for(Clock::duration d, const CancelToken& token = {});

}  // namespace corvane::rt
