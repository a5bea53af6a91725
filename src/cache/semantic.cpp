/*
 * Finds a stored response for a text by embedding it and comparing the vector with those of
 * earlier texts, and puts that search in front of a chat model. The model wrapper looks up first,
 * calls the inner model on a miss and then inserts the new response under the same prompt. Lookups
 * and inserts share one list of immutable entries behind a lock, and the slow work, embedding and
 * scoring, is done outside it.
 */
#include "cache/semantic.hpp"

#include <cmath>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/score_order.hpp"
#include "core/trace.hpp"

namespace corvane::cache {
namespace {

constexpr std::string_view kTarget = "corvane_cache::semantic";

// Entries scored per pool task: small stores are scored by the calling thread alone.
constexpr std::size_t kScoreGrain = 256;

float clamp_threshold(float t) {
  if (t < 0.0f) return 0.0f;
  if (t > 1.0f) return 1.0f;
  return t;  // NaN included
}

}  // namespace

// The entry's norm is summed over the common prefix, while qn comes from the caller. With q = (3,
// 4) and qn = 5, the entry (3, 4) scores 25 / (5 × 5) = 1, and the shorter entry (3) scores 9 / (5
// × 3) = 0.6. The zero tests keep the division from yielding NaN for an all-zero vector.
float semantic_score(std::span<const float> q, float qn, std::span<const float> e) {
  const std::size_t n = std::min(q.size(), e.size());
  if (qn == 0.0f || n == 0) return 0.0f;
  float dot = 0.0f;
  float ee = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    dot += e[k] * q[k];
    ee += e[k] * e[k];
  }
  if (ee == 0.0f) return 0.0f;
  return dot / (qn * std::sqrt(ee));
}

SemanticCache::SemanticCache(core::EmbeddingsPtr embeddings, float threshold, uint64_t max_entries)
    : embeddings_(std::move(embeddings)), max_entries_(max_entries), threshold_(clamp_threshold(threshold)) {}

core::Result<std::optional<core::ChatResponse>> SemanticCache::lookup(std::string_view text,
                                                                      const rt::CancelToken& token) const {
  std::vector<std::shared_ptr<const Entry>> snapshot;
  {
    std::shared_lock lock(mutex_);
    // Copying the handles keeps these entries alive even if an insert or a clear removes them from
    // the store while they are being scored.
    snapshot = entries_;
  }
  if (snapshot.empty()) return std::optional<core::ChatResponse>();
  auto query = embeddings_->embed_query(text, token);
  if (!query) return core::fail(std::move(query.error()));
  const std::span<const float> q(*query);
  float sum = 0.0f;
  for (float v : q) sum += v * v;
  const float qn = std::sqrt(sum);

  std::vector<float> scores(snapshot.size());
  // Each index is written by one task only, so the scores need no lock, and parallel_for returns
  // after all of them are filled.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, snapshot.size(), kScoreGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        scores[i] = semantic_score(q, qn, snapshot[i]->embedding);
                    });
  // The last of the best scores wins a tie (the newest entry); a NaN score never wins.
  std::size_t best = 0;
  // Starting from entry 0 is valid because an empty snapshot has already returned. Scores of 0.8,
  // 0.9 and 0.9 end with best = 2.
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (!core::score_ranks_before(scores[best], scores[i])) best = i;
  }
  const float sim = scores[best];
  // Written as a negated >= so that a NaN score or threshold counts as a miss; a plain < would let
  // it through as a hit.
  if (!(sim >= threshold_)) return std::optional<core::ChatResponse>();
  if (core::trace::enabled(core::trace::Level::Debug, kTarget))
    core::trace::event(core::trace::Level::Debug, kTarget, "semantic cache hit",
                       {{"sim", double(sim)}, {"threshold", double(threshold_)}});
  return std::optional<core::ChatResponse>(snapshot[best]->response);
}

core::Result<void> SemanticCache::insert(std::string_view text, core::ChatResponse response,
                                         const rt::CancelToken& token) {
  // Embedding comes before the capacity test, so an embedder failure is reported even when nothing
  // would be stored.
  auto vector = embeddings_->embed_query(text, token);
  if (!vector) return core::fail(std::move(vector.error()));
  if (max_entries_ == 0) return {};  // no room at all: nothing is kept
  auto entry = std::make_shared<const Entry>(Entry{std::move(*vector), std::move(response)});
  std::unique_lock lock(mutex_);
  // With room for three, inserting d into a, b, c leaves b, c, d. Equal texts are not merged: a
  // repeated insert adds a second entry.
  if (entries_.size() >= max_entries_) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
  return {};
}

void SemanticCache::clear() {
  // Declared outside the locked block, so the old entries are destroyed after the lock is released
  // and other callers do not wait for that.
  std::vector<std::shared_ptr<const Entry>> dropped;
  {
    std::unique_lock lock(mutex_);
    dropped.swap(entries_);
  }
}

std::size_t SemanticCache::len() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

core::Result<core::ChatResponse> SemanticCachedChatModel::invoke(std::vector<core::Message> messages,
                                                                 const core::ChatOptions& options,
                                                                 const rt::CancelToken& token) {
  const core::Message* last_user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == core::Role::User) {
      last_user = &*it;
      break;
    }
  }
  if (!last_user) return inner_->invoke(std::move(messages), options, token);
  // The text is taken out now because last_user points into messages, which is moved into the
  // inner model below, and the insert still needs the prompt.
  const std::string prompt = core::message_text(*last_user);
  auto found = cache_->lookup(prompt, token);
  if (!found) return core::fail(std::move(found.error()));
  if (*found) return std::move(**found);
  auto response = inner_->invoke(std::move(messages), options, token);
  if (!response) return response;
  // The store gets a copy, since the response itself goes back to the caller whether or not
  // storing it worked.
  if (auto stored = cache_->insert(prompt, *response, token); !stored) {
    if (core::trace::enabled(core::trace::Level::Warn, kTarget)) {
      const std::string text = stored.error().to_string();
      core::trace::event(core::trace::Level::Warn, kTarget, "semantic cache insert failed (non-fatal)",
                         {{"error", text}});
    }
  }
  return response;
}

core::Result<core::EventStreamPtr> SemanticCachedChatModel::stream(std::vector<core::Message> messages,
                                                                   const core::ChatOptions& options,
                                                                   const rt::CancelToken& token) {
  return inner_->stream(std::move(messages), options, token);
}

}  // namespace corvane::cache
