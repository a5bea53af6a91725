// A concurrent in-memory cache from text keys to shared immutable values, bounded by an entry count,
// with an optional time to live counted from each entry's last put.
//
// The keys are spread over 16 shards, each behind a reader-writer lock: reads take it shared and
// only set the entry's "used" bit, so hits on any keys run in parallel. The lock lets a waiting
// writer in before later readers, so readers of one shard, however many, never keep a put or an
// eviction out for longer than the reads already inside. The keys are digests of outside text,
// and texts can be tried until their digests share a bucket of an unkeyed table: each shard's table
// hashes with the process's key. The shard is chosen by std::hash, on purpose: it is the same in
// every process, so the entry a full cache gives up is the same from one run to the next, and keys
// piled into one shard cost no more there than anywhere else.
//
// Eviction is one CLOCK (second chance) over all shards, an approximation of least-recently-used:
// every entry takes a number from one counter when it enters its shard's list or goes round to its
// back, so each list is in order of that number and the oldest entry of all is the front of one of
// them (each shard publishes its front's number). An eviction step works on that front: a clear bit
// (or a dead entry) leaves, a set bit is cleared and its entry goes round to the back. So what a
// full cache gives up does not depend on the shard a key falls in, and keys piled into one shard
// push out only each other first. A newcomer enters with its bit clear, so an entry read since it
// was stored outlives one never read; what protects the newcomer itself is that the put that stored
// it never gives it up while others remain. A put that takes the count past the capacity evicts
// right away (or leaves that to the eviction it races), so the bound holds once no put is racing;
// `run_pending_tasks` finishes whatever a sweep cut short left over. The sweep is bounded: after
// two rounds' worth of second chances, bits set by concurrent reads no longer count.
//
// Only an eviction makes another move on: a thread evicting from a shard holds that shard's claim,
// and a put that finds the oldest shard claimed evicts from the next oldest unclaimed one only when
// that shard's front is within a window of the oldest front (64 entries or a sixteenth of the
// capacity, the larger); otherwise it leaves its room to the thread holding the claim, which evicts
// for every put while the count is over the capacity (a put waits for the claim only when the count
// is more than kRaceWindow over). So parallel puts spread over shards whose fronts are all among the
// oldest, and puts racing beside a pile of old entries in one shard give up that pile, not each
// other's newcomers; an eviction takes its room off the count before it gives an entry up, so racing
// evictions never take the count below the capacity.
// A shard locked by readers or by a put storing its own entry is waited for: those hold it briefly.
//
// A fork child goes on with the parent's entries: the forking thread holds every shard's lock across
// fork(), and the child makes the locks and claims anew.
//
// `clear` is a generation mark: every entry stored before it is dead for all later reads at once;
// then the maintenance pass frees them. Values are shared_ptr<const V>: one instance per entry,
// readers copy what they need out of it after the lock is released.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/keyed_hash.hpp"
#include "rt/fork.hpp"
#include "rt/shared_mutex.hpp"

namespace corvane::cache {

template <class V>
class ConcurrentLru {
 public:
  using Clock = std::chrono::steady_clock;

  // `ttl` absent: entries never expire. A capacity of 0 or a ttl of 0 stores nothing.
  ConcurrentLru(uint64_t max_capacity, std::optional<std::chrono::seconds> ttl)
      : capacity_(max_capacity), ttl_(ttl) {
    for (auto& f : fronts_) f.store(kNone, std::memory_order_relaxed);
  }

  ConcurrentLru(const ConcurrentLru&) = delete;
  ConcurrentLru& operator=(const ConcurrentLru&) = delete;

  std::shared_ptr<const V> get(std::string_view key) const {
    const Shard& s = shards_[shard_index(key)];
    // The key is hashed and the clock read (only when entries expire) before the lock: a reader
    // holds the shard for no more than the look-up.
    const core::HashedText hashed = core::hashed_text(key);
    const int64_t now = ttl_ ? now_ns() : 0;
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(hashed);
    if (it == s.map.end()) return nullptr;
    const Entry& e = it->second;
    if (dead(e, now)) return nullptr;
    e.used.store(true, std::memory_order_relaxed);
    return e.value;
  }

  void put(std::string_view key, std::shared_ptr<const V> value) {
    if (capacity_ == 0 || (ttl_ && ttl_->count() == 0)) return;
    const std::size_t index = shard_index(key);
    Shard& s = shards_[index];
    const Slot* stored;
    const int64_t now = now_ns();
    std::string owned(key);  // made before the lock, and hashed once under it
    {
      std::unique_lock lock(s.mutex);
      const auto [it, fresh] = s.map.try_emplace(std::move(owned));
      Slot* slot = &*it;
      Entry& e = slot->second;
      // A cleared or expired entry stored again is a newcomer: to the back, like one never seen.
      const bool renewed = fresh || dead(e, now);
      if (!fresh && renewed) unlink(s, index, slot);
      e.value = std::move(value);
      e.epoch = epoch_.load(std::memory_order_acquire);
      e.expires_ns = expiry_from(now);
      // Stored again while live is a use; a newcomer has not been read yet.
      e.used.store(!renewed, std::memory_order_relaxed);
      if (renewed) link_back(s, index, slot);
      if (fresh) count_.fetch_add(1, std::memory_order_relaxed);
      stored = slot;  // only compared, never followed: another thread may free it once unlocked
    }
    if (count_.load(std::memory_order_relaxed) > capacity_) shrink(stored, now);
  }

  void remove(std::string_view key) {
    const std::size_t index = shard_index(key);
    Shard& s = shards_[index];
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) erase(s, index, &*it);
  }

  // Marks every entry stored so far as gone, then frees them.
  void clear() {
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    run_pending_tasks();
  }

  // Frees dead (cleared or expired) entries and evicts down to the capacity.
  void run_pending_tasks() {
    const int64_t now = now_ns();
    for (std::size_t index = 0; index < kShards; ++index) {
      Shard& s = shards_[index];
      std::unique_lock lock(s.mutex);
      for (Slot* slot = s.head; slot != nullptr;) {
        Slot* next = slot->second.next;
        if (dead(slot->second, now)) erase(s, index, slot);
        slot = next;
      }
    }
    if (count_.load(std::memory_order_relaxed) > capacity_) shrink(nullptr, now);
  }

  // Entries held, the dead ones not yet freed included.
  uint64_t entry_count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return capacity_; }

  // The shard a key falls in.
  static constexpr std::size_t kShards = 16;
  static std::size_t shard_index(std::string_view key) {
    return (std::hash<std::string_view>{}(key) >> 7) % kShards;
  }

 private:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();  // an empty shard's front
  // How far past the oldest front an eviction racing another may reach in a younger shard, at the
  // least: the entries given up out of their order are among the race_window_ oldest, the larger of
  // this and a sixteenth of the capacity (narrower, racing puts queue on the few shards left in
  // reach). And how far over the capacity racing puts may leave their room to the eviction they race.
  static constexpr uint64_t kRaceWindow = 4 * kShards;

  struct Entry;
  using Slot = std::pair<const std::string, Entry>;

  struct Entry {
    std::shared_ptr<const V> value;
    uint64_t epoch = 0;
    int64_t expires_ns = std::numeric_limits<int64_t>::max();
    uint64_t seq = 0;  // place in the one CLOCK order over all shards
    mutable std::atomic<bool> used{false};
    Slot* prev = nullptr;  // the shard's list, oldest first; the table's nodes never move
    Slot* next = nullptr;
  };

  using Map = core::KeyedMap<std::string, Entry>;

  struct alignas(64) Shard {
    mutable rt::WriterFirstSharedMutex mutex;
    Map map;
    Slot* head = nullptr;
    Slot* tail = nullptr;
  };

  // Held, before the shard's lock, by the thread evicting from that shard; apart from the shards, so
  // that reads touch nothing more than before.
  struct alignas(64) Evictor {
    std::mutex claim;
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

  // The list operations run under the shard's lock and publish its front.
  void link_back(Shard& s, std::size_t index, Slot* slot) {
    Entry& e = slot->second;
    e.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    e.prev = s.tail;
    e.next = nullptr;
    (s.tail ? s.tail->second.next : s.head) = slot;
    s.tail = slot;
    if (s.head == slot) fronts_[index].store(e.seq, std::memory_order_relaxed);
  }

  void unlink(Shard& s, std::size_t index, Slot* slot) {
    Entry& e = slot->second;
    (e.prev ? e.prev->second.next : s.head) = e.next;
    (e.next ? e.next->second.prev : s.tail) = e.prev;
    if (e.prev == nullptr) fronts_[index].store(s.head ? s.head->second.seq : kNone, std::memory_order_relaxed);
  }

  void erase(Shard& s, std::size_t index, Slot* slot, bool counted = false) {
    unlink(s, index, slot);
    s.map.erase(s.map.find(slot->first));
    if (!counted) count_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes one off the count if it is over the capacity: an eviction racing others in other shards
  // gives up an entry only for room still wanted, so the count never drops below the capacity.
  bool take_room() {
    uint64_t c = count_.load(std::memory_order_relaxed);
    while (c > capacity_)
      if (count_.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) return true;
    return false;
  }

  // CLOCK steps on the oldest entry of all until the count is within the capacity; `keep`, the
  // entry a put has just stored, goes round instead of leaving.
  //
  // A put that finds the oldest shard claimed, and no younger shard near enough to take, leaves its
  // room to the thread holding that claim, which goes on while the count is over the capacity: each
  // of the two makes its change (the put its count, the other its release of the claim) before a
  // full fence and then reads the other's, so at least one of them sees the other, and no room
  // asked for is left behind. Only past kRaceWindow over the capacity (the evicting thread is held
  // up) does a put wait for the claim.
  void shrink(const Slot* keep, int64_t now) {
    const uint64_t held = count_.load(std::memory_order_relaxed);
    uint64_t second_chances = 2 * held;
    // Every step evicts or moves an entry behind the others; past this many, concurrent work is
    // feeding the loop, and whoever races it finishes the job (or `run_pending_tasks` does).
    int64_t steps = int64_t(8 * (held + kShards));
    for (;;) {
      std::atomic_thread_fence(std::memory_order_seq_cst);  // a claim released above, or our count, first
      if (count_.load(std::memory_order_relaxed) <= capacity_ || steps-- <= 0) return;
      // The shard whose front is oldest, and how old the next oldest front is.
      std::array<uint64_t, kShards> fronts;
      std::size_t oldest = kShards;
      uint64_t first = kNone;
      for (std::size_t i = 0; i < kShards; ++i) {
        const uint64_t f = fronts[i] = fronts_[i].load(std::memory_order_relaxed);
        const bool older = f < first;  // without branches: which shard wins is not predictable
        first = older ? f : first;
        oldest = older ? i : oldest;
      }
      if (oldest == kShards) return;
      uint64_t second = kNone;
      for (std::size_t i = 0; i < kShards; ++i) second = std::min(second, i == oldest ? kNone : fronts[i]);
      std::size_t index = oldest;
      std::unique_lock evicting(evictors_[oldest].claim, std::try_to_lock);
      if (!evicting.owns_lock()) evicting = claim_next_oldest(fronts, first, index);
      std::unique_lock<rt::WriterFirstSharedMutex> lock;
      if (evicting.owns_lock()) {
        lock = std::unique_lock(shards_[index].mutex);
        // A younger shard whose front is the newcomer has nothing to give.
        if (index != oldest && shards_[index].head == keep) {
          lock.unlock();
          evicting.unlock();
          index = oldest;
        }
      }
      if (!evicting.owns_lock()) {
        // Another eviction holds the oldest shard's claim, and reads the count again once it lets
        // the claim go: it makes our room too.
        if (count_.load(std::memory_order_relaxed) <= capacity_ + kRaceWindow) return;
        evicting = std::unique_lock(evictors_[oldest].claim);
        lock = std::unique_lock(shards_[oldest].mutex);
      }
      Shard& s = shards_[index];
      // Steps stay in the oldest shard while its front is older than every other. A shard taken in
      // its place steps only on entries within race_window_ of the oldest front: what another
      // eviction is giving up at the same time, never an entry just stored while older ones wait
      // in a claimed shard. A front that has moved past its bound gets no step: the loop looks again.
      const uint64_t bound = index == oldest ? second : oldest_front() + race_window_;
      while (s.head != nullptr && s.head->second.seq <= bound &&
             count_.load(std::memory_order_relaxed) > capacity_) {
        Slot* front = s.head;
        Entry& e = front->second;
        if (!dead(e, now)) {
          const bool used = e.used.exchange(false, std::memory_order_relaxed);
          const bool again = used && second_chances > 0;
          if (again || front == keep) {
            if (again) --second_chances;
            unlink(s, index, front);
            link_back(s, index, front);
            if (steps-- <= 0) break;
            continue;
          }
        }
        if (!take_room()) break;
        erase(s, index, front, true);
        if (steps-- <= 0 || index != oldest) break;
      }
    }
  }

  // The oldest front of all, as the shards publish them.
  uint64_t oldest_front() const {
    uint64_t first = kNone;
    for (const auto& f : fronts_) first = std::min(first, f.load(std::memory_order_relaxed));
    return first;
  }

  // With the oldest shard claimed by another eviction, the next oldest unclaimed one whose front is
  // within race_window_ of the oldest (`first`), so that parallel puts do not queue on one shard
  // while the oldest entries are spread over several (alone, a thread always gets the oldest: the
  // order stays exact); none (the lock returned owns nothing) when there is no such shard. `index`
  // comes in as the oldest, leaves as the one claimed.
  std::unique_lock<std::mutex> claim_next_oldest(const std::array<uint64_t, kShards>& fronts, uint64_t first,
                                                 std::size_t& index) {
    std::array<std::size_t, kShards> by_age;
    std::size_t near = 0;
    for (std::size_t i = 0; i < kShards; ++i)
      if (i != index && fronts[i] != kNone && fronts[i] <= first + race_window_) by_age[near++] = i;
    std::sort(by_age.begin(), by_age.begin() + near, [&](std::size_t a, std::size_t b) { return fronts[a] < fronts[b]; });
    for (std::size_t k = 0; k < near; ++k) {
      std::unique_lock claim(evictors_[by_age[k]].claim, std::try_to_lock);
      if (claim.owns_lock()) {
        index = by_age[k];
        return claim;
      }
    }
    return {};
  }

  // What reads look at, apart from what every put changes.
  const uint64_t capacity_;
  const uint64_t race_window_ = std::max(kRaceWindow, capacity_ / 16);
  const std::optional<std::chrono::seconds> ttl_;
  std::atomic<uint64_t> epoch_{0};
  alignas(64) std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> next_seq_{0};
  alignas(64) std::array<std::atomic<uint64_t>, kShards> fronts_;
  std::array<Shard, kShards> shards_;
  std::array<Evictor, kShards> evictors_;
  // Across fork() the forking thread holds every shard's lock, so that the child's copy has no entry
  // half-made (no thread holds a shard's lock while it waits for another); the child makes the
  // locks and the eviction claims anew, whichever threads of the parent held or awaited them, and
  // goes on serving what the parent held.
  rt::ForkHook fork_hook_{[this] {
                            for (auto& s : shards_) s.mutex.lock();
                          },
                          [this] {
                            for (auto& s : shards_) s.mutex.unlock();
                          },
                          [this] {
                            for (auto& s : shards_) s.mutex.make_anew();
                            for (auto& e : evictors_) new (&e.claim) std::mutex;
                          }};
};

}  // namespace corvane::cache
