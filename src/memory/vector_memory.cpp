#include "memory/vector_memory.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/score_order.hpp"

namespace corvane::memory {

namespace {

// Sum of squares of v[0..n) with the lane order prefix_cosine uses, so a stored value is identical
// to the one computed in a scoring pass.
float sum_squares(std::span<const float> v, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] += v[i + l] * v[i + l];
  float s = 0;
  for (int l = 0; l < 8; ++l) s += lanes[l];
  for (; i < n; ++i) s += v[i] * v[i];
  return s;
}

float dot_product(std::span<const float> q, std::span<const float> v, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] += q[i + l] * v[i + l];
  float s = 0;
  for (int l = 0; l < 8; ++l) s += lanes[l];
  for (; i < n; ++i) s += q[i] * v[i];
  return s;
}

}  // namespace

float prefix_cosine(std::span<const float> q, std::span<const float> v) {
  const std::size_t n = std::min(q.size(), v.size());
  // Eight lanes of partial sums let the compiler vectorise; the order of additions differs from
  // a plain left-to-right sum only in rounding.
  float dot[8] = {}, qq[8] = {}, vv[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const float a = q[i + l], b = v[i + l];
      dot[l] += a * b;
      qq[l] += a * a;
      vv[l] += b * b;
    }
  }
  float d = 0, nq = 0, nv = 0;
  for (int l = 0; l < 8; ++l) {
    d += dot[l];
    nq += qq[l];
    nv += vv[l];
  }
  for (; i < n; ++i) {
    d += q[i] * v[i];
    nq += q[i] * q[i];
    nv += v[i] * v[i];
  }
  if (nq == 0.0f || nv == 0.0f) return 0.0f;
  return d / (std::sqrt(nq) * std::sqrt(nv));
}

VectorStoreMemory::VectorStoreMemory(core::EmbeddingsPtr embeddings, uint64_t default_top_k)
    : state_(std::make_shared<State>()) {
  state_->embeddings = std::move(embeddings);
  state_->default_top_k = default_top_k < 1 ? 1 : default_top_k;
}

void VectorStoreMemory::append(core::Message message) {
  if (message.role == core::Role::System) {
    std::unique_lock lock(state_->system_lock);
    state_->system = std::move(message);
    return;
  }
  std::unique_lock lock(state_->pending_lock);
  state_->pending.push_back(std::move(message));
}

void VectorStoreMemory::set_system(std::optional<core::Message> message) {
  std::unique_lock lock(state_->system_lock);
  state_->system = std::move(message);
}

std::optional<core::Message> VectorStoreMemory::system() const {
  std::shared_lock lock(state_->system_lock);
  return state_->system;
}

void VectorStoreMemory::clear() {
  // Pending first, counting the clear there: a flush that took its batch before this point sees
  // the count changed when it comes to store the batch (or to put a failed one back), and drops
  // it; one that stored its batch before is emptied below.
  {
    std::unique_lock lock(state_->pending_lock);
    state_->pending.clear();
    state_->clears.fetch_add(1);
  }
  {
    std::unique_lock lock(state_->embedded_lock);
    state_->embedded.clear();
  }
  std::unique_lock lock(state_->system_lock);
  state_->system.reset();
}

std::size_t VectorStoreMemory::pending_len() const {
  std::shared_lock lock(state_->pending_lock);
  return state_->pending.size();
}

std::size_t VectorStoreMemory::embedded_len() const {
  std::shared_lock lock(state_->embedded_lock);
  return state_->embedded.size();
}

core::Result<std::size_t> VectorStoreMemory::flush(const rt::CancelToken& token) const {
  std::vector<core::Message> batch;
  uint64_t clears_at_take = 0;
  {
    std::unique_lock lock(state_->pending_lock);
    batch.swap(state_->pending);
    clears_at_take = state_->clears.load();
  }
  // True when a clear ran since the batch was taken: the batch is the clear's to discard.
  auto cleared_since = [&] { return state_->clears.load() != clears_at_take; };
  if (batch.empty()) return 0;
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& m : batch) texts.push_back(core::message_text(m));
  auto put_back = [&] {
    // A failed batch is not lost: it goes back in front of what was appended meanwhile.
    std::unique_lock lock(state_->pending_lock);
    if (cleared_since()) return;
    state_->pending.insert(state_->pending.begin(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
  };
  auto vectors = state_->embeddings->embed_documents(texts, token);
  if (!vectors) {
    put_back();
    return core::fail(std::move(vectors.error()));
  }
  if (vectors->size() != batch.size()) {
    const std::size_t got = vectors->size();
    put_back();
    return core::fail(core::Error::other(
        fmt::format("VectorStoreMemory: embedder returned {} vectors for {} messages", got, texts.size())));
  }
  std::unique_lock lock(state_->embedded_lock);
  if (cleared_since()) return state_->embedded.size();
  // Plain appends: reserving the exact new size on every flush would move (or copy) every stored
  // entry each time, and a flush per message is the common case.
  for (std::size_t i = 0; i < batch.size(); ++i)
  {
    const float norm2 = sum_squares((*vectors)[i], (*vectors)[i].size());
    state_->embedded.push_back(Entry{std::move(batch[i]), std::move((*vectors)[i]), norm2});
  }
  return state_->embedded.size();
}

core::Result<std::vector<std::pair<core::Message, float>>> VectorStoreMemory::retrieve_for(
    std::string_view query, uint64_t k, const rt::CancelToken& token) const {
  if (pending_len() != 0) {
    if (auto f = flush(token); !f) return core::fail(std::move(f.error()));
  }
  const uint64_t wanted = k == 0 ? state_->default_top_k : k;
  auto q = state_->embeddings->embed_query(query, token);
  if (!q) return core::fail(std::move(q.error()));
  std::shared_lock lock(state_->embedded_lock);
  const auto& entries = state_->embedded;
  std::vector<float> scores(entries.size());
  // A stored vector no longer than the query is compared in full: its sum of squares was kept
  // when it was stored, and the query's over that length is computed once per length.
  const float q_full = sum_squares(*q, q->size());
  auto score_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Entry& e = entries[i];
      const std::size_t n = e.vector.size();
      if (n == q->size()) {
        const float d = dot_product(*q, e.vector, n);
        scores[i] = (q_full == 0.0f || e.norm2 == 0.0f) ? 0.0f : d / (std::sqrt(q_full) * std::sqrt(e.norm2));
      } else {
        scores[i] = prefix_cosine(*q, e.vector);
      }
    }
  };
  if (entries.size() >= 1024) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& r) { score_range(r.begin(), r.end()); });
  } else {
    score_range(0, entries.size());
  }
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  const std::size_t take = std::min<std::size_t>(wanted, entries.size());
  auto better = [&](uint32_t a, uint32_t b) {
    if (core::score_ranks_before(scores[a], scores[b])) return true;
    if (core::score_ranks_before(scores[b], scores[a])) return false;
    return a < b;
  };
  // Ties broken by storing order make the partial sort stable; a NaN score ranks last.
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(take), order.end(), better);
  std::vector<std::pair<core::Message, float>> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.emplace_back(entries[order[i]].message, scores[order[i]]);
  return out;
}

core::Result<std::vector<core::Message>> VectorStoreMemory::build_context(std::string_view query,
                                                                          core::Message current, uint64_t k,
                                                                          const rt::CancelToken& token) const {
  auto hits = retrieve_for(query, k, token);
  if (!hits) return core::fail(std::move(hits.error()));
  std::vector<core::Message> out;
  out.reserve(hits->size() + 2);
  if (auto pin = system()) out.push_back(std::move(*pin));
  for (auto& [m, score] : *hits) out.push_back(std::move(m));
  out.push_back(std::move(current));
  return out;
}

}  // namespace corvane::memory
