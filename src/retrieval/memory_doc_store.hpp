// The in-process parent-document store: a map from id to document behind one mutex, kept for the
// life of the store and never written to disk.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "core/keyed_hash.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::retrieval {

class MemoryDocStore final : public DocStore {
 public:
  MemoryDocStore() = default;

  // Neither operation fails; both hold the mutex for their whole work.
  core::Result<void> put_many(std::vector<std::pair<std::string, core::Document>> entries,
                              const rt::CancelToken& token) override;
  core::Result<std::vector<std::optional<core::Document>>> get_many(std::span<const std::string> ids,
                                                                    const rt::CancelToken& token) override;
  // The number of distinct ids stored.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  core::KeyedMap<std::string, core::Document> map_;
};

}  // namespace corvane::retrieval
