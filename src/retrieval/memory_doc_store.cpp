/*
 * Stores and looks up documents in a map keyed by id, with every method taking the same mutex, so
 * concurrent callers see a batch whole.
 */
#include "retrieval/memory_doc_store.hpp"

namespace corvane::retrieval {

core::Result<void> MemoryDocStore::put_many(std::vector<std::pair<std::string, core::Document>> entries,
                                            const rt::CancelToken&) {
  std::lock_guard lock(mutex_);
  // A repeated id replaces the earlier document, also within one batch.
  for (auto& [id, doc] : entries) map_.insert_or_assign(std::move(id), std::move(doc));
  return {};
}

core::Result<std::vector<std::optional<core::Document>>> MemoryDocStore::get_many(std::span<const std::string> ids,
                                                                                  const rt::CancelToken&) {
  std::vector<std::optional<core::Document>> out;
  out.reserve(ids.size());
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    auto it = map_.find(id);
    if (it == map_.end()) {
      // An unknown id yields an empty entry, so out[i] answers ids[i].
      out.emplace_back();
    } else {
      out.emplace_back(it->second);
    }
  }
  return out;
}

std::size_t MemoryDocStore::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace corvane::retrieval
