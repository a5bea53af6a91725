// A concurrent in-memory cache from text keys to shared immutable values, bounded by an entry count,
// with an optional time to live counted from each entry's last put.
//
// The keys are spread over 16 shards, each behind a reader-writer lock: reads take it shared and
// only set the entry's "used" bit, so hits on any keys run in parallel. The keys are digests of
// outside text, and texts can be tried until their digests share a bucket of an unkeyed table: each
// shard's table hashes with the process's key. The shard is chosen by std::hash, on purpose: it is
// the same in every process, so the entry a full cache gives up is the same from one run to the
// next, and keys piled into one shard cost no more there than anywhere else.
//
// Eviction is CLOCK (second chance), an approximation of least-recently-used: the oldest entry
// whose bit is clear leaves, one whose bit is set gets the bit cleared and goes to the back. A put
// that takes the count past the capacity evicts right away (from its own shard first), so the
// bound holds after every put that is not racing another; `run_pending_tasks` finishes whatever
// concurrent puts left over.
//
// `clear` is a generation mark: every entry stored before it is dead for all later reads at once;
// then the maintenance pass frees them. Values are shared_ptr<const V>: one instance per entry,
// readers copy what they need out of it after the lock is released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/keyed_hash.hpp"

namespace corvane::cache {

template <class V>
class ConcurrentLru {
 public:
  using Clock = std::chrono::steady_clock;

  // `ttl` absent: entries never expire. A capacity of 0 or a ttl of 0 stores nothing.
  ConcurrentLru(uint64_t max_capacity, std::optional<std::chrono::seconds> ttl)
      : capacity_(max_capacity), ttl_(ttl) {}

  ConcurrentLru(const ConcurrentLru&) = delete;
  ConcurrentLru& operator=(const ConcurrentLru&) = delete;

  std::shared_ptr<const V> get(std::string_view key) const {
    const Shard& s = shards_[shard_index(key)];
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    const Entry& e = it->second;
    if (dead(e, now_ns())) return nullptr;
    e.used.store(true, std::memory_order_relaxed);
    return e.value;
  }

  void put(std::string_view key, std::shared_ptr<const V> value) {
    if (capacity_ == 0 || (ttl_ && ttl_->count() == 0)) return;
    const std::size_t index = shard_index(key);
    Shard& s = shards_[index];
    {
      std::unique_lock lock(s.mutex);
      const uint64_t epoch = epoch_.load(std::memory_order_acquire);
      const int64_t expires = expiry_from(now_ns());
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        Entry& e = it->second;
        e.value = std::move(value);
        e.epoch = epoch;
        e.expires_ns = expires;
        e.used.store(true, std::memory_order_relaxed);
      } else {
        auto [pos, fresh] = s.map.try_emplace(std::string(key));
        Entry& e = pos->second;
        e.value = std::move(value);
        e.epoch = epoch;
        e.expires_ns = expires;
        s.order.push_back(&pos->first);
        e.order_pos = std::prev(s.order.end());
        count_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    while (count_.load(std::memory_order_relaxed) > capacity_) {
      if (!evict_one_from(index)) break;
    }
  }

  void remove(std::string_view key) {
    Shard& s = shards_[shard_index(key)];
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) erase(s, it);
  }

  // Marks every entry stored so far as gone, then frees them.
  void clear() {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    run_pending_tasks();
  }

  // Frees dead (cleared or expired) entries and evicts down to the capacity.
  void run_pending_tasks() {
    const int64_t now = now_ns();
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto it = s.order.begin(); it != s.order.end();) {
        auto entry = s.map.find(**it);
        ++it;
        if (dead(entry->second, now)) erase(s, entry);
      }
    }
    while (count_.load(std::memory_order_relaxed) > capacity_) {
      if (!evict_one_from(0)) break;
    }
  }

  // Entries held, the dead ones not yet freed included.
  uint64_t entry_count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kShards = 16;

  struct Entry {
    std::shared_ptr<const V> value;
    uint64_t epoch = 0;
    int64_t expires_ns = std::numeric_limits<int64_t>::max();
    mutable std::atomic<bool> used{false};
    std::list<const std::string*>::iterator order_pos;
  };

  using Map = core::KeyedMap<std::string, Entry>;

  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
    std::list<const std::string*> order;  // insertion order of the live keys, for CLOCK
  };

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  int64_t expiry_from(int64_t now) const {
    if (!ttl_) return std::numeric_limits<int64_t>::max();
    // Saturates: a time to live beyond the clock's range never expires.
    const int64_t limit = std::numeric_limits<int64_t>::max();
    const auto secs = static_cast<uint64_t>(ttl_->count());
    if (secs >= uint64_t(limit - now) / 1'000'000'000u) return limit;
    return now + int64_t(secs) * 1'000'000'000;
  }

  bool dead(const Entry& e, int64_t now) const {
    return e.epoch < epoch_.load(std::memory_order_acquire) || now >= e.expires_ns;
  }

  static std::size_t shard_index(std::string_view key) {
    return (std::hash<std::string_view>{}(key) >> 7) % kShards;
  }

  void erase(Shard& s, typename Map::iterator it) {
    s.order.erase(it->second.order_pos);
    s.map.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  // One CLOCK step in the first shard, from `start` on, that has an entry to give.
  bool evict_one_from(std::size_t start) {
    for (std::size_t k = 0; k < kShards; ++k) {
      Shard& s = shards_[(start + k) % kShards];
      std::unique_lock lock(s.mutex);
      if (evict_one(s)) return true;
    }
    return false;
  }

  bool evict_one(Shard& s) {
    const int64_t now = now_ns();
    // Two rounds at most: the first clears every set bit it passes.
    for (std::size_t steps = 2 * s.order.size(); steps > 0 && !s.order.empty(); --steps) {
      auto it = s.map.find(*s.order.front());
      Entry& e = it->second;
      if (!dead(e, now) && e.used.exchange(false, std::memory_order_relaxed)) {
        s.order.splice(s.order.end(), s.order, s.order.begin());
        continue;
      }
      erase(s, it);
      return true;
    }
    return false;
  }

  const uint64_t capacity_;
  const std::optional<std::chrono::seconds> ttl_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> count_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::cache
