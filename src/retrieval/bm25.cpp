#include <nlohmann/json.hpp>

#include "retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/core.h>

#include "core/keyed_hash.hpp"
#include "retrieval/parallel.hpp"
#include "retrieval/word_tokens.hpp"

namespace corvane::retrieval {

namespace {

struct Prepared {
  std::vector<std::pair<std::string, std::uint32_t>> counts;  // distinct tokens, first-seen order
  std::uint32_t length = 0;
};

Prepared prepare(std::string_view content) {
  Prepared p;
  const std::vector<std::string> tokens = word_tokens(content);
  p.length = static_cast<std::uint32_t>(tokens.size());
  core::KeyedMap<std::string_view, std::size_t> at;  // views into `tokens`
  at.reserve(tokens.size());
  std::vector<std::pair<std::string_view, std::uint32_t>> counts;
  for (const auto& t : tokens) {
    auto [it, fresh] = at.try_emplace(t, counts.size());
    if (fresh) {
      counts.emplace_back(t, 1);
    } else {
      ++counts[it->second].second;
    }
  }
  p.counts.reserve(counts.size());
  for (auto& [t, c] : counts) p.counts.emplace_back(std::string(t), c);
  return p;
}

}  // namespace

core::Result<void> Bm25Index::add(std::vector<core::Document> documents) {
  if (documents.empty()) return {};
  std::vector<Prepared> prepared(documents.size());
  parallel_ranges(documents.size(), 64, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) prepared[i] = prepare(documents[i].content);
  });
  std::unique_lock guard(lock_);
  // Plain appends: reserving the exact new size on every call would move every entry each time.
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto entry = static_cast<std::uint32_t>(docs_.size());
    for (auto& [token, tf] : prepared[i].counts) postings_[std::move(token)].push_back({entry, tf});
    core::Document& d = documents[i];
    if (!d.id) d.id = fmt::format("bm25_{}", docs_.size());
    docs_.push_back(std::move(d));
    lengths_.push_back(prepared[i].length);
    total_length_ += prepared[i].length;
  }
  avgdl_ = static_cast<float>(total_length_) / static_cast<float>(docs_.size());
  norms_current_.store(false, std::memory_order_relaxed);  // the write lock orders it for searches
  return {};
}

const std::vector<float>& Bm25Index::current_norms() const {
  if (norms_current_.load(std::memory_order_acquire)) return norms_;
  std::lock_guard update(norms_lock_);
  if (!norms_current_.load(std::memory_order_relaxed)) {
    // k1 (1 - b + b len / max(avgdl, 1)), as (len 0.75 / avgdl + 0.25) 1.5.
    const float avgdl = std::max(avgdl_, 1.0f);
    norms_.resize(docs_.size());
    parallel_ranges(docs_.size(), 16384, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t e = lo; e < hi; ++e) norms_[e] = (static_cast<float>(lengths_[e]) * 0.75f / avgdl + 0.25f) * 1.5f;
    });
    norms_current_.store(true, std::memory_order_release);
  }
  return norms_;
}

std::size_t Bm25Index::len() const {
  std::shared_lock guard(lock_);
  return docs_.size();
}

core::Result<std::vector<core::Document>> Bm25Index::search(std::string_view query, std::size_t k) const {
  std::shared_lock guard(lock_);
  if (docs_.empty()) return std::vector<core::Document>{};
  const std::vector<std::string> tokens = word_tokens(query);
  const std::size_t n_entries = docs_.size();
  const float n = static_cast<float>(n_entries);
  // Scores accumulate per entry in query-token order, so each entry's sum is the same as a pass
  // over every entry; entries that no token reaches score 0 and are never returned. The entries
  // of one posting list are distinct, so its ranges are scored in parallel without sharing.
  std::vector<float> scores;
  const std::vector<float>* norms = nullptr;  // brought up to date only when a token is found
  for (const std::string& t : tokens) {
    auto it = postings_.find(t);
    if (it == postings_.end()) continue;
    if (scores.empty()) {
      scores.assign(n_entries, 0.0f);
      norms = &current_norms();
    }
    const std::vector<Posting>& list = it->second;
    const float df = static_cast<float>(list.size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    parallel_ranges(list.size(), 16384, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const Posting& p = list[j];
        const float tf = static_cast<float>(p.tf);
        float& s = scores[p.entry];
        s = s + tf * 2.5f * idf / ((*norms)[p.entry] + tf);
      }
    });
  }
  if (scores.empty() || k == 0) return std::vector<core::Document>{};
  // Best first; equal scores keep insertion order. Each range keeps its own best `k`, then the
  // candidates of all ranges are ordered once.
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    const float sa = scores[a], sb = scores[b];
    if (sa > sb) return true;
    if (sb > sa) return false;
    return a < b;
  };
  const std::size_t keep = std::min(k, n_entries);
  std::mutex merge_lock;
  std::vector<std::uint32_t> candidates;
  parallel_ranges(n_entries, 32768, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint32_t> local;
    for (std::size_t e = lo; e < hi; ++e) {
      const float s = scores[e];
      if (!(std::isfinite(s) && s > 0.0f)) continue;  // only these can be returned
      const auto entry = static_cast<std::uint32_t>(e);
      if (local.size() < keep) {
        local.push_back(entry);
        std::push_heap(local.begin(), local.end(), better);  // the worst kept on top
      } else if (better(entry, local.front())) {
        std::pop_heap(local.begin(), local.end(), better);
        local.back() = entry;
        std::push_heap(local.begin(), local.end(), better);
      }
    }
    std::lock_guard g(merge_lock);
    candidates.insert(candidates.end(), local.begin(), local.end());
  });
  std::sort(candidates.begin(), candidates.end(), better);
  if (candidates.size() > keep) candidates.resize(keep);
  std::vector<core::Document> out;
  out.reserve(candidates.size());
  for (std::uint32_t e : candidates) {
    core::Document d = docs_[e];
    d.score = scores[e];
    out.push_back(std::move(d));
  }
  return out;
}

core::Result<std::vector<core::Document>> Bm25Index::retrieve(std::string_view query, std::size_t k,
                                                              const rt::CancelToken&) {
  return search(query, k);
}

}  // namespace corvane::retrieval
