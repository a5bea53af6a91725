// `HnswVectorStore`: documents and their embeddings in process memory, in insertion order, searched
// through an HNSW index (M = 16) that is not maintained on each change: `add` and `delete_ids` mark
// it stale, and the first search after any change rebuilds it from scratch (in parallel), emitting
// the debug event "hnsw index rebuilt" (target "corvane_stores_hnsw", field `n`).
//
// Ids need not be distinct: adding an id that is stored keeps both entries, and deleting it removes
// every copy. Documents added without an id get "h" + a number (see generated_ids.hpp).
//
// A search walks the index's nearest candidates (at most `ef_search` of them): k of them without a
// filter, max(4k, 16) with one (skipping documents the filter rejects), and returns at most k
// documents, nearest first. Each score is recomputed exactly as 1 - distance, the distance being
// 1 - dot / max(sqrt(sa) * sqrt(sb), 1e-12) over the common prefix of the two vectors, in 32-bit
// floats in index order (1 when the prefix is empty).
//
// Concurrency: one reader-writer lock. `add`, `delete_ids` and the rebuild hold it exclusively;
// `len` and a search that finds the index current share it. The index and the entries it was
// built from form one immutable generation, which a search takes by shared pointer before it lets
// the lock go: a value the index returns is always resolved against the very entries the index was
// built from, whatever changes meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/keyed_hash.hpp"
#include "retrieval/vector_store.hpp"
#include "vectorstores/generated_ids.hpp"

namespace corvane::vectorstores {

class HnswVectorStore final : public retrieval::VectorStore {
 public:
  static constexpr std::size_t kDefaultEfSearch = 64;
  static constexpr std::size_t kDefaultEfConstruction = 200;
  static constexpr std::size_t kM = 16;

  HnswVectorStore();
  ~HnswVectorStore() override;

  // The candidate list of a search; 0 becomes 1. Takes effect at the next rebuild.
  void set_ef_search(std::size_t n);
  // The candidate list while the index is built; below 16 becomes 16. Takes effect at the next rebuild.
  void set_ef_construction(std::size_t n);
  std::size_t ef_search() const;
  std::size_t ef_construction() const;

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  // Fails only when the index cannot be built (memory).
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  std::size_t len(const rt::CancelToken& token) override;

  // The exact score of a result: 1 - prefix cosine distance, as described above.
  static float exact_score(std::span<const float> a, std::span<const float> b);

 private:
  struct Entry {
    core::Document document;  // id set
    core::Vector embedding;
  };
  struct Generation;

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  core::KeyedMap<std::string, std::size_t> id_counts_;
  std::shared_ptr<const Generation> generation_;  // null: no index
  std::size_t ef_search_ = kDefaultEfSearch;
  std::size_t ef_construction_ = kDefaultEfConstruction;
  bool index_stale_ = false;
  GeneratedIds generated_{"h"};
};

}  // namespace corvane::vectorstores
