// The registered hooks form an intrusive list (no allocation to register) under one lock, which
// is held across fork() so that the child finds the list whole.
#include "rt/fork.hpp"

#include <pthread.h>

#include <mutex>

namespace corvane::rt {

struct ForkHooks {
    static std::mutex& lock() {
        static auto* m = new std::mutex;  // never destroyed: hooks may go after static destructors
        return *m;
    }
    static inline ForkHook* head = nullptr;

    static void before_fork() noexcept {
        lock().lock();
        for (ForkHook* h = head; h; h = h->next_)
            if (h->hold_) h->hold_();
    }
    static void after_fork_in_parent() noexcept {
        for (ForkHook* h = head; h; h = h->next_)
            if (h->release_) h->release_();
        lock().unlock();
    }
    static void after_fork_in_child() noexcept {
        for (ForkHook* h = head; h; h = h->next_) h->reset_();
        lock().unlock();
    }
};

namespace {
[[maybe_unused]] const bool g_installed = [] {
    ForkHooks::lock();  // built now, never during a fork
    return pthread_atfork(&ForkHooks::before_fork, &ForkHooks::after_fork_in_parent,
                          &ForkHooks::after_fork_in_child) == 0;
}();
}  // namespace

ForkHook::ForkHook(std::function<void()> reset) : ForkHook(nullptr, nullptr, std::move(reset)) {}

ForkHook::ForkHook(std::function<void()> hold, std::function<void()> release, std::function<void()> reset)
    : hold_(std::move(hold)), release_(std::move(release)), reset_(std::move(reset)) {
    std::lock_guard g(ForkHooks::lock());
    next_ = ForkHooks::head;
    if (next_) next_->prev_ = this;
    ForkHooks::head = this;
}

ForkHook::~ForkHook() {
    std::lock_guard g(ForkHooks::lock());
    if (prev_)
        prev_->next_ = next_;
    else
        ForkHooks::head = next_;
    if (next_) next_->prev_ = prev_;
}

}  // namespace corvane::rt
