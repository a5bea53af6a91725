/*
 * Picks and orders candidates by their embeddings. MMR retrieval fetches candidates, embeds them
 * together with the query, and hands both to a greedy selection that trades relevance against
 * likeness to what is already chosen. The duplicate filter applies the same cosine measure against
 * a threshold, while the reorder looks at positions alone. Candidates and embeddings are matched
 * by index throughout, so every step that removes an entry must keep its parallel arrays aligned.
 */
#include <nlohmann/json.hpp>

#include "retrieval/similarity.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/score_order.hpp"
#include "retrieval/parallel.hpp"

namespace corvane::retrieval {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  // A zero norm would make the division below 0/0.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<core::Document> mmr_select(std::span<const float> query, const std::vector<core::Document>& candidates,
                                       const std::vector<core::Vector>& embeddings, std::size_t k, float lambda_mult) {
  float lambda = lambda_mult;
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;
  const std::size_t n = std::min(k, candidates.size());
  std::vector<core::Document> out;
  if (n == 0) return out;
  std::vector<std::size_t> remaining;
  // Candidates whose embedding differs in length from the query's are left out, so fewer than `k`
  // documents may come back.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (embeddings[i].size() == query.size()) remaining.push_back(i);
  // Indexed by candidate number, whereas `redundancy` and `scores` follow positions in
  // `remaining`. Parallel ranges write separate elements, so no lock is needed.
  std::vector<float> relevance(candidates.size(), 0.0f);
  parallel_ranges(remaining.size(), 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) relevance[remaining[j]] = cosine_similarity(query, embeddings[remaining[j]]);
  });
  // Each remaining candidate keeps its redundancy, the largest similarity to the selection so far
  // (minus infinity before the first comparison; a NaN never raises it). A pick compares every
  // remaining candidate with the new pick only: the same comparisons, in the same order, as taking
  // the maximum over the whole selection on every pass.
  std::vector<float> redundancy(remaining.size(), -std::numeric_limits<float>::infinity());
  std::vector<std::size_t> selected;
  std::vector<float> scores;
  while (selected.size() < n && !remaining.empty()) {
    scores.assign(remaining.size(), 0.0f);
    const bool first = selected.empty();
    parallel_ranges(remaining.size(), 64, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const std::size_t c = remaining[j];
        if (!first) {
          const float sim = cosine_similarity(embeddings[c], embeddings[selected.back()]);
          if (sim > redundancy[j]) redundancy[j] = sim;
        }
        // With lambda 0.5, a candidate of relevance 0.9 and redundancy 0.8 scores 0.45 - 0.40 =
        // 0.05 and loses to one of 0.6 and 0.1, which scores 0.30 - 0.05 = 0.25. The first pick
        // has nothing to be redundant with; using the initial minus infinity there would spoil the
        // score.
        scores[j] = lambda * relevance[c] - (1.0f - lambda) * (first ? 0.0f : redundancy[j]);
      }
    });
    std::size_t best = 0;
    for (std::size_t j = 1; j < remaining.size(); ++j)
      if (core::score_ranks_before(scores[j], scores[best])) best = j;  // never a NaN over a number
    // The pick is recorded before the erase shifts positions, and `redundancy` loses the same
    // position so that it still lines up with `remaining`.
    selected.push_back(remaining[best]);
    remaining.erase(remaining.begin() + std::ptrdiff_t(best));
    redundancy.erase(redundancy.begin() + std::ptrdiff_t(best));
  }
  out.reserve(selected.size());
  for (std::size_t s : selected) out.push_back(candidates[s]);
  return out;
}

// Each candidate is compared only with those already kept, so the earliest of a group of
// near-duplicates survives and a dropped one cannot cause others to be dropped. Embeddings of
// different lengths do not count as duplicates.
std::vector<core::Document> embedding_redundant_filter(const std::vector<core::Document>& candidates,
                                                       const std::vector<core::Vector>& embeddings, float threshold) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    std::atomic<bool> redundant{false};
    parallel_ranges(kept.size(), 256, [&](std::size_t lo, std::size_t hi) {
      // The flag only ends the scan early; a range that sees it late does extra comparisons
      // without changing the outcome.
      for (std::size_t x = lo; x < hi && !redundant.load(std::memory_order_relaxed); ++x) {
        const auto& e = embeddings[kept[x]];
        if (e.size() == embeddings[j].size() && cosine_similarity(embeddings[j], e) >= threshold)
          redundant.store(true, std::memory_order_relaxed);
      }
    });
    if (!redundant.load()) kept.push_back(j);
  }
  std::vector<core::Document> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(candidates[i]);
  return out;
}

// Puts the leading documents at both ends and the last ones in the middle: ranks 0 1 2 3 4 come
// out as 0 2 4 3 1.
std::vector<core::Document> long_context_reorder(std::vector<core::Document> docs) {
  const std::size_t n = docs.size();
  if (n <= 2) return docs;
  std::vector<core::Document> out(n);
  std::size_t front = 0, back = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      out[front++] = std::move(docs[i]);
    } else {
      out[--back] = std::move(docs[i]);
    }
  }
  return out;
}

core::Result<std::vector<core::Document>> MmrRetriever::retrieve(std::string_view query, std::size_t k,
                                                                 const rt::CancelToken& token) {
  if (k == 0) return std::vector<core::Document>{};
  auto candidates = base_->retrieve(query, std::max(fetch_k_, k), token);
  if (!candidates) return candidates;
  if (candidates->empty()) return std::vector<core::Document>{};
  std::vector<std::string> texts;
  texts.reserve(candidates->size() + 1);
  texts.emplace_back(query);
  for (const auto& d : *candidates) texts.push_back(d.content);
  auto vectors = embeddings_->embed_documents(texts, token);
  if (!vectors) return core::fail(std::move(vectors.error()));
  // Must precede the selection, which indexes the embeddings by candidate without a bounds check.
  if (vectors->size() != texts.size()) {
    return core::fail(core::Error::other(
        fmt::format("MMR retriever: embedder returned {} vectors for {} texts", vectors->size(), texts.size())));
  }
  // Taking the query's vector off the front shifts the rest, so that vector i belongs to candidate
  // i.
  const core::Vector q = std::move((*vectors)[0]);
  vectors->erase(vectors->begin());
  return mmr_select(q, *candidates, *vectors, k, lambda_mult_);
}

}  // namespace corvane::retrieval
