/*
 * These retrievers either search a vector store directly or combine other retrievers and
 * rerankers. The fusing ones run their children in parallel through run_all and hand the ranked
 * lists to fuse_children, which weights them and merges them by reciprocal rank; there one failing
 * child fails the call. The race instead takes the first child that succeeds and fails only when
 * none does. The reranking one is a plain sequence that fetches more candidates than wanted and
 * lets a reranker choose among them.
 */
#include "retrieval/retrievers.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/wait_error.hpp"
#include "retrieval/rrf.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"

namespace corvane::retrieval {

namespace {

// Runs `call(i, token)` for every child at once as runtime tasks and awaits them all, in child
// order. A task that ends without a result reads "task join: {}".
template <class Call>
std::vector<core::Result<Docs>> run_all(std::size_t n, Call call, const rt::CancelToken& token) {
  std::vector<rt::Task<core::Result<Docs>>> tasks;
  tasks.reserve(n);
  // All tasks are started before the first join, so the total wait is about that of the slowest
  // child. Every task gets its own copy of `call` and whatever it captured.
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(rt::spawn([call, i](const rt::CancelToken& t) { return call(i, t); }, token));
  std::vector<core::Result<Docs>> out;
  out.reserve(n);
  for (auto& task : tasks) {
    // Joining by index rather than by completion puts result i in slot i, which fuse_children
    // relies on to pair it with weight i.
    auto r = task.join();
    if (r) {
      // Exactly one entry is added per task on each path, so the output has n entries even when
      // tasks fail. Once the caller's token is cancelled, a missing result is reported as a
      // cancellation and not as a task failure.
      out.push_back(std::move(*r));
    } else if (r.error().kind == rt::JoinError::Kind::wait_cancelled || token.cancelled()) {
      out.push_back(core::fail(core::Error::cancelled()));
    } else {
      out.push_back(core::fail(core::Error::other(fmt::format("task join: {}", r.error().text))));
    }
  }
  return out;
}

// Empty `weights` means 1.0 for every list; otherwise there must be one weight per result. If
// several children failed, the error of the lowest index is returned, whichever failed first in
// time.
core::Result<Docs> fuse_children(std::vector<core::Result<Docs>> results, const std::vector<float>& weights,
                                 float rrf_k, std::size_t k) {
  std::vector<RankedList> lists;
  lists.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return core::fail(std::move(results[i].error()));
    lists.push_back({std::move(*results[i]), weights.empty() ? 1.0f : weights[i]});
  }
  return rrf_fuse(lists, rrf_k, k);
}

}  // namespace

VectorRetriever::VectorRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store,
                                 std::optional<MetadataFilter> filter)
    : embeddings_(std::move(embeddings)), store_(std::move(store)) {
  // Without a filter the pointer stays null, and retrieve passes it on like that to mean an
  // unfiltered search.
  if (filter) filter_ = std::make_unique<MetadataFilter>(std::move(*filter));
}

// Destroying the unique_ptr needs the complete MetadataFilter type, which is available here.
VectorRetriever::~VectorRetriever() = default;

core::Result<Docs> VectorRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  auto vector = embeddings_->embed_query(query, token);
  if (!vector) return core::fail(std::move(vector.error()));
  return store_->similarity_search(*vector, k, filter_.get(), token);
}

// A configured count is used as it stands, whatever k is. Otherwise it is four times k but at
// least 20, so that small requests still give the reranker a choice: k = 3 gives 20, k = 10 gives
// 40.
std::size_t RerankingRetriever::candidate_count(std::size_t k) const {
  if (over_fetch_k_) return *over_fetch_k_;
  return std::max<std::size_t>(saturating_mul(k, 4), 20);
}

core::Result<Docs> RerankingRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  auto candidates = base_->retrieve(query, candidate_count(k), token);
  if (!candidates) return core::fail(std::move(candidates.error()));
  // With nothing to rank, the reranker is not called at all.
  if (candidates->empty()) return Docs{};
  return reranker_->rerank_distinct(query, std::move(*candidates), k, token);
}

core::Result<Docs> RaceRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  // A single child runs on the calling thread without a task, and its error comes back unchanged
  // instead of inside the summary text below.
  if (children_.size() == 1) return children_[0]->retrieve(query, k, token);
  rt::TaskSet<core::Result<Docs>> set(token);
  for (const auto& child : children_) {
    set.spawn([child, q = std::string(query), k](const rt::CancelToken& t) { return child->retrieve(q, k, t); });
  }
  std::vector<std::string> failures;
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() == rt::Status::closed) break;
      // the caller gave up (or the wait was refused its thread); dropping the set cancels all
      return core::fail(core::cancelled_unless_refused(done.error(), "retrieval wait"));
    }
    if (done->result) {
      if (*done->result) {
        // The first success wins even when its list is empty. The remaining children are told to
        // stop before the answer is returned.
        set.cancel_all();
        return std::move(*done->result);
      }
      failures.push_back(done->result->error().to_string());
    } else {
      failures.push_back(fmt::format("task join: {}", done->result.error().text));
    }
  }
  std::string lines;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    // The final message already carries the dash for the first entry, so separators go only
    // between entries; the failures are listed in the order they came in.
    if (i) lines += "\n  - ";
    lines += failures[i];
  }
  return core::fail(core::Error::other(fmt::format("RaceRetriever: all {} inners failed:\n  - {}", children_.size(), lines)));
}

core::Result<Docs> HybridRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  // Asking each child for twice k lets a document ranked just below k in one list still rise
  // through its rank in another. For k = 5 each child is asked for 10, and the fusion cuts back to
  // 5.
  const std::size_t per_child = per_child_k_ ? *per_child_k_ : saturating_mul(k, 2);
  auto results = run_all(
      children_.size(),
      [children = children_, q = std::string(query), per_child](std::size_t i, const rt::CancelToken& t) {
        return children[i]->retrieve(q, per_child, t);
      },
      token);
  return fuse_children(std::move(results), {}, rrf_k_, k);
}

EnsembleRetriever::EnsembleRetriever(std::vector<RetrieverPtr> children)
    : children_(std::move(children)), weights_(children_.size(), 1.0f) {}

core::Result<std::shared_ptr<EnsembleRetriever>> EnsembleRetriever::with_weights(std::vector<RetrieverPtr> children,
                                                                                 std::vector<float> weights) {
  // Fusion reads one weight per child by index, so the lengths must agree before the object
  // exists. The constructor fills in weights of 1.0, which are then replaced.
  if (children.size() != weights.size()) {
    return core::fail(core::Error::invalid_input(fmt::format(
        "EnsembleRetriever: children ({}) and weights ({}) length mismatch", children.size(), weights.size())));
  }
  if (children.empty()) return core::fail(core::Error::invalid_input("EnsembleRetriever: need at least one child"));
  auto e = std::make_shared<EnsembleRetriever>(std::move(children));
  e->weights_ = std::move(weights);
  return e;
}

core::Result<Docs> EnsembleRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  // The floor of 1 also applies to a configured count, so children are never asked for zero
  // documents, even when k is 0.
  const std::size_t per_child = std::max<std::size_t>(per_child_k ? *per_child_k : saturating_mul(k, 2), 1);
  auto results = run_all(
      children_.size(),
      [children = children_, q = std::string(query), per_child](std::size_t i, const rt::CancelToken& t) {
        return children[i]->retrieve(q, per_child, t);
      },
      token);
  return fuse_children(std::move(results), weights_, rrf_k, k);
}

EnsembleReranker::EnsembleReranker(std::vector<RerankerPtr> children)
    : children_(std::move(children)), weights_(children_.size(), 1.0f) {}

core::Result<std::shared_ptr<EnsembleReranker>> EnsembleReranker::with_weights(std::vector<RerankerPtr> children,
                                                                               std::vector<float> weights) {
  if (children.size() != weights.size()) {
    return core::fail(core::Error::invalid_input(fmt::format(
        "EnsembleReranker: children ({}) and weights ({}) length mismatch", children.size(), weights.size())));
  }
  if (children.empty()) return core::fail(core::Error::invalid_input("EnsembleReranker: need at least one child"));
  auto e = std::make_shared<EnsembleReranker>(std::move(children));
  e->weights_ = std::move(weights);
  return e;
}

core::Result<Docs> EnsembleReranker::rerank(std::string_view query, Docs docs, std::size_t top_k,
                                            const rt::CancelToken& token) {
  if (top_k == 0 || docs.empty()) return Docs{};
  // The lambda is copied into each task; the shared pointer makes all those copies refer to one
  // unchanging candidate list.
  auto shared_docs = std::make_shared<const Docs>(std::move(docs));
  auto results = run_all(
      children_.size(),
      [children = children_, q = std::string(query), shared_docs](std::size_t i, const rt::CancelToken& t) {
        // A child that names a candidate twice must not give it two shares of the fusion.
        return children[i]->rerank_distinct(q, *shared_docs, shared_docs->size(), t);
      },
      token);
  return fuse_children(std::move(results), weights_, rrf_k, top_k);
}

}  // namespace corvane::retrieval
