/*
 * Combines a flag that stays set with a wake-up counter kept under a mutex. The signal sets the
 * flag before it raises the counter.
 */
#include "observability/shutdown.hpp"

#include "rt/detail/wait.hpp"

namespace corvane::observability {

ShutdownSignal::ShutdownSignal()
    : fired_(std::make_shared<std::atomic<bool>>(false)), notifier_(std::make_shared<Notifier>()) {}

void ShutdownSignal::signal() const {
    fired_->store(true, std::memory_order_release);
    {
        std::lock_guard g(notifier_->m);
        ++notifier_->wakeups;
    }
    notifier_->cv.notify_all();
}

rt::Status ShutdownSignal::wait(const rt::CancelToken& token) const {
    auto fired = fired_;
    auto n = notifier_;
    if (fired->load(std::memory_order_acquire)) return rt::Status::ok;
    std::unique_lock lk(n->m);
    const std::uint64_t ticket = n->wakeups;  // a wake-all after this point completes the wait
    // The flag is read again after the ticket: a signal that raised the counter before the ticket
    // was taken would otherwise go unseen, while a later one changes the counter.
    if (fired->load(std::memory_order_acquire)) return rt::Status::ok;
    auto ready = [&] { return n->wakeups != ticket; };
    return rt::detail::wait(lk, n->cv, n, token, ready);
}

}  // namespace corvane::observability
