// The store interfaces of retrieval: `VectorStore` keeps documents with their embeddings and
// searches them by vector; `DocStore` keeps whole documents by id.
//
// Implementations are shared through std::shared_ptr and accept concurrent calls of any operation
// from any thread; each keeps its contents behind its own lock. Operations that may wait (a remote
// service) take a token and return early with Error::cancelled() when it ends. Nothing throws:
// every failure is a core::Error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::retrieval {

// A metadata filter: a JSON object whose every key must be present in a document's metadata with
// an equal value (a conjunction of equality tests). How values compare is each store's own.
using MetadataFilter = nlohmann::json;

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stores each document with the embedding at the same position and returns, in input order, the
  // id under which each one is kept. Lists of different lengths store nothing and fail.
  virtual core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                                     std::vector<core::Vector> embeddings,
                                                     const rt::CancelToken& token) = 0;
  // At most `k` stored documents, the most similar first, each a copy with its score set.
  // `filter` null: no filtering.
  virtual core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding,
                                                                      std::size_t k, const MetadataFilter* filter,
                                                                      const rt::CancelToken& token) = 0;
  // Removes the documents with these ids (`delete` in the interface's terms).
  virtual core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) = 0;
  // The number of stored documents; cannot fail.
  virtual std::size_t len(const rt::CancelToken& token) = 0;
  bool is_empty(const rt::CancelToken& token) { return len(token) == 0; }
};

class DocStore {
 public:
  virtual ~DocStore() = default;

  // Stores each document under the id of its pair (not the document's own id field); a later pair
  // replaces an earlier entry with the same id.
  virtual core::Result<void> put_many(std::vector<std::pair<std::string, core::Document>> entries,
                                      const rt::CancelToken& token) = 0;
  // One entry per requested id, in request order: a copy of the stored document, or nothing.
  virtual core::Result<std::vector<std::optional<core::Document>>> get_many(std::span<const std::string> ids,
                                                                            const rt::CancelToken& token) = 0;
};

using VectorStorePtr = std::shared_ptr<VectorStore>;
using DocStorePtr = std::shared_ptr<DocStore>;

}  // namespace corvane::retrieval
