// The concurrent LRU behind the in-memory caches: the bound under concurrent puts, copies out,
// the clear mark, time to live, capacity 0; and which entries a full cache gives up: never the one
// just stored, the oldest of all whatever shard it falls in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache/memory_cache.hpp"

namespace corvane::cache {
namespace {

using Lru = ConcurrentLru<int>;

// `n` keys "<prefix><number>": any keys, or (pile) only those that fall in shard 0, as texts ground
// for one shard would.
std::vector<std::string> keys(const std::string& prefix, std::size_t n, bool pile = false) {
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::string k = prefix + std::to_string(i);
    if (!pile || Lru::shard_index(k) == 0) out.push_back(std::move(k));
  }
  return out;
}

void put(Lru& lru, const std::string& key) { lru.put(key, std::make_shared<const int>(1)); }

std::size_t held(const Lru& lru, const std::vector<std::string>& ks) {
  std::size_t n = 0;
  for (const auto& k : ks) n += lru.get(k) != nullptr;
  return n;
}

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
  // A newcomer counts as used once, so the first put past the capacity clears every bit and gives
  // up the oldest, "0"; of the rest, the one read since goes round and the unread ones leave.
  ConcurrentLru<int> lru(4, std::nullopt);
  for (int i = 0; i < 5; ++i) lru.put(std::to_string(i), std::make_shared<const int>(i));
  ASSERT_TRUE(lru.get("1"));
  lru.put("5", std::make_shared<const int>(5));
  lru.put("6", std::make_shared<const int>(6));
  EXPECT_FALSE(lru.get("0"));
  EXPECT_TRUE(lru.get("1"));
  EXPECT_FALSE(lru.get("2"));
  EXPECT_FALSE(lru.get("3"));
  EXPECT_EQ(lru.entry_count(), 4u);
}

// Filled, then 10 times as many new keys, each put and at once read again: the key just stored is
// never the one given up, and the bound holds after every put. Ordinary keys, keys all in one shard,
// and every held key read before each put (the sweep then passes over all of them).
TEST(MemoryCache, TheKeyJustStoredStays) {
  for (const std::size_t capacity : {1u, 2u, 4u, 16u, 64u, 1024u}) {
    for (const bool pile : {false, true}) {
      for (const bool read_all : {false, true}) {
        if (read_all && capacity > 64) continue;
        SCOPED_TRACE(testing::Message() << "capacity " << capacity << (pile ? ", one shard" : "")
                                        << (read_all ? ", all read" : ""));
        Lru lru(capacity, std::nullopt);
        const auto fill = keys("fill ", capacity, pile);
        for (const auto& k : fill) put(lru, k);
        std::vector<std::string> live = fill;
        std::size_t lost = 0;
        for (const auto& k : keys("new ", 10 * capacity, pile)) {
          if (read_all) (void)held(lru, live);
          put(lru, k);
          EXPECT_LE(lru.entry_count(), capacity);
          lost += lru.get(k) == nullptr;
          live.push_back(k);
          if (live.size() > capacity + 1) live.erase(live.begin());
        }
        EXPECT_EQ(lost, 0u);
      }
    }
  }
}

// An entry stored by one put and not read since has the chance of one read once: when every other
// entry was read before the next put, the oldest of them leaves, not the newcomer behind them.
TEST(MemoryCache, ANewcomerHasTheChanceOfAnEntryReadOnce) {
  for (const bool pile : {false, true}) {
    SCOPED_TRACE(pile ? "one shard" : "any shards");
    const auto ks = keys("k", 10, pile);
    Lru lru(9, std::nullopt);
    for (std::size_t i = 0; i < 8; ++i) put(lru, ks[i]);
    ASSERT_EQ(held(lru, {ks.begin(), ks.begin() + 8}), 8u);
    put(lru, ks[8]);  // fills the cache: nothing leaves
    put(lru, ks[9]);
    EXPECT_FALSE(lru.get(ks[0]));
    EXPECT_EQ(held(lru, {ks.begin() + 1, ks.end()}), 9u);
  }
}

// With nothing read, a full cache gives up its entries in the order they came, whichever shards
// they fall in: keys piled into one shard push out the oldest of all, and ordinary keys stored after
// them keep their place while the pile leaves.
TEST(MemoryCache, TheOldestLeavesWhateverItsShard) {
  constexpr std::size_t capacity = 64;
  Lru lru(capacity, std::nullopt);
  const auto pile = keys("pile ", capacity, true);
  const auto ordinary = keys("ordinary ", capacity / 2);
  for (const auto& k : pile) put(lru, k);
  for (const auto& k : ordinary) put(lru, k);
  EXPECT_EQ(held(lru, ordinary), capacity / 2);
  EXPECT_EQ(held(lru, {pile.begin(), pile.begin() + capacity / 2}), 0u);
  EXPECT_EQ(held(lru, {pile.begin() + capacity / 2, pile.end()}), capacity / 2);

  // Interleaved: only the newest `capacity` of 3 * capacity keys are left.
  Lru mixed(capacity, std::nullopt);
  std::vector<std::string> order;
  const auto more_pile = keys("more pile ", capacity * 3 / 2, true);
  const auto more_ordinary = keys("more ordinary ", capacity * 3 / 2);
  for (std::size_t i = 0; i < more_pile.size(); ++i) {
    for (const auto* k : {&more_pile[i], &more_ordinary[i]}) {
      put(mixed, *k);
      order.push_back(*k);
    }
  }
  EXPECT_EQ(held(mixed, {order.end() - capacity, order.end()}), capacity);
  EXPECT_EQ(held(mixed, {order.begin(), order.end() - capacity}), 0u);
}

// Readers setting bits without pause cannot keep a put sweeping: every put returns and, with no
// other put racing it, leaves the count within the capacity.
TEST(MemoryCache, ReadersCannotHoldTheSweep) {
  constexpr std::size_t capacity = 64;
  Lru lru(capacity, std::nullopt);
  const auto ks = keys("k", 64 * capacity);
  for (std::size_t i = 0; i < capacity; ++i) put(lru, ks[i]);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{capacity};  // the readers read the keys held: ks[next - capacity, next)
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t end = next.load(std::memory_order_relaxed);
        for (std::size_t i = end - capacity; i < end; ++i) (void)lru.get(ks[i]);
      }
    });
  }
  std::size_t over = 0;
  for (std::size_t i = capacity; i < ks.size(); ++i) {
    put(lru, ks[i]);
    over += lru.entry_count() > capacity;
    next.store(i + 1, std::memory_order_relaxed);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(over, 0u);
  EXPECT_EQ(lru.entry_count(), capacity);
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
