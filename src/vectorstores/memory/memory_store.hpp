// `MemoryVectorStore`: documents and their embeddings in process memory, searched exactly by
// scoring every stored document (no index). Suits small collections.
//
// Scores: n = min(query length, stored length); dot and the stored square sum over the first n
// components, the query norm over the whole query, all in 32-bit floats in index order; the score
// is 0 when n, the query norm or the stored square sum is 0, else dot / (sqrt(stored sum) * norm).
// Ids are unique: adding an id that is stored replaces that entry. Documents added without an id
// get "m" + a number (see generated_ids.hpp). Filters compare metadata by strict JSON equality.
//
// One reader-writer lock: `add` and `delete_ids` hold it exclusively; searches and `len` share it.
// A search scores its candidates on the oneTBB pool while holding the shared lock (on its own thread
// when other searches of the store are running).
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/keyed_hash.hpp"
#include "retrieval/vector_store.hpp"
#include "vectorstores/generated_ids.hpp"
#include "vectorstores/memory/lane_arena.hpp"

namespace corvane::vectorstores {

class MemoryVectorStore final : public retrieval::VectorStore {
 public:
  MemoryVectorStore() = default;

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  // 0 once the lock is poisoned.
  std::size_t len(const rt::CancelToken& token) override;

 private:
  mutable std::shared_mutex mutex_;
  // Set when an exclusive operation ends abnormally part way (an allocation failure): the
  // contents may then be half changed, so every later operation refuses to run.
  bool poisoned_ = false;
  LaneArena arena_;                    // slot -> embedding
  std::vector<core::Document> docs_;   // slot -> document, id set
  core::KeyedMap<std::string, std::size_t> slot_of_;
  GeneratedIds generated_{"m"};
  std::atomic<std::size_t> searching_{0};  // searches in flight, to choose how one scans
};

}  // namespace corvane::vectorstores
