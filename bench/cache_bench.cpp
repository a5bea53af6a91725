// Response-cache key computation (messages and options texts, BLAKE3) per call, for the message list
// of bench/cache_bench.py; printed as "key_us <n>" for that script to set beside Python's.
#include <chrono>
#include <cstdio>

#include "cache/keys.hpp"

using namespace corvane;

int main() {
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
