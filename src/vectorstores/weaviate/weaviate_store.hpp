// `WeaviateVectorStore`: documents as objects of one Weaviate class (REST for writes and deletes,
// GraphQL for search and count, all under "/v1").
//
// A document id maps to the version-5 UUID of the id under the class's namespace (the version-5
// UUID of the class name in the OID namespace), so adding it again overwrites the same object; a
// document without id gets a random UUID. The class must be a GraphQL name: it goes into query
// texts. Path segments (class, id) are percent-encoded. No local state: any number of calls at once.
#pragma once

#include <chrono>
#include <memory>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/http.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::vectorstores {

// `[_A-Za-z][_0-9A-Za-z]*`.
bool is_graphql_name(std::string_view name);

// One GraphQL where clause for `key` equal to `value`, typed by the value's JSON kind.
std::string weaviate_where_clause(std::string_view key, const nlohmann::json& value);
// ", where: " and the clause (one entry) or the And of all clauses (none or several).
std::string weaviate_where_text(const nlohmann::json& filter);

class WeaviateVectorStore final : public retrieval::VectorStore {
 public:
  static constexpr std::string_view kTraceTarget = "corvane_stores_weaviate";

  // InvalidInput "invalid Weaviate class name: {}" unless the class is a GraphQL name.
  static core::Result<std::shared_ptr<WeaviateVectorStore>> create(std::string url, std::string class_name,
                                                                   std::optional<std::string> api_key,
                                                                   std::chrono::nanoseconds timeout);

  // base + "/v1" + path, with the bearer authorization when a key is set.
  net::Request request(net::Method method, std::string_view path) const;
  // POST /schema with the class (no vectorizer, one text property "__content"); 422 counts as done.
  core::Result<void> ensure_class(const rt::CancelToken& token);
  // The object id of a document id in this class.
  std::string object_id(std::string_view document_id) const;
  std::string get_query(std::span<const float> query, std::size_t k, const nlohmann::json* filter) const;

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  std::size_t len(const rt::CancelToken& token) override;

 private:
  WeaviateVectorStore(std::string base, std::string class_name, std::optional<std::string> api_key,
                      net::HttpClient client);

  const std::string base_;
  const std::string class_;
  const std::optional<std::string> api_key_;
  const net::HttpClient client_;
  std::array<std::uint8_t, 16> namespace_{};
};

}  // namespace corvane::vectorstores
