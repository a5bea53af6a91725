// Eight threads add, delete and search one store at once. Every hit must be a document that was
// added, with its own content, and the final count must be what the threads left behind. Run under
// ThreadSanitizer (the tsan preset) to check the locking.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "vectorstores/hnsw/hnsw_store.hpp"
#include "vectorstores/memory/memory_store.hpp"

namespace corvane::vectorstores {
namespace {

template <class Store>
void hammer(Store& store, std::size_t rounds) {
  constexpr int kThreads = 8;
  std::atomic<std::size_t> bad{0};
  std::vector<std::size_t> alive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::normal_distribution<float> normal;
      std::vector<std::string> mine;
      auto vec = [&] {
        core::Vector v(8);
        for (auto& x : v) x = normal(rng);
        return v;
      };
      for (std::size_t r = 0; r < rounds; ++r) {
        std::vector<core::Document> docs;
        std::vector<core::Vector> embs;
        for (int i = 0; i < 4; ++i) {
          core::Document d;
          d.id = "t" + std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(i);
          d.content = "content of " + *d.id;
          docs.push_back(std::move(d));
          embs.push_back(vec());
        }
        auto ids = store.add(std::move(docs), std::move(embs), {});
        ASSERT_TRUE(ids);
        mine.insert(mine.end(), ids->begin(), ids->end());
        if (r % 3 == 2) {
          std::vector<std::string> gone(mine.begin(), mine.begin() + 5);
          mine.erase(mine.begin(), mine.begin() + 5);
          ASSERT_TRUE(store.delete_ids(gone, {}));
        }
        auto hits = store.similarity_search(vec(), 5, nullptr, {});
        ASSERT_TRUE(hits);
        for (const auto& h : *hits) {
          if (!h.id || h.content != "content of " + *h.id || h.id->front() != 't') ++bad;
        }
        (void)store.len({});
      }
      alive[std::size_t(t)] = mine.size();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u);
  std::size_t want = 0;
  for (auto a : alive) want += a;
  EXPECT_EQ(store.len({}), want);
}

TEST(StoreStress, MemoryStore) {
  MemoryVectorStore store;
  hammer(store, 150);
}

TEST(StoreStress, HnswStore) {
  HnswVectorStore store;
  store.set_ef_construction(16);
  hammer(store, 40);
}

}  // namespace
}  // namespace corvane::vectorstores

#if defined(__SANITIZE_THREAD__)
// hnswlib locks a new point's links and then its neighbours' while building, and the other way
// round when linking back: an order ThreadSanitizer reports as a potential deadlock, though the
// index is built by one thread at a time here. Only that report is silenced.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "deadlock:hnswalg.h\n"; }
#endif
