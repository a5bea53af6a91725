// Batch retrieval and reranking over many inputs, and retrieval evaluation (recall, reciprocal
// rank and nDCG at k against labelled relevant ids). All fan out on the runtime under a cap.
#pragma once

#include "rerankers/reranker.hpp"
#include "retrieval/retriever.hpp"

namespace corvane::retrieval {

using DocList = std::vector<core::Document>;

std::vector<core::Result<DocList>> retrieve_concurrent(RetrieverPtr retriever, std::vector<std::string> queries,
                                                       std::size_t k, std::size_t max_concurrency,
                                                       const rt::CancelToken& token = {});
std::vector<core::Result<DocList>> rerank_concurrent(rerankers::RerankerPtr reranker,
                                                     std::vector<std::pair<std::string, DocList>> pairs,
                                                     std::size_t top_k, std::size_t max_concurrency,
                                                     const rt::CancelToken& token = {});

struct EvalCase {
  std::string query;
  std::vector<std::string> relevant_ids;
};

struct QueryEvalResult {
  std::string query;
  std::vector<std::string> returned_ids;
  double recall = 0.0;
  double reciprocal_rank = 0.0;
  double ndcg = 0.0;
};

struct RetrievalEvalReport {
  std::vector<QueryEvalResult> per_query;  // dataset order
  std::size_t k = 0;
  std::size_t n_queries = 0;
  double recall_macro = 0.0;
  double mrr_macro = 0.0;
  double ndcg_macro = 0.0;
};

// The three metrics of one query (`returned_ids` in rank order, not cut at k).
QueryEvalResult score_query(std::string query, std::vector<std::string> returned_ids,
                            const std::vector<std::string>& relevant_ids, std::size_t k);

core::Result<RetrievalEvalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<EvalCase> dataset,
                                                     std::size_t k, std::size_t max_concurrency,
                                                     const rt::CancelToken& token = {});

}  // namespace corvane::retrieval
