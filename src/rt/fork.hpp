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
class ForkHook {
public:
    explicit ForkHook(std::function<void()> reset);
    ~ForkHook();
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

private:
    std::function<void()> reset_;
    ForkHook* prev_ = nullptr;
    ForkHook* next_ = nullptr;
    friend struct ForkHooks;
};

}  // namespace corvane::rt
