// The blocking bridge between Python callers and the native runtime.
#pragma once

#include <utility>

#include "python/frame.hpp"
#include "rt/runtime.hpp"

namespace corvane::py {

// Runs `op` with the interpreter lock released, on this thread, with a runtime current (the one
// this thread already runs in, or the shared runtime, built on first need). The lock is always
// taken back, also when `op` throws; the exception then travels on to the entry point's guard.
// A runtime that cannot be built or a worker that cannot be replaced is an internal fault.
template <class F>
auto allow_threads(F&& op) -> decltype(op()) {
    const int saved = std::exchange(gil_depth(), 0);
    PyThreadState* ts = PyEval_SaveThread();
    struct Restore {
        PyThreadState* ts;
        int saved;
        ~Restore() {
            if (!begin_taking_lock(true)) park_thread();  // a daemon thread at interpreter exit
            PyEval_RestoreThread(ts);
            end_taking_lock();
            gil_depth() = saved;
            drain_deferred();
        }
    } restore{ts, saved};
    auto r = rt::block_on(std::forward<F>(op));
    if (!r) throw Fault(r.error().message);
    if constexpr (!std::is_void_v<decltype(op())>) return std::move(*r);
}

// Runs `op` with the interpreter lock released on this thread, for pure computation over data
// already copied or kept alive: no runtime is made current and nothing Python may be touched.
// The lock is always taken back, also when `op` throws.
template <class F>
auto without_lock(F&& op) -> decltype(op()) {
    const int saved = std::exchange(gil_depth(), 0);
    PyThreadState* ts = PyEval_SaveThread();
    struct Restore {
        PyThreadState* ts;
        int saved;
        ~Restore() {
            if (!begin_taking_lock(true)) park_thread();  // a daemon thread at interpreter exit
            PyEval_RestoreThread(ts);
            end_taking_lock();
            gil_depth() = saved;
            drain_deferred();
        }
    } restore{ts, saved};
    return op();
}

}  // namespace corvane::py
