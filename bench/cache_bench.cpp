// cache_bench: response-cache key computation (messages and options texts, BLAKE3) per call, for
// the message list of bench/cache_bench.py; printed as "key_us <n>" for that script to set beside
// Python's.
//
// cache_bench lru [rounds]: the in-memory LRU under MemoryCache and MemoryEmbeddingCache alone, at
// 1,000 and 100,000 entries on 1 and 16 threads: nanoseconds per hit, per miss, and per put of a new
// key into a full cache (each put gives one entry up); and per put of one thread while 4 or 16
// others read 16 held keys without pause ("put+4r", "put+16r": 50,000 puts, so that a round spans
// many of the scheduler's time slices, not one). Keys are 64 hex digits, as the caches' digests
// are; the figure is wall time over all calls (on 16 threads: the inverse of throughput), the best
// of `rounds` (default 5). Run the binaries of two builds in turn to compare them.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/keys.hpp"
#include "cache/lru.hpp"

using namespace corvane;

namespace {

int key_bench() {
  std::vector<core::Message> messages{core::Message::system("You are terse."),
                                      core::Message::user("Say hello to the benchmark.")};
  core::ChatOptions options;
  options.temperature = 0.7f;
  options.max_tokens = 256;
  std::size_t sink = 0;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    constexpr int n = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) sink += cache::llm_cache_key("gpt-4o", messages, options)[i & 63];
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / n);
  }
  std::printf("key_us %.4f\n", best);
  return sink == 0 ? 1 : 0;
}

struct Payload {  // a type of the bench's own: its LRU is the header's, whatever the library holds
  float v[4];
};
using Lru = cache::ConcurrentLru<Payload>;

std::vector<std::string> digests(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out(n);
  for (auto& k : out) {
    char buf[65];
    for (int i = 0; i < 4; ++i) std::snprintf(buf + 16 * i, 17, "%016llx", static_cast<unsigned long long>(rng()));
    k.assign(buf, 64);
  }
  return out;
}

// Wall nanoseconds per call of `calls` calls of `op(thread, i)` spread over `threads` threads. What
// the calls return is summed by each thread on its own and added to `sink` at its end, so that no
// line is written by every call but the cache's own.
template <class Op>
double per_call_ns(unsigned threads, std::size_t calls, std::atomic<std::size_t>& sink, Op op) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      std::size_t sum = 0;
      for (std::size_t i = t; i < calls; i += threads) sum += op(t, i);
      sink.fetch_add(sum, std::memory_order_relaxed);
    });
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  for (auto& th : pool) th.join();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - begin;
  return took.count() / double(calls);
}

int lru_bench(int rounds) {
  constexpr std::size_t kCalls = 1'000'000;
  std::printf("%-6s %8s %8s %10s\n", "", "entries", "threads", "ns/call");
  for (const std::size_t entries : {std::size_t(1000), std::size_t(100000)}) {
    const auto held = digests(entries, 1);
    const auto absent = digests(entries, 2);
    // A new key for every put of a round: however the threads are scheduled, no put finds its key
    // still held (with fewer keys, each thread going round its own share of them, a thread that ran
    // alone for a while found its own recent keys and gave nothing up).
    const auto fresh = digests(kCalls, 3);
    std::vector<std::size_t> order(kCalls);
    std::mt19937_64 rng(4);
    for (auto& i : order) i = rng() % entries;
    for (const unsigned threads : {1u, 16u}) {
      double hit = 1e18, miss = 1e18, put = 1e18;
      std::atomic<std::size_t> sink{0};
      for (int r = 0; r < rounds; ++r) {
        Lru lru(entries, std::nullopt);
        for (const auto& k : held) lru.put(k, std::make_shared<const Payload>());
        hit = std::min(hit, per_call_ns(threads, kCalls, sink, [&](unsigned, std::size_t i) -> std::size_t {
          return lru.get(held[order[i]]) != nullptr;
        }));
        miss = std::min(miss, per_call_ns(threads, kCalls, sink, [&](unsigned, std::size_t i) -> std::size_t {
          return lru.get(absent[order[i]]) == nullptr;
        }));
        put = std::min(put, per_call_ns(threads, kCalls, sink, [&](unsigned, std::size_t i) -> std::size_t {
          lru.put(fresh[i % fresh.size()], std::make_shared<const Payload>());
          return 0;
        }));
        if (lru.entry_count() > entries + threads) return 1;
      }
      if (sink == 0) return 1;
      std::printf("%-6s %8zu %8u %10.1f\n", "hit", entries, threads, hit);
      std::printf("%-6s %8zu %8u %10.1f\n", "miss", entries, threads, miss);
      std::printf("%-6s %8zu %8u %10.1f\n", "put", entries, threads, put);
    }
    for (const unsigned readers : {4u, 16u}) {
      double put = 1e18;
      std::atomic<std::size_t> sink{0};
      for (int r = 0; r < rounds; ++r) {
        Lru lru(entries, std::nullopt);
        for (const auto& k : held) lru.put(k, std::make_shared<const Payload>());
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < readers; ++t) {
          pool.emplace_back([&, t] {
            std::size_t sum = 0;
            for (std::size_t i = t; !stop.load(std::memory_order_relaxed); i = (i + 1) % 16)
              sum += lru.get(held[i]) != nullptr;
            sink.fetch_add(sum, std::memory_order_relaxed);
          });
        }
        put = std::min(put, per_call_ns(1, kCalls / 20, sink, [&](unsigned, std::size_t i) -> std::size_t {
          lru.put(fresh[i % fresh.size()], std::make_shared<const Payload>());
          return 0;
        }));
        stop = true;
        for (auto& th : pool) th.join();
      }
      if (sink == 0) return 1;
      std::printf("%-6s %8zu %8u %10.1f\n", readers == 4 ? "put+4r" : "put+16r", entries, 1u, put);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "lru") == 0) return lru_bench(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
  return key_bench();
}
