// An in-process lexical index ranked by Okapi BM25 (k1 = 1.5, b = 0.75), over the word tokens of
// word_tokens.hpp. Documents are appended in batches and never removed.
//
// `add` tokenizes its batch in parallel without any lock and then merges it under the write lock;
// searches share the read lock. Both run on the calling thread and the data-parallel pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/keyed_hash.hpp"
#include "retrieval/retriever.hpp"

namespace corvane::retrieval {

class Bm25Index : public Retriever {
 public:
  // Documents without an id get "bm25_{n}", n the number of entries before them.
  core::Result<void> add(std::vector<core::Document> documents);
  // At most `k` documents with a positive score, best first; equal scores keep insertion order.
  core::Result<std::vector<core::Document>> search(std::string_view query, std::size_t k) const;
  std::size_t len() const;

  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  struct Posting {
    std::uint32_t entry;
    std::uint32_t tf;
  };
  // The length norms for the current average length; called with the read lock held.
  const std::vector<float>& current_norms() const;

  mutable std::shared_mutex lock_;
  std::vector<core::Document> docs_;
  std::vector<std::uint32_t> lengths_;
  // Per entry, for the current average length. Every add changes that average, so the norms are
  // brought up to date by the first search after an add instead of by the add itself: adding one
  // document at a time stays linear. Searches share the read lock; `norms_lock_` lets one of them
  // do the update.
  mutable std::vector<float> norms_;
  mutable std::atomic<bool> norms_current_{false};
  mutable std::mutex norms_lock_;
  // token -> the entries holding it, in entry order; the document frequency is its size.
  core::KeyedMap<std::string, std::vector<Posting>> postings_;
  std::uint64_t total_length_ = 0;
  float avgdl_ = 0.0f;
};

}  // namespace corvane::retrieval
