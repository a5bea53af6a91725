// The one blocking wait every primitive uses: a condition wait that honours a token's cancellation
// and deadline and compensates the worker it runs on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rt/cancel.hpp"
#include "rt/wait_site.hpp"

namespace corvane::rt::detail {

// Non-owning `bool()` callable, so the wait itself need not be a template.
class ReadyFn {
public:
    template <class F>
    ReadyFn(F& f) noexcept  // NOLINT: implicit on purpose
        : obj_(&f), call_([](void* o) -> bool { return (*static_cast<F*>(o))(); }) {}
    bool operator()() const { return call_(obj_); }

private:
    void* obj_;
    bool (*call_)(void*);
};

// Waits on `cv` (with `lk` held on entry and on return) until `ready()` holds, the token is
// cancelled or reaches its deadline, or `until` passes. A blocking-pool thread that must wait for
// its place back on the way out does so with `lk` released (see BlockingScope). `owner` keeps the mutex and `cv` alive
// for a cancellation that fires late. `waiting`, when given, counts the waiters (under the lock)
// so that notifiers can skip needless wake-ups. Returns ok when ready, Status::empty when
// `until` passed first, the token's status when cancelled, Status::no_thread when a worker
// could not be compensated.
Status wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::shared_ptr<void> owner,
            const CancelToken& token, ReadyFn ready, std::size_t* waiting = nullptr,
            Clock::time_point until = Clock::time_point::max());

// The OS error number behind this thread's last wait that returned Status::no_thread (never 0).
int last_refused_os_error() noexcept;

// While one is alive, the waits of this thread are on `on`, whatever the waits themselves say
// (BlockingScope): the scopes below name the two kinds.
class WaitOnScope {
public:
    explicit WaitOnScope(WaitOn on) noexcept;
    ~WaitOnScope();
    WaitOnScope(const WaitOnScope&) = delete;
    WaitOnScope& operator=(const WaitOnScope&) = delete;

private:
    std::uint8_t prev_;
};

// The waits of this thread are on the program's next move, not on what ends by itself: a bounded
// channel's sender waits for its reader, which may be the program, or a thread of the runtime's
// that is counted where it waits. The runtime's pools hold no work in line for such a wait to end
// (thread_gate.hpp): work that only such threads could serve asks the OS for a thread.
struct OnProgramScope : WaitOnScope {
    OnProgramScope() noexcept : WaitOnScope(WaitOn::program) {}
};

// The waits of this thread end by themselves: what they wait for is fed by the OS or the HTTP
// engine (a streamed reply's next chunk, a pipe), not by the program or by other work of the
// runtime's. Work in line waits for such a thread to come back.
struct OnItselfScope : WaitOnScope {
    OnItselfScope() noexcept : WaitOnScope(WaitOn::itself) {}
};

// While one is alive, the waits of this thread on other work of the runtime's (WaitOn::work) wait on
// `work`: the pools count them where that work is (ThreadGate::comes_back). Without one such a wait
// names no work, and counts as not coming back.
class OnWorkScope {
public:
    explicit OnWorkScope(std::shared_ptr<const WorkSite> work) noexcept;
    ~OnWorkScope();
    OnWorkScope(const OnWorkScope&) = delete;
    OnWorkScope& operator=(const OnWorkScope&) = delete;

private:
    std::shared_ptr<const WorkSite> work_;
    const std::shared_ptr<const WorkSite>* prev_;
};

}  // namespace corvane::rt::detail
