#include <nlohmann/json.hpp>

#include "retrieval/evaluation.hpp"

#include <cmath>
#include <memory>
#include <unordered_set>

#include <fmt/core.h>

#include "retrieval/fanout.hpp"

namespace corvane::retrieval {

std::vector<core::Result<DocList>> retrieve_concurrent(RetrieverPtr retriever, std::vector<std::string> queries,
                                                       std::size_t k, std::size_t max_concurrency,
                                                       const rt::CancelToken& token) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(queries));
  return fan_out<DocList>(
      shared->size(), max_concurrency,
      [retriever, shared, k](std::size_t i, const rt::CancelToken& t) { return retriever->retrieve((*shared)[i], k, t); },
      "retrieve task join", "retrieve slot lost", token);
}

std::vector<core::Result<DocList>> rerank_concurrent(rerankers::RerankerPtr reranker,
                                                     std::vector<std::pair<std::string, DocList>> pairs,
                                                     std::size_t top_k, std::size_t max_concurrency,
                                                     const rt::CancelToken& token) {
  auto shared = std::make_shared<const std::vector<std::pair<std::string, DocList>>>(std::move(pairs));
  return fan_out<DocList>(
      shared->size(), max_concurrency,
      [reranker, shared, top_k](std::size_t i, const rt::CancelToken& t) {
        const auto& [query, docs] = (*shared)[i];
        return reranker->rerank(query, docs, top_k, t);
      },
      "rerank task join", "rerank slot lost", token);
}

QueryEvalResult score_query(std::string query, std::vector<std::string> returned_ids,
                            const std::vector<std::string>& relevant_ids, std::size_t k) {
  const std::unordered_set<std::string> relevant(relevant_ids.begin(), relevant_ids.end());
  QueryEvalResult r;
  r.query = std::move(query);
  const std::size_t c = std::min(k, returned_ids.size());
  if (relevant.empty()) {
    r.recall = 1.0;
  } else {
    std::unordered_set<std::string_view> found;
    for (std::size_t i = 0; i < c; ++i)
      if (relevant.count(returned_ids[i])) found.insert(returned_ids[i]);
    r.recall = static_cast<double>(found.size()) / static_cast<double>(relevant.size());
  }
  for (std::size_t i = 0; i < c; ++i) {
    if (relevant.count(returned_ids[i])) {
      r.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  double dcg = 0.0, idcg = 0.0;
  for (std::size_t i = 0; i < c; ++i)
    if (relevant.count(returned_ids[i])) dcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
  for (std::size_t i = 0; i < std::min(k, relevant.size()); ++i) idcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
  r.ndcg = idcg == 0.0 ? 1.0 : dcg / idcg;
  r.returned_ids = std::move(returned_ids);
  return r;
}

core::Result<RetrievalEvalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<EvalCase> dataset,
                                                     std::size_t k, std::size_t max_concurrency,
                                                     const rt::CancelToken& token) {
  if (dataset.empty()) return core::fail(core::Error::other("evaluate_retrieval: empty dataset"));
  const std::size_t n = dataset.size();
  auto cases = std::make_shared<const std::vector<EvalCase>>(std::move(dataset));
  const rt::Semaphore gate = fan_out_gate(max_concurrency, n);
  rt::TaskSet<core::Result<QueryEvalResult>> set(token);
  for (std::size_t i = 0; i < n; ++i) {
    set.spawn_gated(gate, [retriever, cases, i, k](const rt::CancelToken& t) -> core::Result<QueryEvalResult> {
      const EvalCase& c = (*cases)[i];
      auto docs = retriever->retrieve(c.query, k, t);
      if (!docs) return core::fail(std::move(docs.error()));
      std::vector<std::string> ids;
      ids.reserve(docs->size());
      for (auto& d : *docs) ids.push_back(d.id ? std::move(*d.id) : std::string());
      return score_query(c.query, std::move(ids), c.relevant_ids, k);
    });
  }
  std::vector<std::optional<QueryEvalResult>> slots(n);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() == rt::Status::closed) break;
      return core::fail(core::Error::cancelled());
    }
    if (!done->result) {
      return core::fail(core::Error::other(fmt::format("eval task join: {}", done->result.error().text)));
    }
    if (!*done->result) {
      return core::fail(core::Error::other(fmt::format("eval task: {}", done->result->error().to_string())));
    }
    slots[done->index] = std::move(**done->result);
  }
  RetrievalEvalReport report;
  report.k = k;
  report.n_queries = n;
  report.per_query.reserve(n);
  for (auto& s : slots) report.per_query.push_back(std::move(*s));
  for (const auto& r : report.per_query) {
    report.recall_macro += r.recall;
    report.mrr_macro += r.reciprocal_rank;
    report.ndcg_macro += r.ndcg;
  }
  report.recall_macro /= double(n);
  report.mrr_macro /= double(n);
  report.ndcg_macro /= double(n);
  return report;
}

}  // namespace corvane::retrieval
