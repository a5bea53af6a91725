/*
 * Merges ranked lists in one pass: a map sends each document's key to its slot in a table of
 * scores, the table is sorted, and the winners are moved out of the input lists, so the caller's
 * lists are spent afterwards.
 */
#include <nlohmann/json.hpp>

#include "retrieval/rrf.hpp"

#include <algorithm>
#include <string_view>

#include "core/keyed_hash.hpp"
#include "core/score_order.hpp"

namespace corvane::retrieval {

std::vector<core::Document> rrf_fuse(std::span<RankedList> lists, float rrf_k, std::size_t k) {
  struct Slot {
    float score;
    core::Document* doc;
  };
  core::KeyedMap<std::string_view, std::size_t> at;
  std::vector<Slot> table;
  for (RankedList& list : lists) {
    if (list.weight == 0.0f) continue;
    for (std::size_t r = 0; r < list.docs.size(); ++r) {
      core::Document& d = list.docs[r];
      // With weight 1 and rrf_k 60, a document first in one list and third in another scores 1/61
      // + 1/63, about 0.0323.
      const float contribution = list.weight / (rrf_k + (static_cast<float>(r) + 1.0f));
      // The key is a view into the input document, so documents may be moved out only once the map
      // is no longer consulted.
      const std::string_view key = d.id ? std::string_view(*d.id) : std::string_view(d.content);
      auto [it, fresh] = at.try_emplace(key, table.size());
      if (fresh) {
        table.push_back({contribution, &d});
      } else {
        table[it->second].score = contribution + table[it->second].score;
      }
    }
  }
  // Stable, so documents with tied scores stay in the order they were first met.
  std::stable_sort(table.begin(), table.end(),
                   [](const Slot& a, const Slot& b) { return core::score_ranks_before(a.score, b.score); });
  const std::size_t take = std::min(k, table.size());
  std::vector<core::Document> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    core::Document d = std::move(*table[i].doc);
    d.score = table[i].score;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace corvane::retrieval
