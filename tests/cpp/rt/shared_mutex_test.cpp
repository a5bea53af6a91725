// The reader-writer lock that lets a waiting writer in first: once a writer waits, a later reader is
// kept out until it has been in, so readers that keep coming cannot hold a writer off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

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

}  // namespace
}  // namespace corvane::rt
