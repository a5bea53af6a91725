// A reader-writer lock that lets a waiting writer in before readers that come after it.
//
// std::shared_mutex on glibc prefers readers: while readers overlap one another, a writer waits
// for as long as they keep coming, so threads that only read can hold off a writer for good. Here
// a writer waits only for the readers already inside. The lock is not recursive for readers: a
// thread that holds it shared must not take it shared again (it could wait behind a writer that
// waits for it). Meets the standard SharedMutex requirements, so std::unique_lock and
// std::shared_lock work on it.
//
// A writer takes a free lock with one compare-and-swap. One that finds it taken lines up behind the
// other such writers on a plain mutex, which sleeps in the kernel while it waits; the one at its
// head marks the lock written as soon as no writer holds it, which keeps later readers out, and
// waits until the readers inside have left. A thread that must wait for the other side (a writer for the readers inside, a reader for
// the writer) looks again kSpins times, a pause apart, before it sleeps: each side holds the lock
// for a look-up or a put, far less than a sleep and a wake-up take. No wait spins longer than that:
// glibc's writer-first rwlock has a waiting writer spin for as long as the writer before it is
// between taking the lock and saying so, which on a machine with more busy threads than processors
// is a whole time slice whenever that writer is preempted there.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

namespace corvane::rt {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() = default;
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() {
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, kWritten, std::memory_order_acquire, std::memory_order_relaxed)) lock_slow();
  }

  bool try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, kWritten, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    // Readers that came meanwhile are stepping back out, and count themselves down: only the marks
    // go. Whoever waits for the word to change (readers, and one writer at most) is woken.
    if (state_.fetch_and(kReaders, std::memory_order_release) & (kReadersWait | kWriterWaits)) wake(state_, INT_MAX);
  }

  void lock_shared() {
    for (int spin = 0;;) {
      // In at once unless written; a reader that finds it written steps back out (waking the
      // writer if it was the last one it waited for) and waits until it is not.
      if ((state_.fetch_add(1, std::memory_order_acquire) & kWritten) == 0) return;
      unlock_shared();
      uint32_t s = state_.load(std::memory_order_relaxed);
      while ((s & kWritten) != 0) {
        if (spin < kSpins) {
          ++spin;
          pause();
        } else if ((s & kReadersWait) != 0 || state_.compare_exchange_weak(s, s | kReadersWait, std::memory_order_relaxed,
                                                                           std::memory_order_relaxed)) {
          // Say a reader waits, then sleep until the word changes (the writer's unlock).
          wait(state_, s | kReadersWait);
        }
        s = state_.load(std::memory_order_relaxed);
      }
    }
  }

  bool try_lock_shared() {
    if ((state_.fetch_add(1, std::memory_order_acquire) & kWritten) == 0) return true;
    unlock_shared();
    return false;
  }

  void unlock_shared() {
    const uint32_t s = state_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if ((s & kDraining) != 0 && (s & kReaders) == 0) {
      drained_.fetch_add(1, std::memory_order_seq_cst);
      wake(drained_, 1);  // only the writer that marked the lock waits here
    }
  }

  // In a fork child: the lock anew, free, whatever the parent's threads held or awaited (the
  // child has only the forking thread). Needs no allocation, so it cannot fail.
  void make_anew() noexcept {
    state_.store(0, std::memory_order_relaxed);
    drained_.store(0, std::memory_order_relaxed);
    new (&writers_) std::mutex;
  }

 private:
  // The lock's word: written (a writer holds it, or waits for the readers inside to leave),
  // readers wait for it, a writer waits for it, the writer sleeps until the readers inside have
  // left, and how many readers are inside (or stepping back out of a written lock).
  static constexpr uint32_t kWritten = 1u << 31;
  static constexpr uint32_t kReadersWait = 1u << 30;
  static constexpr uint32_t kWriterWaits = 1u << 29;
  static constexpr uint32_t kDraining = 1u << 28;
  static constexpr uint32_t kReaders = kDraining - 1;
  // How many times a wait looks again before it sleeps (a few microseconds in all).
  static constexpr int kSpins = 64;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // A writer that did not find the lock free: it lines up behind the other writers that did not,
  // marks the lock written as soon as no writer holds it (later readers are kept out from then on),
  // and waits for the readers inside to leave.
  void lock_slow() {
    {
      std::lock_guard line(writers_);  // one writer at a time waits on the word
      uint32_t s = state_.load(std::memory_order_relaxed);
      for (int spin = 0;;) {
        if ((s & kWritten) == 0) {
          if (state_.compare_exchange_weak(s, s | kWritten, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
        } else if (spin < kSpins) {
          ++spin;
          pause();
          s = state_.load(std::memory_order_relaxed);
        } else if ((s & kWriterWaits) != 0 || state_.compare_exchange_weak(s, s | kWriterWaits, std::memory_order_relaxed,
                                                                          std::memory_order_relaxed)) {
          wait(state_, s | kWriterWaits);
          s = state_.load(std::memory_order_relaxed);
        }
      }
    }
    uint32_t s = state_.load(std::memory_order_seq_cst);
    for (int spin = 0; spin < kSpins && (s & kReaders) != 0; ++spin) {
      pause();
      s = state_.load(std::memory_order_seq_cst);
    }
    if ((s & kReaders) == 0) return;
    // The writer says it sleeps until the readers are out; from then on the last reader to leave
    // counts `drained_` up and wakes it (readers stepping back out of a lock taken at once, with no
    // reader inside, make no call). The count is read before the readers are, so a reader leaving
    // in between changes it and the wait returns at once.
    s = state_.fetch_or(kDraining, std::memory_order_seq_cst) | kDraining;
    while ((s & kReaders) != 0) {
      const uint32_t seen = drained_.load(std::memory_order_seq_cst);
      s = state_.load(std::memory_order_seq_cst);
      if ((s & kReaders) != 0) wait(drained_, seen);
    }
    state_.fetch_and(~kDraining, std::memory_order_relaxed);
  }

  // Sleeps while `word` holds `expected` (or until woken, or a signal: every caller looks again).
  static void wait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
  static void wake(std::atomic<uint32_t>& word, int count) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  }

  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> drained_{0};
  std::mutex writers_;
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
};

}  // namespace corvane::rt
