// A mutex that remembers an internal fault: when an exception unwinds through a scope that holds
// it, the mutex is marked poisoned for good, so later users learn that the data it guards may be
// half-changed instead of trusting it.
#pragma once

#include <exception>
#include <mutex>

namespace corvane::observability {

class PoisonMutex {
public:
    class Lock {
    public:
        explicit Lock(PoisonMutex& m) : m_(m), lk_(m.m_), uncaught_(std::uncaught_exceptions()) {}
        ~Lock() {
            if (std::uncaught_exceptions() > uncaught_) m_.poisoned_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // True when an earlier holder left through an exception.
        bool poisoned() const noexcept { return m_.poisoned_; }

    private:
        PoisonMutex& m_;
        std::unique_lock<std::mutex> lk_;
        int uncaught_;
    };

    Lock lock() { return Lock(*this); }

private:
    std::mutex m_;
    bool poisoned_ = false;  // guarded by m_
};

}  // namespace corvane::observability
