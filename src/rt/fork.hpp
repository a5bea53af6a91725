// Objects that own threads, locks or connections which a child made by fork() must not use.
#pragma once

#include <functional>

namespace corvane::rt {

// Registers `reset` for the life of the hook. In a fork child, the child handler runs every
// registered `reset` (on the child's only thread, before anything else runs there): it makes its
// object usable again with fresh locks and state, and leaks, never cleans up, what the parent owns
// (a clean-up could write to the parent's connections). `reset` must not throw or block. Declare
// the hook as the owner's last member, so that it is registered only once the owner is built
// and unregistered before any of it goes.
//
// An object whose data the child goes on using (a cache warmed before the workers fork) also gives
// `hold` and `release`: `hold` runs on the forking thread just before the fork and takes the locks
// that guard that data, so that no other thread is half-way through changing it when the child's
// copy is made; `release` gives them back in the parent, and `reset` makes them anew in the child.
// Only leaf locks may be held so: no thread may wait, while holding one, for anything but another
// leaf lock of the same object, and `hold` takes them in the order every other thread does.
class ForkHook {
public:
    explicit ForkHook(std::function<void()> reset);
    ForkHook(std::function<void()> hold, std::function<void()> release, std::function<void()> reset);
    ~ForkHook();
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

private:
    std::function<void()> hold_;
    std::function<void()> release_;
    std::function<void()> reset_;
    ForkHook* prev_ = nullptr;
    ForkHook* next_ = nullptr;
    friend struct ForkHooks;
};

}  // namespace corvane::rt
