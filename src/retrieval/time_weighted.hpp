// A vector retriever that adds a recency boost, (1 - decay_rate)^hours since each document's last
// use, to the store's similarity; every returned document is stamped with the time of use.
#pragma once

#include <functional>
#include <mutex>

#include "core/interfaces.hpp"
#include "core/keyed_hash.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::retrieval {

class TimeWeightedRetriever : public Retriever {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
  // The wall clock; 0 before the epoch.
  static std::int64_t wall_clock_ms();

  TimeWeightedRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, Clock clock = &wall_clock_ms);
  float decay_rate = 0.01f;          // within [0, 1]
  std::size_t over_fetch_factor = 4; // at least 1

  core::Result<std::vector<std::string>> add_documents(std::vector<core::Document> docs,
                                                       std::vector<core::Vector> embeddings,
                                                       const rt::CancelToken& token);
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;
  // (id, last access) pairs sorted by id.
  std::vector<std::pair<std::string, std::int64_t>> access_log() const;

 private:
  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  Clock clock_;
  mutable std::mutex log_lock_;
  core::KeyedMap<std::string, std::int64_t> log_;
};

}  // namespace corvane::retrieval
