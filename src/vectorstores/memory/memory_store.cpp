/*
 * Stores documents and their embeddings under matching slot numbers and answers searches by
 * scoring the slots exactly. A document's slot in `docs_` is also its slot in `arena_`, and
 * `slot_of_` maps its id to that number, so a change must update all three together. `add` and
 * `delete_ids` do this under the exclusive lock, while searches and `len` share it. An exception
 * halfway through a change sets `poisoned_`, after which the methods fail, except `len`, which
 * reports 0.
 */
#include "vectorstores/memory/memory_store.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/score_order.hpp"
#include "retrieval/metadata_filter.hpp"
#include "vectorstores/parallel.hpp"

namespace corvane::vectorstores {

using core::Error;

namespace {

constexpr std::size_t L = LaneArena::kLanes;

// A candidate named by its slot, meaningful only while the search holds the lock, because deletes
// move documents between slots.
struct Scored {
  float score;
  std::size_t slot;
};

// Highest first; a NaN score ranks below every other.
bool better(const Scored& a, const Scored& b) { return core::score_ranks_before(a.score, b.score); }

}  // namespace

core::Result<std::vector<std::string>> MemoryVectorStore::add(std::vector<core::Document> documents,
                                                             std::vector<core::Vector> embeddings,
                                                             const rt::CancelToken&) {
  if (documents.size() != embeddings.size()) {
    return core::fail(
        Error::invalid_input(fmt::format("len mismatch: docs={} embs={}", documents.size(), embeddings.size())));
  }
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail(Error::other("rwlock poisoned"));
  std::vector<std::string> ids;
  try {
    ids.reserve(documents.size());
    generated_.begin(docs_.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      core::Document& doc = documents[i];
      // The map already holds the ids stored earlier in this batch, so the check covers those too.
      std::string id = doc.id ? *doc.id
                              : generated_.make(i, [&](const std::string& c) { return slot_of_.contains(c); });
      // The stored document must carry its id: `delete_ids` reads it to remap a document it moves.
      doc.id = id;
      // A known id is replaced in its slot, so when a batch repeats an id the last document wins,
      // though the returned list names it each time.
      if (auto it = slot_of_.find(id); it != slot_of_.end()) {
        docs_[it->second] = std::move(doc);
        arena_.assign(it->second, embeddings[i]);
      } else {
        docs_.push_back(std::move(doc));
        arena_.push_back(embeddings[i]);
        slot_of_.emplace(id, docs_.size() - 1);
      }
      ids.push_back(std::move(id));
    }
  } catch (...) {
    poisoned_ = true;
    return core::fail(Error::other("rwlock poisoned"));
  }
  return ids;
}

core::Result<void> MemoryVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken&) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail(Error::other("rwlock poisoned"));
  try {
    for (const auto& id : ids) {
      auto it = slot_of_.find(id);
      // Unknown ids, and repeats of one already deleted, are skipped.
      if (it == slot_of_.end()) continue;
      const std::size_t slot = it->second, last = docs_.size() - 1;
      slot_of_.erase(it);
      // The last document fills the gap, keeping slots dense: deleting slot 0 of 3 moves slot 2 to
      // 0 and remaps its id. The arena then makes the same move.
      if (slot != last) {
        docs_[slot] = std::move(docs_[last]);
        slot_of_[*docs_[slot].id] = slot;
      }
      arena_.remove_by_swap(slot);
      docs_.pop_back();
    }
  } catch (...) {
    poisoned_ = true;
    return core::fail(Error::other("rwlock poisoned"));
  }
  return {};
}

std::size_t MemoryVectorStore::len(const rt::CancelToken&) {
  std::shared_lock lock(mutex_);
  return poisoned_ ? 0 : docs_.size();
}

core::Result<std::vector<core::Document>> MemoryVectorStore::similarity_search(
    std::span<const float> query, std::size_t k, const retrieval::MetadataFilter* filter, const rt::CancelToken&) {
  std::shared_lock lock(mutex_);
  if (poisoned_) return core::fail(Error::other("rwlock poisoned"));
  const std::size_t count = docs_.size();
  std::vector<core::Document> out;
  if (k == 0 || count == 0) return out;
  const float query_norm = LaneArena::norm(query);
  // A null, non-object or empty filter lets every document through.
  const bool filtering = filter && filter->is_object() && !filter->empty();
  const std::size_t keep = std::min(k, count);

  // The slots are cut into chunks; each keeps its own best candidates. A search spreads its chunks
  // over the pool only when it runs alone: searches running side by side already keep the cores
  // busy, and each one then scans on its own thread without the cost of handing work around.
  constexpr std::size_t kChunkBlocks = 128, kStep = 32;
  // With 2500 documents there are 313 blocks and 3 chunks; the last chunk has 57 blocks, scanned
  // in steps of 32 and 25.
  const std::size_t nblocks = arena_.blocks();
  const std::size_t nchunks = (nblocks + kChunkBlocks - 1) / kChunkBlocks;
  std::vector<std::vector<Scored>> best(nchunks);
  // Each call writes only its own chunk's list, so chunks can run in parallel without a lock.
  auto scan = [&](std::size_t chunk) {
    std::vector<Scored>& mine = best[chunk];
    float scores[kStep * L];
    bool match[kStep * L];
    const std::size_t first = chunk * kChunkBlocks, last = std::min(nblocks, first + kChunkBlocks);
    for (std::size_t b = first; b < last; b += kStep) {
      const std::size_t nb = std::min(kStep, last - b);
      const std::size_t lo = b * L, hi = std::min(count, (b + nb) * L);
      if (filtering) {
        // Only the candidates are scored: a run of blocks holding no match is passed over.
        bool any = false;
        for (std::size_t s = lo; s < hi; ++s) {
          any |= match[s - lo] = retrieval::metadata_matches(*docs_[s].metadata, *filter);
        }
        if (!any) continue;
      }
      arena_.score_blocks(b, nb, query, query_norm, scores);
      for (std::size_t s = lo; s < hi; ++s) {
        if (!filtering || match[s - lo]) mine.push_back({scores[s - lo], s});
      }
    }
    // A dropped candidate has at least `keep` others in its chunk ranking no lower, so the final
    // result can do without it.
    if (mine.size() > keep) {
      std::nth_element(mine.begin(), mine.begin() + std::ptrdiff_t(keep), mine.end(), better);
      mine.resize(keep);
    }
  };
  // Counts running searches; the destructor lowers the count on every exit. Relaxed order is
  // enough because the count only picks the strategy and guards no data.
  struct InFlight {
    std::atomic<std::size_t>& n;
    const bool alone;
    explicit InFlight(std::atomic<std::size_t>& c) : n(c), alone(c.fetch_add(1, std::memory_order_relaxed) == 0) {}
    ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
  } in_flight(searching_);
  if (in_flight.alone && nchunks > 1) {
    parallel_ranges(0, nchunks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) scan(c);
    });
  } else {
    for (std::size_t c = 0; c < nchunks; ++c) scan(c);
  }

  std::vector<Scored> all;
  for (auto& v : best) all.insert(all.end(), v.begin(), v.end());
  const std::size_t n = std::min(keep, all.size());
  // Only scores are compared, so documents with equal scores come in no particular order.
  std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(n), all.end(), better);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The score goes on a copy, leaving the stored document unchanged under the shared lock.
    core::Document d = docs_[all[i].slot];
    d.score = all[i].score;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace corvane::vectorstores
