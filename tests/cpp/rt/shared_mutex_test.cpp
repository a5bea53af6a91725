// The reader-writer lock that lets a waiting writer in first: once a writer waits, a later reader is
// kept out until it has been in, so readers that keep coming cannot hold a writer off.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rt/shared_mutex.hpp"

namespace corvane::rt {
namespace {

TEST(WriterFirstSharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  WriterFirstSharedMutex m;
  m.lock_shared();  // a reader inside
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock lock(m);
    written = true;
  });
  // Once the writer waits, a later reader cannot get in; with a lock that prefers readers it always
  // could, and this loop ends only at its bound (a hang bound: the writer's thread may start late).
  bool kept_out = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!kept_out && std::chrono::steady_clock::now() < until) {
    if (std::shared_lock later(m, std::try_to_lock); later.owns_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else kept_out = true;
  }
  EXPECT_TRUE(kept_out);
  EXPECT_FALSE(written);
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  // Then readers share it again.
  std::shared_lock a(m), b(m, std::try_to_lock);
  EXPECT_TRUE(b.owns_lock());
}

// Writers (some by try_lock) change two counters together while readers (some by try_lock_shared)
// check that they never see one changed without the other; every change is kept.
TEST(WriterFirstSharedMutex, ReadersNeverSeeAChangeHalfMade) {
  WriterFirstSharedMutex m;
  long a = 0, b = 0;  // plain: only the lock orders them
  constexpr int kWriters = 4, kReaders = 4, kChanges = 20000;
  std::atomic<bool> writing{true};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  std::latch reading(kReaders);  // the writers start once every reader is in its loop
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      reading.wait();
      for (int i = 0; i < kChanges; ++i) {
        std::unique_lock lock(m, std::defer_lock);
        if (w % 2 == 0 || !lock.try_lock()) lock.lock();
        ++a;
        ++b;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      for (bool first = true; writing.load(); first = false) {
        {
          std::shared_lock lock(m, std::defer_lock);
          if (r % 2 == 0 || !lock.try_lock()) lock.lock();
          if (a != b) ++torn;
        }
        if (first) reading.count_down();
      }
    });
  for (int w = 0; w < kWriters; ++w) threads[std::size_t(w)].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, long(kWriters) * kChanges);
  EXPECT_EQ(b, a);
}

// A thread waiting for the other side sleeps: held 300 ms by a writer (or by a reader, for a
// writer), the waiter uses a small part of that on its processor, not all of it.
TEST(WriterFirstSharedMutex, AWaitSleeps) {
  for (const bool held_by_writer : {true, false}) {
    SCOPED_TRACE(held_by_writer ? "a reader waits for a writer" : "a writer waits for a reader");
    WriterFirstSharedMutex m;
    if (held_by_writer) m.lock(); else m.lock_shared();
    std::atomic<bool> waiting{false};
    double cpu_ms = 0;
    std::thread waiter([&] {
      waiting = true;
      if (held_by_writer) {
        std::shared_lock lock(m);
      } else {
        std::unique_lock lock(m);
      }
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu_ms = double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (held_by_writer) m.unlock(); else m.unlock_shared();
    waiter.join();
    EXPECT_LT(cpu_ms, 100.0);
  }
}

}  // namespace
}  // namespace corvane::rt
