// The concurrent LRU behind the in-memory caches: the bound under concurrent puts, copies out,
// the clear mark, time to live, capacity 0; and which entries a full cache gives up: never the one
// just stored, not one read since it was stored before one never read, the oldest of all whatever
// shard it falls in, whoever is reading and however many puts race; its hit rates beside an exact
// LRU; and a fork child that goes on with the cache while the parent's threads use it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/memory_cache.hpp"
#include "cache/semantic.hpp"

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

// In a cache that has just filled, the key read since it was stored outlives those never read: C
// keys stored, the first read again, one more stored, and the second leaves, as it would from an
// exact LRU. Ordinary keys and keys all in one shard.
TEST(MemoryCache, TheKeyJustReadOutlivesKeysNeverRead) {
  for (const std::size_t capacity : {4u, 16u, 1000u}) {
    for (const bool pile : {false, true}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity << (pile ? ", one shard" : ""));
      const auto ks = keys("k", capacity + 1, pile);
      Lru lru(capacity, std::nullopt);
      for (std::size_t i = 0; i < capacity; ++i) put(lru, ks[i]);
      ASSERT_TRUE(lru.get(ks[0]));
      put(lru, ks[capacity]);
      EXPECT_TRUE(lru.get(ks[0]));
      EXPECT_FALSE(lru.get(ks[1]));
      EXPECT_EQ(held(lru, {ks.begin() + 2, ks.end()}), capacity - 1);
    }
  }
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

// Readers of one shard cannot pin it: a put waits for the readers inside the oldest shard rather
// than evicting younger entries of other shards in its place. Half a full cache is keys of shard
// 0, half ordinary keys stored after them; while 1 to 4 threads read shard 0 without pause, one
// writer stores as many new keys again. Readers of absent keys leave every bit as it was: the keys
// of shard 0 are the oldest and all leave. Readers of 16 present keys keep those 16 (read, they go
// round), and in their place leave the 16 oldest ordinary keys.
TEST(MemoryCache, ReadersOfOneShardCannotPinIt) {
  constexpr std::size_t capacity = 1000;
  constexpr std::size_t read = 16;
  for (const int readers : {1, 2, 4}) {
    for (const bool present : {false, true}) {
      SCOPED_TRACE(testing::Message() << readers << " readers of " << (present ? "present" : "absent") << " keys");
      Lru lru(capacity, std::nullopt);
      const auto pile = keys("pile ", capacity / 2, true);
      const auto ordinary = keys("ordinary ", capacity / 2);
      const auto fresh = keys("fresh ", capacity / 2);
      for (const auto& k : pile) put(lru, k);
      for (const auto& k : ordinary) put(lru, k);
      const auto absent = keys("absent ", read, true);
      const std::vector<std::string> asked = present ? std::vector<std::string>(pile.begin(), pile.begin() + read) : absent;
      std::atomic<bool> stop{false};
      std::atomic<int> started{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
          for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
            for (const auto& k : asked) (void)lru.get(k);
            if (first) started.fetch_add(1);
          }
        });
      }
      while (started.load() < readers) std::this_thread::yield();
      for (const auto& k : fresh) put(lru, k);
      stop = true;
      for (auto& th : threads) th.join();
      EXPECT_EQ(lru.entry_count(), capacity);
      EXPECT_EQ(held(lru, fresh), fresh.size());
      if (present) {
        EXPECT_EQ(held(lru, asked), read);
        EXPECT_EQ(held(lru, {pile.begin() + read, pile.end()}), 0u);
        EXPECT_EQ(held(lru, {ordinary.begin(), ordinary.begin() + read}), 0u);
        EXPECT_EQ(held(lru, {ordinary.begin() + read, ordinary.end()}), ordinary.size() - read);
      } else {
        EXPECT_EQ(held(lru, pile), 0u);
        EXPECT_EQ(held(lru, ordinary), ordinary.size());
      }
    }
  }
}

// Puts racing one another give up the oldest entries, not each other's newcomers: a full cache
// whose entries all sit in shard 0 and are never read again, then 4 or 16 threads storing 200 (or,
// at a capacity of 100,000, 2,000) new keys between them at once, beside 0 or 4 threads reading 16
// of the old keys without pause. Every new key stays, and so do the 16 read.
TEST(MemoryCache, RacingPutsGiveUpTheOldestNotEachOther) {
  struct Row {
    std::size_t capacity, fresh;
    int writers, readers;
  };
  for (const Row row : {Row{1000, 200, 4, 0}, Row{1000, 200, 16, 0}, Row{1000, 200, 16, 4}, Row{100000, 2000, 16, 4}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << row.capacity << ", " << row.writers << " writers, "
                                    << row.readers << " readers");
    Lru lru(row.capacity, std::nullopt);
    const auto pile = keys("pile ", row.capacity, true);
    for (const auto& k : pile) put(lru, k);
    const std::vector<std::string> read(pile.begin(), pile.begin() + 16);
    const auto fresh = keys("fresh ", row.fresh);
    std::atomic<bool> stop{false};
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < row.readers; ++t) {
      readers.emplace_back([&] {
        for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
          for (const auto& k : read) (void)lru.get(k);
          if (first) reading.fetch_add(1);
        }
      });
    }
    while (reading.load() < row.readers) std::this_thread::yield();
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < row.writers; ++t) {
      writers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < row.writers) std::this_thread::yield();  // all start together
        for (std::size_t i = std::size_t(t); i < fresh.size(); i += std::size_t(row.writers)) put(lru, fresh[i]);
      });
    }
    for (auto& th : writers) th.join();
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(lru.entry_count(), row.capacity);
    EXPECT_EQ(held(lru, fresh), fresh.size());
    if (row.readers > 0) EXPECT_EQ(held(lru, read), read.size());
  }
}

// A put is not kept out of a shard by readers, however many and however long each read: 16 threads
// look up absent keys of shard 0 whose text is 1 MiB (each look-up hashes it under the shard's lock,
// so the reads overlap without a gap), while one thread stores 100 new keys into a full cache whose
// oldest entries are in shard 0. A lock that lets readers in while a writer waits keeps those puts
// out until the readers stop; here each put waits only for the reads already inside. The bound is
// far above the 3 s the puts took at most with 8 copies of this case on two cores beside busy loops.
TEST(MemoryCache, ReadersCannotKeepAPutOut) {
  constexpr std::size_t capacity = 1000;
  constexpr auto kBound = std::chrono::seconds(30);
  Lru lru(capacity, std::nullopt);
  for (const auto& k : keys("pile ", capacity, true)) put(lru, k);
  std::vector<std::string> absent;
  const std::string long_text(1 << 20, 'x');
  for (std::size_t i = 0; absent.size() < 16; ++i) {
    std::string k = long_text + std::to_string(i);
    if (Lru::shard_index(k) == 0) absent.push_back(std::move(k));
  }
  const auto fresh = keys("fresh ", 100);
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
        (void)lru.get(absent[std::size_t(t)]);
        if (first) reading.fetch_add(1);
      }
    });
  }
  while (reading.load() < 16) std::this_thread::yield();
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (const auto& k : fresh) put(lru, k);
    done = true;
  });
  while (!done.load() && std::chrono::steady_clock::now() - start < kBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;  // lets a writer that readers kept out finish
  writer.join();
  for (auto& th : readers) th.join();
  std::cout << fmt::format("100 puts beside 16 readers: {} ms\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_LT(took, kBound) << "readers kept the puts out";
  EXPECT_EQ(held(lru, fresh), fresh.size());
}

// A child made by fork() while the parent's threads read and evict goes on with the cache: it never
// waits for a thread it does not have, finds every entry the parent held whole (each key found has
// its own value, and the keys found are as many as the count), stores its own; and the parent goes
// on as before. Ordinary keys, and keys all in one shard (every thread then meets in it). A child
// that hangs is ended by an alarm and counted as hung.
TEST(MemoryCache, AForkChildGoesOnWithTheCache) {
  constexpr std::size_t capacity = 1000;
  constexpr int kForks = 30;
  constexpr unsigned kChildAlarmS = 10;  // a child's work takes milliseconds
  constexpr int kWriters = 2;
  for (const bool pile : {false, true}) {
    SCOPED_TRACE(pile ? "one shard" : "ordinary keys");
    Lru lru(capacity, std::nullopt);
    const auto fill = keys("fill ", capacity, pile);
    for (const auto& k : fill) put(lru, k);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!stop.load(std::memory_order_relaxed))
          for (std::size_t i = std::size_t(t); i < 64; i += 4) (void)lru.get(fill[i]);
      });
    }
    std::array<std::atomic<std::size_t>, kWriters> stored{};  // a writer's keys below this are stored
    const auto writer_key = [&](int t, std::size_t i) {
      std::string k = fmt::format("w{} {}", t, i);
      for (std::size_t salt = 0; pile && Lru::shard_index(k) != 0; ++salt) k = fmt::format("w{} {} {}", t, i, salt);
      return k;
    };
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          lru.put(writer_key(t, i), std::make_shared<const int>(int(i)));
          stored[std::size_t(t)].store(i + 1, std::memory_order_release);
        }
      });
    }
    while (stored[0].load() < 2 * capacity || stored[1].load() < 2 * capacity) std::this_thread::yield();
    int hung = 0, failed = 0;
    for (int f = 0; f < kForks; ++f) {
      const pid_t pid = fork();
      if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        break;
      }
      if (pid == 0) {
        alarm(kChildAlarmS);  // a hang ends the child
        // Never read, a writer's key is older than the later keys of that writer: one held is among
        // its last 2 * capacity. The key after the last counted may be in the cache too.
        std::size_t found = 0;
        bool whole = true;
        for (int t = 0; t < kWriters; ++t) {
          const std::size_t n = stored[std::size_t(t)].load(std::memory_order_acquire);
          for (std::size_t i = n - std::min(n, 2 * capacity); i <= n; ++i) {
            if (const auto v = lru.get(writer_key(t, i))) {
              ++found;
              whole = whole && *v == int(i);
            }
          }
        }
        for (const auto& k : fill) found += lru.get(k) != nullptr;
        const bool served = whole && found == lru.entry_count() && found >= capacity;
        lru.put("the child's own", std::make_shared<const int>(7));
        const auto mine = lru.get("the child's own");
        _exit(served && mine && *mine == 7 && lru.entry_count() == capacity ? 0 : 1);
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
      failed += WIFEXITED(status) && WEXITSTATUS(status) != 0;
      if (hung + failed > 0) break;  // one is enough to fail on, and each hang costs the alarm's time
    }
    // The parent goes on: its writers still store, the bound still holds.
    const std::size_t before = stored[0].load() + stored[1].load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildAlarmS);
    while (stored[0].load() + stored[1].load() < before + capacity && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_GE(stored[0].load() + stored[1].load(), before + capacity) << "the parent's writers stopped";
    stop = true;
    for (auto& th : threads) th.join();
    lru.run_pending_tasks();
    EXPECT_EQ(hung, 0) << "children that waited for a thread they do not have";
    EXPECT_EQ(failed, 0) << "children that lost or broke the parent's entries";
    EXPECT_EQ(lru.entry_count(), capacity);
    put(lru, "the parent's own");
    EXPECT_TRUE(lru.get("the parent's own"));
  }
}

// The semantic cache in a child made by fork() while the parent's threads insert into it (full, so
// each insert gives the oldest entry up) and read it: the child finds every entry the parent held
// and stores its own, in a bounded time (an alarm ends a child that hangs). The parent scores no
// look-up meanwhile: oneTBB's pool, which scores them, has no hook of ours at a fork.
TEST(SemanticCache, AForkChildGoesOnWithTheCache) {
  struct Axis final : core::Embeddings {  // "mine" lies along one axis, every other text along the other
    std::string_view name() const override { return "axis"; }
    std::size_t dimensions() const override { return 2; }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken&) override {
      return text == "mine" ? core::Vector{1.0f, 0.0f} : core::Vector{0.0f, 1.0f};
    }
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override {
      std::vector<core::Vector> out;
      for (const auto& t : texts) out.push_back(*embed_query(t, token));
      return out;
    }
  };
  constexpr uint64_t kEntries = 2000;
  SemanticCache cache(std::make_shared<Axis>(), 0.99f, kEntries);
  core::ChatResponse other;
  other.model = "other";
  while (cache.len() < kEntries) ASSERT_TRUE(cache.insert("other", other, {}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) (void)cache.insert("other", other, {});
  });
  threads.emplace_back([&] {  // takes the lock shared, as a look-up does before it scores
    while (!stop) (void)cache.len();
  });
  int bad = 0;
  for (int f = 0; f < 30 && bad == 0; ++f) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);  // a hang ends the child
      core::ChatResponse mine;
      mine.model = "mine";
      const bool held = cache.len() == kEntries;
      const bool stored = cache.insert("mine", mine, {}).has_value();
      const auto found = cache.lookup("mine", {});
      _exit(held && stored && found && *found && (*found)->model == "mine" ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    bad += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0) << "a child hung or lost the parent's entries";
  EXPECT_EQ(cache.len(), kEntries);
}

// An exact least-recently-used cache, the reference for hit rates.
class ExactLru {
 public:
  explicit ExactLru(std::size_t capacity) : capacity_(capacity) {}
  bool get(const std::string& key) {
    auto it = where_.find(key);
    if (it == where_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    return true;
  }
  void put(const std::string& key) {
    order_.push_front(key);
    where_[key] = order_.begin();
    if (order_.size() > capacity_) {
      where_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::size_t capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

// A uniform double in [0, 1) from a fixed generator: the same stream on every platform.
double uniform(std::mt19937_64& rng) { return double(rng() >> 11) * 0x1.0p-53; }

// A stream of requests: `key` of each, and whether it counts toward the hit rate.
struct Request {
  std::string key;
  bool counted;
};

// Each request a text of a working set of `working` texts with probability `p` (counted, after the
// first half), else a text asked once.
std::vector<Request> working_set_stream(std::size_t working, double p, std::size_t requests) {
  std::mt19937_64 rng(working * 1000 + std::size_t(p * 100));
  std::vector<Request> out;
  for (std::size_t i = 0; i < requests; ++i) {
    if (uniform(rng) < p) out.push_back({"working " + std::to_string(rng() % working), i >= requests / 2});
    else out.push_back({"once " + std::to_string(i), false});
  }
  return out;
}

// Texts drawn by a Zipf law (exponent 1) over `universe` texts; every request counted.
std::vector<Request> zipf_stream(std::size_t universe, std::size_t requests) {
  std::vector<double> cdf(universe);
  double sum = 0;
  for (std::size_t r = 0; r < universe; ++r) cdf[r] = sum += 1.0 / double(r + 1);
  std::mt19937_64 rng(1);
  std::vector<Request> out;
  for (std::size_t i = 0; i < requests; ++i) {
    const auto r = std::lower_bound(cdf.begin(), cdf.end(), uniform(rng) * sum) - cdf.begin();
    out.push_back({"zipf " + std::to_string(r), true});
  }
  return out;
}

// The share of counted requests that hit, each miss stored.
template <class Cache, class Hit, class Store>
double hit_rate(Cache& cache, const std::vector<Request>& stream, Hit hit, Store store) {
  std::size_t counted = 0, hits = 0;
  for (const auto& r : stream) {
    const bool h = hit(cache, r.key);
    if (!h) store(cache, r.key);
    counted += r.counted;
    hits += r.counted && h;
  }
  return double(hits) / double(counted);
}

// On a working set used beside texts asked once, and on a Zipf stream, a full cache keeps at least
// as much as an exact LRU: texts asked once leave before texts asked again.
TEST(MemoryCache, KeepsAWorkingSetAsWellAsAnExactLru) {
  constexpr std::size_t capacity = 1000;
  std::vector<std::pair<std::string, std::vector<Request>>> rows;
  for (const std::size_t working : {200u, 400u, 600u, 800u})
    for (const double p : {0.25, 0.5, 0.75})
      rows.emplace_back(fmt::format("working set {}, p {}", working, p), working_set_stream(working, p, 20000));
  rows.emplace_back("Zipf over 10,000 texts", zipf_stream(10000, 20000));
  for (const auto& [name, stream] : rows) {
    Lru lru(capacity, std::nullopt);
    const double ours = hit_rate(lru, stream, [](Lru& c, const std::string& k) { return c.get(k) != nullptr; },
                                 [](Lru& c, const std::string& k) { put(c, k); });
    ExactLru exact(capacity);
    const double reference = hit_rate(exact, stream, [](ExactLru& c, const std::string& k) { return c.get(k); },
                                      [](ExactLru& c, const std::string& k) { c.put(k); });
    std::cout << fmt::format("{}: {:.3f}, an exact LRU {:.3f}\n", name, ours, reference);
    EXPECT_GE(ours, reference) << name;
  }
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
