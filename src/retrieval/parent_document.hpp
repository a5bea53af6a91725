// Retrievers that search small texts and answer with the large documents they belong to.
//
// A child text points to its parent through the metadata member "__parent_id" (a JSON string);
// the parent is kept in a DocStore under that same id. ParentDocumentRetriever makes its children
// by cutting each parent with a ChildSplitter; MultiVectorRetriever takes them from the caller
// (perspectives: a summary, likely questions, key passages).
//
// Retrieval, the same for both: k = 0 answers nothing at once; otherwise the query is embedded,
// max(k × child_k_factor, 16) children are searched, the distinct parent ids are collected best
// first until there are k, and the parents are fetched with one get_many, first-seen order, ids the
// parent store lacks left out (not refilled). Parents come back exactly as stored.
//
// Indexing stores the parents first: when embedding or adding the children fails later, the
// parents stay stored without children. Parents without an id get a random UUID v4, written into
// the parent; children reach the vector store without ids.
//
// Both are immutable after construction and serve concurrent calls; all state lives in the stores.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/vector_store.hpp"
#include "splitters/chunks.hpp"

namespace corvane::retrieval {

inline constexpr const char* kParentIdKey = "__parent_id";

// The retrieval both retrievers share, over children linked to parents.
class ParentLinkedRetriever : public Retriever {
 public:
  ~ParentLinkedRetriever() override;
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) final;
  std::size_t child_k_factor() const noexcept { return child_k_factor_; }

 protected:
  // child_k_factor 0 is taken as 1; `filter` (none: unfiltered) goes to every child search.
  ParentLinkedRetriever(VectorStorePtr vector_store, core::EmbeddingsPtr embeddings, DocStorePtr parent_store,
                        std::size_t child_k_factor, std::optional<MetadataFilter> filter);
  // Gives every parent without an id a new UUID v4 and stores all of them with one put_many; the
  // ids in input order.
  core::Result<std::vector<std::string>> store_parents(std::vector<core::Document>& parents,
                                                       const rt::CancelToken& token);

  VectorStorePtr vector_store_;
  core::EmbeddingsPtr embeddings_;
  DocStorePtr parent_store_;

 private:
  std::size_t child_k_factor_;
  std::unique_ptr<MetadataFilter> filter_;
};

class ParentDocumentRetriever final : public ParentLinkedRetriever {
 public:
  ParentDocumentRetriever(std::shared_ptr<const splitters::ChildSplitter> child_splitter, VectorStorePtr vector_store,
                          core::EmbeddingsPtr embeddings, DocStorePtr parent_store, std::size_t child_k_factor = 4,
                          std::optional<MetadataFilter> filter = {});

  // The parent ids in input order. The children of all parents are embedded with one
  // embed_documents call; a vector count other than the child count fails with
  // "embed_documents returned {} embeddings for {} children".
  core::Result<std::vector<std::string>> index_documents(std::vector<core::Document> parents,
                                                         const rt::CancelToken& token);

 private:
  std::shared_ptr<const splitters::ChildSplitter> child_splitter_;
};

// One parent and the texts it is to be found under.
struct MultiVectorItem {
  core::Document parent;
  std::vector<std::string> perspectives;
};

class MultiVectorRetriever final : public ParentLinkedRetriever {
 public:
  MultiVectorRetriever(VectorStorePtr vector_store, core::EmbeddingsPtr embeddings, DocStorePtr parent_store,
                       std::size_t child_k_factor = 4, std::size_t embed_chunk_size = 1024,
                       std::size_t embed_concurrency = 4, std::optional<MetadataFilter> filter = {});

  // The parent ids in item order. Blank perspectives (empty or only Unicode white space) are
  // skipped; kept ones are stored untrimmed, with metadata {"__parent_id": id} alone. The texts are
  // embedded with embed_documents_concurrent (embed_chunk_size texts per call, embed_concurrency
  // calls in flight).
  core::Result<std::vector<std::string>> index(std::vector<MultiVectorItem> items, const rt::CancelToken& token);

 private:
  std::size_t embed_chunk_size_;
  std::size_t embed_concurrency_;
};

}  // namespace corvane::retrieval
