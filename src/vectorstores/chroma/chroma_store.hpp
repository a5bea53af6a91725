// `ChromaVectorStore`: documents in one collection of a Chroma server (HTTP API v1, JSON).
//
// The collection is found or created (get_or_create) by the first operation that needs it and its
// id kept for the store's life; a failed lookup keeps nothing. The id sits behind a mutex held
// only to copy or replace it, never during a request, so first calls that race each ask the server
// (get_or_create makes that harmless) and the last answer stays. Scores are Chroma's distances
// (smaller is nearer). Tenant and database travel as encoded query values, the collection id as an
// encoded path segment.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::vectorstores {

class ChromaVectorStore final : public retrieval::VectorStore {
 public:
  static core::Result<std::shared_ptr<ChromaVectorStore>> create(std::string url, std::string collection,
                                                                 std::string tenant, std::string database,
                                                                 std::chrono::nanoseconds timeout);

  // The collection's id: the kept one, or the server's answer to get_or_create.
  core::Result<std::string> collection_id(const rt::CancelToken& token);
  std::string collection_url(std::string_view id) const;

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  std::size_t len(const rt::CancelToken& token) override;

 private:
  ChromaVectorStore(std::string base, std::string collection, std::string tenant, std::string database,
                    net::HttpClient client)
      : base_(std::move(base)), collection_(std::move(collection)), tenant_(std::move(tenant)),
        database_(std::move(database)), client_(std::move(client)) {}

  const std::string base_;
  const std::string collection_;
  const std::string tenant_;
  const std::string database_;
  const net::HttpClient client_;
  std::mutex mutex_;
  std::optional<std::string> cached_id_;
};

}  // namespace corvane::vectorstores
