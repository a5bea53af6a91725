// The retrievers over stores and other retrievers: dense (VectorRetriever), two-stage
// (RerankingRetriever), race, hybrid and ensemble fusion; and the ensemble reranker.
// All are immutable after construction and serve concurrent calls.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"
#include "rerankers/reranker.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::retrieval {

using rerankers::RerankerPtr;
using Docs = std::vector<core::Document>;

class VectorRetriever : public Retriever {
 public:
  VectorRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, std::optional<MetadataFilter> filter = {});
  ~VectorRetriever() override;
  core::Result<Docs> retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) override;

 private:
  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  std::unique_ptr<MetadataFilter> filter_;
};

class RerankingRetriever : public Retriever {
 public:
  RerankingRetriever(RetrieverPtr base, RerankerPtr reranker, std::optional<std::size_t> over_fetch_k)
      : base_(std::move(base)), reranker_(std::move(reranker)), over_fetch_k_(over_fetch_k) {}
  // over_fetch_k when set, else max(4k, 20).
  std::size_t candidate_count(std::size_t k) const;
  // At most k distinct candidates, in the reranker's order (`Reranker::rerank_distinct`).
  core::Result<Docs> retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) override;

 private:
  RetrieverPtr base_;
  RerankerPtr reranker_;
  std::optional<std::size_t> over_fetch_k_;
};

// The first child to succeed wins (even with nothing); the others are cancelled, not awaited.
class RaceRetriever : public Retriever {
 public:
  // `children` must not be empty (callers check).
  explicit RaceRetriever(std::vector<RetrieverPtr> children) : children_(std::move(children)) {}
  std::size_t size() const { return children_.size(); }
  core::Result<Docs> retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) override;

 private:
  std::vector<RetrieverPtr> children_;
};

// Reciprocal-rank fusion of children asked at once; every child is awaited and the first failure
// by position fails the call.
class HybridRetriever : public Retriever {
 public:
  HybridRetriever(std::vector<RetrieverPtr> children, float rrf_k, std::optional<std::size_t> per_child_k)
      : children_(std::move(children)), rrf_k_(rrf_k), per_child_k_(per_child_k) {}
  std::size_t size() const { return children_.size(); }
  float rrf_k() const { return rrf_k_; }
  core::Result<Docs> retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) override;

 private:
  std::vector<RetrieverPtr> children_;
  float rrf_k_;
  std::optional<std::size_t> per_child_k_;
};

class EnsembleRetriever : public Retriever {
 public:
  // Weights 1.0, rrf_k 60, per_child_k unset.
  explicit EnsembleRetriever(std::vector<RetrieverPtr> children);
  static core::Result<std::shared_ptr<EnsembleRetriever>> with_weights(std::vector<RetrieverPtr> children,
                                                                       std::vector<float> weights);
  float rrf_k = 60.0f;
  std::optional<std::size_t> per_child_k;
  std::size_t size() const { return children_.size(); }
  core::Result<Docs> retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) override;

 private:
  std::vector<RetrieverPtr> children_;
  std::vector<float> weights_;
};

class EnsembleReranker : public rerankers::Reranker {
 public:
  explicit EnsembleReranker(std::vector<RerankerPtr> children);
  static core::Result<std::shared_ptr<EnsembleReranker>> with_weights(std::vector<RerankerPtr> children,
                                                                      std::vector<float> weights);
  float rrf_k = 60.0f;
  std::size_t size() const { return children_.size(); }
  core::Result<Docs> rerank(std::string_view query, Docs docs, std::size_t top_k,
                            const rt::CancelToken& token) override;

 private:
  std::vector<RerankerPtr> children_;
  std::vector<float> weights_;
};

}  // namespace corvane::retrieval
