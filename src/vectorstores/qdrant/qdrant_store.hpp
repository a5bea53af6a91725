// `QdrantVectorStore`: documents as points of one collection of a Qdrant server (REST, JSON).
//
// A point's id is the document's id when that reads as a UUID (any of its four text forms), else a
// new random UUID; its payload is {"__content": content, ...metadata}. The collection name is one
// percent-encoded path segment. A named vector (`vector_name`) is written {name: [...]} in points
// and {"name": name, "vector": [...]} in searches. No local state: any number of calls at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::vectorstores {

class QdrantVectorStore final : public retrieval::VectorStore {
 public:
  static constexpr std::string_view kTraceTarget = "corvane_stores_qdrant";

  static core::Result<std::shared_ptr<QdrantVectorStore>> create(std::string url, std::string collection,
                                                                 std::optional<std::string> api_key,
                                                                 std::optional<std::string> vector_name,
                                                                 std::chrono::nanoseconds timeout);

  // A request to the base address (trailing "/" removed) + `path`, with "api-key" when set.
  net::Request request(net::Method method, std::string_view path) const;
  // "/collections/{collection}" with the name encoded.
  std::string collection_path() const;
  // PUT the collection with its vector size and distance; 409 (exists) counts as done.
  core::Result<void> ensure_collection(std::uint64_t dim, const std::string& distance, const rt::CancelToken& token);

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  std::size_t len(const rt::CancelToken& token) override;

  const std::optional<std::string>& vector_name() const { return vector_name_; }

 private:
  QdrantVectorStore(std::string base, std::string collection, std::optional<std::string> api_key,
                    std::optional<std::string> vector_name, net::HttpClient client)
      : base_(std::move(base)), collection_(std::move(collection)), api_key_(std::move(api_key)),
        vector_name_(std::move(vector_name)), client_(std::move(client)) {}

  const std::string base_;
  const std::string collection_;
  const std::optional<std::string> api_key_;
  const std::optional<std::string> vector_name_;
  const net::HttpClient client_;
};

}  // namespace corvane::vectorstores
