// A fire-once, wake-all signal without payload: any number of threads wait until some thread
// signals; a thread that starts waiting after the signal returns at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rt/cancel.hpp"
#include "rt/status.hpp"

namespace corvane::observability {

class ShutdownSignal {
public:
    ShutdownSignal();

    // Sets the flag, then wakes every current waiter. Idempotent; never waits.
    void signal() const;
    // Returns once the signal has fired (ok), or with the token's status if it ends first.
    rt::Status wait(const rt::CancelToken& token = {}) const;
    bool is_signaled() const noexcept { return fired_->load(std::memory_order_acquire); }

    struct Notifier {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t wakeups = 0;  // the wake-all counter a ticket is bound to
    };

private:
    // Copies of these are held by a wait in progress, so dropping the signal meanwhile is harmless.
    std::shared_ptr<std::atomic<bool>> fired_;
    std::shared_ptr<Notifier> notifier_;
};

}  // namespace corvane::observability
