// The blocking bridge between Python callers and the native runtime.
#pragma once

#include <utility>

#include "python/frame.hpp"
#include "python/interrupt.hpp"
#include "rt/runtime.hpp"

namespace corvane::py {

// Releases the interpreter lock for its scope and always takes it back (parking a daemon thread at
// interpreter exit). The bridge also starts a new count of binding entries (`fresh_entries`); pure
// computation keeps the count, so a callback it runs reports to the entry that started it.
class LockReleased {
public:
    explicit LockReleased(bool fresh_entries)
        : saved_depth_(std::exchange(gil_depth(), 0)),
          fresh_entries_(fresh_entries),
          saved_entries_(fresh_entries ? std::exchange(entry_state().depth, 0) : 0),
          ts_(PyEval_SaveThread()) {}
    ~LockReleased() {
        if (!begin_taking_lock(true)) park_thread();  // a daemon thread at interpreter exit
        PyEval_RestoreThread(ts_);
        end_taking_lock();
        gil_depth() = saved_depth_;
        if (fresh_entries_) entry_state().depth = saved_entries_;
        drain_deferred();
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    int saved_depth_;
    bool fresh_entries_;
    int saved_entries_;
    PyThreadState* ts_;
};

// Runs `op` with the interpreter lock released, on this thread, with a runtime current (the one
// this thread already runs in, or the shared runtime, built on first need). The lock is always
// taken back, also when `op` throws; the exception then travels on to the entry point's guard.
// A runtime that cannot be built or a worker that cannot be replaced is an internal fault.
// Everything `op` starts runs under a fresh interrupt slot: an interrupt a Python callback raised
// meanwhile is raised here, in place of the result or error (see interrupt.hpp).
template <class F>
auto allow_threads(F&& op) -> decltype(op()) {
    InterruptScope interrupts;
    auto run = [&]() -> decltype(op()) {
        LockReleased released(true);
        auto r = rt::block_on(std::forward<F>(op));
        if (!r) throw Fault(r.error().message);
        if constexpr (!std::is_void_v<decltype(op())>) return std::move(*r);
    };
    try {
        if constexpr (std::is_void_v<decltype(op())>) {
            run();
            interrupts.slot().close_and_raise();
        } else {
            auto result = run();
            interrupts.slot().close_and_raise();
            return result;
        }
    } catch (const PyErrSet&) {
        interrupts.slot().close_and_raise();
        throw;
    } catch (const std::exception&) {
        if (interpreter_took_lock()) throw;
        interrupts.slot().close_and_raise();
        throw;
    }
}

// Runs `op` with the interpreter lock released on this thread, for pure computation over data
// already copied or kept alive: no runtime is made current and nothing Python may be touched.
// The lock is always taken back, also when `op` throws.
template <class F>
auto without_lock(F&& op) -> decltype(op()) {
    LockReleased released(false);
    return op();
}

}  // namespace corvane::py
