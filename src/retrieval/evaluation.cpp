/*
 * Turns batches of inputs into results in input order, running one gated task per input. The two
 * batch functions pass a closure to fan_out, which keeps each failure in its own slot; the two
 * evaluators drive a task set themselves, because there a failed join ends the whole call.
 * Retrieval cases go through the retriever and score_query into macro averages. Generation cases
 * go through a prompt builder, judge_criterion and parse_verdict. Inputs move into shared constant
 * vectors before any task starts, so the tasks read them without locking.
 */
#include <nlohmann/json.hpp>

#include "retrieval/evaluation.hpp"

#include <cmath>
#include <memory>

#include <fmt/core.h>

#include "core/keyed_hash.hpp"
#include "core/wait_error.hpp"
#include "core/white_space.hpp"
#include "retrieval/fanout.hpp"

namespace corvane::retrieval {

// A failed query stays an error at its own position, so the result has one entry per query and
// callers check each one. A max_concurrency of 0 runs one call at a time.
std::vector<core::Result<DocList>> retrieve_concurrent(RetrieverPtr retriever, std::vector<std::string> queries,
                                                       std::size_t k, std::size_t max_concurrency,
                                                       const rt::CancelToken& token) {
  // Each task's closure holds this pointer, so the strings live as long as any task that reads
  // them.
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

// Relevance is yes or no, without grades. With k = 3, returned a, b, c and relevant b, d: recall
// is 1/2, the reciprocal rank is 1/2, and nDCG is 0.631 / (1 + 0.631), about 0.387.
QueryEvalResult score_query(std::string query, std::vector<std::string> returned_ids,
                            const std::vector<std::string>& relevant_ids, std::size_t k) {
  // Repeated labels collapse here, so they raise neither the recall denominator nor the ideal
  // gain.
  const core::KeyedSet<std::string> relevant(relevant_ids.begin(), relevant_ids.end());
  QueryEvalResult r;
  r.query = std::move(query);
  // Bounds every loop over the returned ids: k = 10 with 4 ids gives 4.
  const std::size_t c = std::min(k, returned_ids.size());
  // With nothing to find, recall counts as complete, which also avoids 0/0; nDCG reaches 1.0
  // through its zero ideal, while the reciprocal rank stays 0.0.
  if (relevant.empty()) {
    r.recall = 1.0;
  } else {
    // A set counts an id returned twice only once, so recall cannot pass 1.0. Its views point into
    // returned_ids, which therefore must not be moved until this block ends.
    core::KeyedSet<std::string_view> found;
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
  // The offset of 2 gives the first position a divisor of log2(2) = 1; an offset of 1 would divide
  // by log2(1) = 0.
  for (std::size_t i = 0; i < c; ++i)
    if (relevant.count(returned_ids[i])) dcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
  // The ideal ranking puts relevant ids first but has only k places: 5 relevant ids at k = 3 give
  // three terms, so a perfect top 3 still scores 1.0.
  for (std::size_t i = 0; i < std::min(k, relevant.size()); ++i) idcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
  // The ideal is zero when there are no relevant ids or k is 0.
  r.ndcg = idcg == 0.0 ? 1.0 : dcg / idcg;
  r.returned_ids = std::move(returned_ids);
  return r;
}

core::Result<RetrievalEvalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<EvalCase> dataset,
                                                     std::size_t k, std::size_t max_concurrency,
                                                     const rt::CancelToken& token) {
  // The averages at the end divide by the number of cases.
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
      // A document without an id keeps its place as an empty string; leaving it out would move
      // later documents up a rank.
      for (auto& d : *docs) ids.push_back(d.id ? std::move(*d.id) : std::string());
      return score_query(c.query, std::move(ids), c.relevant_ids, k);
    });
  }
  // Tasks finish in any order, so each result is filed under its input's index.
  std::vector<std::optional<QueryEvalResult>> slots(n);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      // The normal end, reached once all tasks have been joined; any other status gives up without
      // a partial report.
      if (done.error() == rt::Status::closed) break;
      return core::fail(core::cancelled_unless_refused(done.error(), "eval wait"));
    }
    // There are two layers of failure: here the task itself ended without a result, below the
    // retriever returned an error.
    if (!done->result) {
      return core::fail(core::Error::other(fmt::format("eval task join: {}", done->result.error().text)));
    }
    // One failed retrieval fails the evaluation, so a report's averages cover the complete
    // dataset.
    if (!*done->result) {
      return core::fail(core::Error::other(fmt::format("eval task: {}", done->result->error().to_string())));
    }
    slots[done->index] = std::move(**done->result);
  }
  RetrievalEvalReport report;
  report.k = k;
  report.n_queries = n;
  report.per_query.reserve(n);
  // Dereferencing is valid because the loop above is left only after every slot has been filled.
  for (auto& s : slots) report.per_query.push_back(std::move(*s));
  // Summing in dataset order, not completion order, keeps the floating-point rounding independent
  // of task timing.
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

namespace {

constexpr std::string_view kJudgeSystem =
    "You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is not. "
    "No explanation. No punctuation.";

}  // namespace

// Only the start of the reply counts: "1." and "Yes, it does" give 1.0, while "true" gives 0.0.
double parse_verdict(std::string_view reply) {
  const std::string_view text = core::trim_white_space(reply);
  if (text.empty()) return 0.0;
  if (text.front() == '0') return 0.0;
  if (text.front() == '1') return 1.0;
  // Guards the three index reads below; "ye" is too short and gives 0.0.
  if (text.size() < 3) return 0.0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(text[0]) == 'y' && lower(text[1]) == 'e' && lower(text[2]) == 's' ? 1.0 : 0.0;
}

double judge_criterion(const core::ChatModelPtr& judge, std::string prompt, const rt::CancelToken& token) {
  std::vector<core::Message> messages{core::Message::system(std::string(kJudgeSystem)),
                                      core::Message::user(std::move(prompt))};
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = 8;
  auto response = judge->invoke(std::move(messages), options, token);
  // The caller gets a plain number, so it cannot tell a failed call from a negative verdict.
  if (!response) return 0.0;
  return parse_verdict(core::message_text(response->message));
}

// An empty context list leaves the CONTEXTS section blank, and the judge is still asked.
std::string faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer) {
  std::string block;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) block += "\n\n";
    block += fmt::format("[{}] {}", i + 1, contexts[i]);
  }
  return fmt::format(
      "CONTEXTS:\n{}\n\nANSWER:\n{}\n\nCriterion: every factual claim in the ANSWER is supported by the CONTEXTS. "
      "Reply 1 if supported, 0 if any claim is unsupported or contradicted.",
      block, answer);
}

std::string answer_relevance_prompt(std::string_view query, std::string_view answer) {
  return fmt::format(
      "QUERY:\n{}\n\nANSWER:\n{}\n\nCriterion: the ANSWER directly addresses the QUERY (not off-topic, not "
      "evasive). Reply 1 if it does, 0 otherwise.",
      query, answer);
}

std::string correctness_prompt(std::string_view query, std::string_view reference, std::string_view answer) {
  return fmt::format(
      "QUERY:\n{}\n\nREFERENCE ANSWER:\n{}\n\nCANDIDATE ANSWER:\n{}\n\nCriterion: the CANDIDATE conveys the "
      "same essential information as the REFERENCE (paraphrase + extra detail OK; missing or wrong information NOT "
      "ok). Reply 1 if equivalent, 0 otherwise.",
      query, reference, answer);
}

core::Result<GenerationEvalReport> evaluate_generation(core::ChatModelPtr judge, std::vector<GenerationCase> cases,
                                                       std::size_t max_concurrency, bool skip_correctness,
                                                       const rt::CancelToken& token) {
  if (cases.empty()) return core::fail(core::Error::other("evaluate_generation: empty cases"));
  const std::size_t n = cases.size();
  auto shared = std::make_shared<const std::vector<GenerationCase>>(std::move(cases));
  const rt::Semaphore gate = fan_out_gate(max_concurrency, n);
  rt::TaskSet<CaseEvalResult> set(token);
  for (std::size_t i = 0; i < n; ++i) {
    // The permit is held from the first judge call of the case to its last.
    set.spawn_gated(gate, [judge, shared, i, skip_correctness](const rt::CancelToken& t) {
      const GenerationCase& c = (*shared)[i];
      CaseEvalResult r;
      r.query = c.query;
      r.faithfulness = judge_criterion(judge, faithfulness_prompt(c.contexts, c.answer), t);
      r.answer_relevance = judge_criterion(judge, answer_relevance_prompt(c.query, c.answer), t);
      // An unjudged case leaves correctness empty instead of 0.0, which keeps it out of the mean.
      if (c.reference_answer && !skip_correctness)
        r.correctness = judge_criterion(judge, correctness_prompt(c.query, *c.reference_answer, c.answer), t);
      return r;
    });
  }
  std::vector<std::optional<CaseEvalResult>> slots(n);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() == rt::Status::closed) break;
      return core::fail(core::cancelled_unless_refused(done.error(), "eval wait"));
    }
    // Only a task that ended without a result gets here; failed judge calls have already become
    // 0.0, so there is no inner error to unwrap as in evaluate_retrieval.
    if (!done->result) {
      return core::fail(core::Error::other(fmt::format("eval task join: {}", done->result.error().text)));
    }
    slots[done->index] = std::move(*done->result);
  }
  GenerationEvalReport report;
  report.n_cases = n;
  report.per_case.reserve(n);
  for (auto& s : slots) report.per_case.push_back(std::move(*s));
  // Correctness has its own sum and count: verdicts 1.0, 0.0 and one unjudged case average to 1/2,
  // not 1/3.
  double correctness_sum = 0.0;
  std::size_t judged = 0;
  for (const auto& r : report.per_case) {
    report.faithfulness_macro += r.faithfulness;
    report.answer_relevance_macro += r.answer_relevance;
    if (r.correctness) {
      correctness_sum += *r.correctness;
      ++judged;
    }
  }
  report.faithfulness_macro /= double(n);
  report.answer_relevance_macro /= double(n);
  if (judged > 0) report.correctness_macro = correctness_sum / double(judged);
  return report;
}

}  // namespace corvane::retrieval
