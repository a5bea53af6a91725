// The blocking bridge between Python callers and the native runtime.
#pragma once

#include <exception>
#include <utility>

#include "python/frame.hpp"

namespace corvane::py {

// Runs `op` with the interpreter lock released and returns its result. The lock is always taken
// back, also when `op` throws; the exception then travels on to the entry point's guard.
template <class F>
auto allow_threads(F&& op) -> decltype(op()) {
    const int saved = std::exchange(gil_depth(), 0);
    PyThreadState* ts = PyEval_SaveThread();
    struct Restore {
        PyThreadState* ts;
        int saved;
        ~Restore() {
            PyEval_RestoreThread(ts);
            gil_depth() = saved;
            drain_deferred();
        }
    } restore{ts, saved};
    return op();
}

}  // namespace corvane::py
