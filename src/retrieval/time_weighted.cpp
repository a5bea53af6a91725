/*
 * Re-ranks a store's similarity hits by how recently each document was used. Adding documents and
 * returning them both write the current time to a log keyed by id, and retrieval reads that log to
 * compute the boost, so each result set influences later ones. The lock covers the log alone and
 * is not held during embedding or store calls, so concurrent retrievals may interleave between
 * reading and stamping.
 */
#include <nlohmann/json.hpp>

#include "retrieval/time_weighted.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/score_order.hpp"

namespace corvane::retrieval {

std::int64_t TimeWeightedRetriever::wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::int64_t(ms);
}

TimeWeightedRetriever::TimeWeightedRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, Clock clock)
    : embeddings_(std::move(embeddings)), store_(std::move(store)), clock_(std::move(clock)) {}

core::Result<std::vector<std::string>> TimeWeightedRetriever::add_documents(std::vector<core::Document> docs,
                                                                            std::vector<core::Vector> embeddings,
                                                                            const rt::CancelToken& token) {
  // The store goes first because it decides the ids; if it fails, the log stays untouched.
  auto ids = store_->add(std::move(docs), std::move(embeddings), token);
  if (!ids) return ids;
  const std::int64_t now = clock_();
  std::lock_guard guard(log_lock_);
  for (const auto& id : *ids) log_[id] = now;
  return ids;
}

core::Result<std::vector<core::Document>> TimeWeightedRetriever::retrieve(std::string_view query, std::size_t k,
                                                                          const rt::CancelToken& token) {
  auto vector = embeddings_->embed_query(query, token);
  if (!vector) return core::fail(std::move(vector.error()));
  // Fetches more than `k` so that a recent but less similar document can still rise: k 5 with
  // factor 4 fetches 20. A factor of 0 counts as 1.
  const std::size_t fetch = std::max(saturating_mul(k, std::max<std::size_t>(over_fetch_factor, 1)), k);
  auto hits = store_->similarity_search(*vector, fetch, nullptr, token);
  if (!hits) return hits;
  if (hits->empty()) return std::vector<core::Document>{};
  const std::int64_t now = clock_();
  std::vector<std::pair<float, std::size_t>> ranked;
  ranked.reserve(hits->size());
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const core::Document& d = (*hits)[i];
    const std::string key = d.id ? *d.id : std::string();
    // A document without a log entry counts as used just now and gets the full boost of 1.
    std::int64_t last = now;
    {
      std::lock_guard guard(log_lock_);
      if (auto it = log_.find(key); it != log_.end()) last = it->second;
    }
    double hours = static_cast<double>(now - last) / 3'600'000.0;
    // A stamp later than `now`, as after a clock set back, would otherwise lift the boost above 1.
    if (hours < 0.0) hours = 0.0;
    // At decay 0.01, a document unused for 24 hours gets 0.99^24, about 0.79; with similarity 0.70
    // it totals about 1.49.
    const float recency = std::pow(1.0f - decay_rate, static_cast<float>(hours));
    const float combined = d.score.value_or(0.0f) + recency;
    ranked.emplace_back(combined, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return core::score_ranks_before(a.first, b.first); });
  if (ranked.size() > k) ranked.resize(k);
  std::vector<core::Document> out;
  out.reserve(ranked.size());
  {
    // Stamps only the documents that survived the cut, and does so before the loop below moves
    // them and their ids out of `hits`.
    std::lock_guard guard(log_lock_);
    for (const auto& [score, i] : ranked)
      if ((*hits)[i].id) log_[*(*hits)[i].id] = now;
  }
  for (const auto& [score, i] : ranked) {
    core::Document d = std::move((*hits)[i]);
    d.score = score;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> TimeWeightedRetriever::access_log() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  {
    // Copies under the lock and sorts after releasing it, to keep other calls waiting less.
    std::lock_guard guard(log_lock_);
    out.assign(log_.begin(), log_.end());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace corvane::retrieval
