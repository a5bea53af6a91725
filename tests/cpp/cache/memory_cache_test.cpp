// The concurrent LRU behind the in-memory caches: the bound under concurrent puts, copies out,
// the clear mark, time to live, capacity 0.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache/memory_cache.hpp"

namespace corvane::cache {
namespace {

TEST(MemoryCache, EightThreadsKeepTheBound) {
  MemoryCache cache(10000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 20000; i += 8) {
        core::ChatResponse r;
        r.model = std::to_string(i);
        ASSERT_TRUE(cache.put("k" + std::to_string(i), std::move(r), {}));
        if (i % 3 == 0) (void)cache.get("k" + std::to_string(i / 2), {});
      }
    });
  }
  for (auto& th : threads) th.join();
  cache.lru().run_pending_tasks();
  EXPECT_LE(cache.lru().entry_count(), 10000u);
  std::size_t found = 0;
  for (int i = 0; i < 20000; ++i) {
    auto r = cache.get("k" + std::to_string(i), {});
    ASSERT_TRUE(r);
    if (*r) {
      ++found;
      EXPECT_EQ((*r)->model, std::to_string(i));
    }
  }
  EXPECT_LE(found, 10000u);
  EXPECT_GT(found, 9000u);  // eviction frees room for new keys, not much more
}

TEST(MemoryCache, RecentlyReadEntriesSurvive) {
  ConcurrentLru<int> lru(4, std::nullopt);
  for (int i = 0; i < 4; ++i) lru.put(std::to_string(i), std::make_shared<const int>(i));
  ASSERT_TRUE(lru.get("0"));
  lru.put("4", std::make_shared<const int>(4));
  EXPECT_TRUE(lru.get("0"));
  EXPECT_EQ(lru.entry_count(), 4u);
}

TEST(MemoryCache, GetCopiesAndClearMarks) {
  MemoryEmbeddingCache cache(100, std::nullopt);
  ASSERT_TRUE(cache.put("a", {1.0f, 2.0f}, {}));
  auto first = cache.get("a", {});
  (**first)[0] = 9.0f;
  EXPECT_EQ(**cache.get("a", {}), (core::Vector{1.0f, 2.0f}));

  ASSERT_TRUE(cache.clear({}));
  EXPECT_FALSE(*cache.get("a", {}));
  EXPECT_EQ(cache.lru().entry_count(), 0u);
  ASSERT_TRUE(cache.put("b", {3.0f}, {}));
  EXPECT_TRUE(*cache.get("b", {}));

  // Puts racing a clear: whatever was put after the mark survives it.
  std::atomic<bool> stop{false};
  std::atomic<int> after_mark{-1};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) cache.put("w" + std::to_string(i % 50), {float(i)}, {});
  });
  ASSERT_TRUE(cache.clear({}));
  ASSERT_TRUE(cache.put("late", {1.0f}, {}));
  stop = true;
  writer.join();
  EXPECT_TRUE(*cache.get("late", {}));
  EXPECT_FALSE(*cache.get("b", {}));
}

TEST(MemoryCache, TtlAndZeroCapacity) {
  MemoryEmbeddingCache zero_ttl(100, 0);
  ASSERT_TRUE(zero_ttl.put("a", {1.0f}, {}));
  EXPECT_FALSE(*zero_ttl.get("a", {}));
  MemoryCache zero_capacity(0);
  ASSERT_TRUE(zero_capacity.put("a", {}, {}));
  EXPECT_FALSE(*zero_capacity.get("a", {}));
  MemoryEmbeddingCache forever(100, kMaxTtlSeconds);
  ASSERT_TRUE(forever.put("a", {1.0f}, {}));
  EXPECT_TRUE(*forever.get("a", {}));
  ASSERT_TRUE(forever.remove("a", {}));
  EXPECT_FALSE(*forever.get("a", {}));
  ASSERT_TRUE(forever.remove("never", {}));
}

}  // namespace
}  // namespace corvane::cache
