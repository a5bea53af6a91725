// Prints texts whose cache keys land in one shard and one bucket of the in-memory caches as they
// were before their tables took the process's key: 16 shards by (h >> 7) % 16, then a bucket by
// h % B, with h the std::hash of the key and B the bucket count of a table that holds --count
// keys. A digest cannot be inverted, so the tool tries texts one after another: about 16 * B tries
// a text. An attacker does the same offline, once for every process of a build. With --aim shard
// the texts only share the shard, the one place still chosen by std::hash: about 16 tries a text.
//
//   grind_cache_keys --kind embedding --namespace NS --count N [--from M] [--aim bucket|shard] [--prefix P] [--threads T]
//   grind_cache_keys --kind chat --model NAME --count N [--from M] [--aim bucket|shard] [--prefix P] [--threads T]
//
// "embedding": the key of a text embedded under the namespace NS. "chat": the key of a request to
// the model NAME of one user message, the text, with no options. Each text is P then a decimal
// number; the N texts of the smallest numbers that qualify are printed, so every run prints the
// same. --from M checks that a table of M keys has the same bucket count as one of N (so every
// count from M to N shares the bucket too), and fails if not.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tool_flags.hpp"
#include "cache/keys.hpp"
#include "core/records.hpp"

namespace {

constexpr std::uint64_t kBlock = 1 << 16;  // numbers a thread tries before it takes the next block

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "grind_cache_keys: %s\nusage: grind_cache_keys --kind embedding|chat (--namespace NS | --model NAME) "
                 "--count N [--from M] [--aim bucket|shard] [--prefix P] [--threads T]\n",
                 why);
    std::exit(2);
}

// The bucket count libstdc++ gives a table of string keys after `n` inserts.
std::size_t buckets_after(std::size_t n) {
    std::unordered_map<std::string, char> table;
    for (std::size_t i = 0; i < n; ++i) table.emplace(std::to_string(i), 0);
    return table.bucket_count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind, name_space, model, prefix = "chunk ";
    std::size_t count = 0, from = 0;
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::string aim = "bucket";
    bool have_namespace = false;
    corvane::test_tools::read_flags(argc, argv, usage, [&](std::string_view flag, std::string_view value, auto number) {
        if (flag == "--kind") kind = value;
        else if (flag == "--namespace") name_space = value, have_namespace = true;
        else if (flag == "--model") model = value;
        else if (flag == "--count") number(count);
        else if (flag == "--from") number(from);
        else if (flag == "--prefix") prefix = value;
        else if (flag == "--threads") number(threads);
        else if (flag == "--aim") aim = value;
        else return false;
        return true;
    });
    if (count == 0 || threads == 0) usage("--count and --threads must be positive");
    if (kind == "embedding" ? !have_namespace : kind == "chat" ? model.empty() : true)
        usage("--kind embedding needs --namespace, --kind chat needs --model");
    if (aim != "bucket" && aim != "shard") usage("--aim is bucket or shard");
    if (prefix.find('\n') != std::string::npos) usage("no newline may stand in a text");

    const std::size_t buckets = buckets_after(count);
    if (from != 0 && (from > count || buckets_after(from) != buckets)) {
        std::fprintf(stderr, "grind_cache_keys: %zu and %zu keys make tables of different bucket counts\n", from, count);
        return 1;
    }
    // The place every text aims at: shard 0, and bucket 0 unless only the shard is aimed at.
    const bool any_bucket = aim == "shard";
    auto aimed = [buckets, any_bucket](std::string_view key) {
        const std::size_t h = std::hash<std::string_view>{}(key);
        return ((h >> 7) % 16) == 0 && (any_bucket || h % buckets == 0);
    };

    std::atomic<std::uint64_t> next_block{0};
    std::atomic<std::size_t> found{0};
    std::mutex mu;
    std::vector<std::uint64_t> hits;
    auto search = [&] {
        std::string text = prefix;
        std::vector<corvane::core::Message> messages{corvane::core::Message::user("")};
        const corvane::core::ChatOptions options;
        std::vector<std::uint64_t> mine;
        while (found.load(std::memory_order_relaxed) < count) {
            const std::uint64_t first = next_block.fetch_add(1) * kBlock;
            mine.clear();
            for (std::uint64_t n = first; n < first + kBlock; ++n) {
                text.resize(prefix.size());
                text += std::to_string(n);
                std::string key;
                if (kind == "embedding") {
                    key = corvane::cache::embedding_cache_key(name_space, text);
                } else {
                    messages.front() = corvane::core::Message::user(text);
                    key = corvane::cache::llm_cache_key(model, messages, options);
                }
                if (aimed(key)) mine.push_back(n);
            }
            std::lock_guard lock(mu);
            hits.insert(hits.end(), mine.begin(), mine.end());
            found.fetch_add(mine.size(), std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(search);
    for (auto& t : pool) t.join();

    // Every block below the last one taken was searched whole: the smallest hits are the same
    // whatever the threads' pace.
    std::sort(hits.begin(), hits.end());
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += prefix;
        out += std::to_string(hits[i]);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
