// Choosing among and rearranging candidates by their embeddings: cosine, maximal marginal
// relevance, near-duplicate filtering, and the long-context reorder.
#pragma once

#include <span>
#include <vector>

#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "retrieval/retriever.hpp"

namespace corvane::retrieval {

// Over the first min(len a, len b) positions, in 32-bit floats; 0 when either norm is 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Both require as many embeddings as candidates (callers check; it is their input).
std::vector<core::Document> mmr_select(std::span<const float> query, const std::vector<core::Document>& candidates,
                                       const std::vector<core::Vector>& embeddings, std::size_t k, float lambda_mult);
std::vector<core::Document> embedding_redundant_filter(const std::vector<core::Document>& candidates,
                                                       const std::vector<core::Vector>& embeddings, float threshold);
std::vector<core::Document> long_context_reorder(std::vector<core::Document> docs);

// Over-fetches max(fetch_k, k) candidates from the base, embeds the query and the candidates in
// one embed_documents call (the query first), and keeps `k` of them by mmr_select.
class MmrRetriever : public Retriever {
 public:
  MmrRetriever(RetrieverPtr base, core::EmbeddingsPtr embeddings, std::size_t fetch_k, float lambda_mult)
      : base_(std::move(base)), embeddings_(std::move(embeddings)), fetch_k_(fetch_k), lambda_mult_(lambda_mult) {}
  std::size_t fetch_k() const { return fetch_k_; }
  float lambda_mult() const { return lambda_mult_; }
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  RetrieverPtr base_;
  core::EmbeddingsPtr embeddings_;
  std::size_t fetch_k_;
  float lambda_mult_;
};

}  // namespace corvane::retrieval
