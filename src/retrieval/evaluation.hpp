// Batch retrieval and reranking over many inputs, retrieval evaluation (recall, reciprocal rank
// and nDCG at k against labelled relevant ids), and generation evaluation (a judge model's yes/no
// verdicts on faithfulness, answer relevance and correctness). All fan out on the runtime under a
// cap and report in input order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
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

struct GenerationCase {
  std::string query;
  std::string answer;
  std::vector<std::string> contexts;
  std::optional<std::string> reference_answer;  // an empty text counts as present
};

struct CaseEvalResult {
  std::string query;
  double faithfulness = 0.0;
  double answer_relevance = 0.0;
  std::optional<double> correctness;  // absent when not judged
};

struct GenerationEvalReport {
  std::vector<CaseEvalResult> per_case;  // case order
  std::size_t n_cases = 0;
  double faithfulness_macro = 0.0;
  double answer_relevance_macro = 0.0;
  std::optional<double> correctness_macro;  // mean over the judged cases; absent when none was
};

// A judge reply read as a verdict: trimmed; "0…" is 0.0, "1…" is 1.0, else 1.0 only when it begins
// with "yes" in any ASCII case; an empty reply is 0.0.
double parse_verdict(std::string_view reply);
// One judge call on one criterion prompt (temperature 0, max_tokens 8). A failed call grades 0.0:
// a judge that cannot answer has not found the criterion met.
double judge_criterion(const core::ChatModelPtr& judge, std::string prompt, const rt::CancelToken& token);
// The criterion prompts; the contexts are numbered "[1] …" from 1 and separated by a blank line.
std::string faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer);
std::string answer_relevance_prompt(std::string_view query, std::string_view answer);
std::string correctness_prompt(std::string_view query, std::string_view reference, std::string_view answer);

// Each case holds one permit across its two or three sequential judge calls; correctness is judged
// only for cases with a reference answer, unless `skip_correctness`. Judge failures grade 0.0 and
// never fail the call. An empty case list fails with "evaluate_generation: empty cases".
core::Result<GenerationEvalReport> evaluate_generation(core::ChatModelPtr judge, std::vector<GenerationCase> cases,
                                                       std::size_t max_concurrency, bool skip_correctness,
                                                       const rt::CancelToken& token = {});

}  // namespace corvane::retrieval
