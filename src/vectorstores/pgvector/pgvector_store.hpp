// `PgVectorStore`: documents and their embeddings in one PostgreSQL table with a column of
// pgvector's `vector` type, searched by cosine distance (`<=>`); score = 1 - distance.
//
// The table (id TEXT PRIMARY KEY, content TEXT, metadata JSONB, embedding vector(dim)) is created
// by `connect`; the extension and any index on the embedding column are the database owner's.
// Every operation takes one connection from the store's pool and gives it back when it ends; no
// lock of its own. The table name is checked once (`name` or `schema.name`, each part a plain
// identifier or a double-quoted one) and then written into the statements as given; every value,
// filter keys included, travels as a bound parameter.
//
// `add` is all or nothing: every embedding's width is checked before anything is sent, and the rows
// are written in one transaction.
//
// Failures of the pool or the database are Other "pgvector: {}"; the store's own checks are
// InvalidInput. `len` is 0 when it cannot count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "retrieval/vector_store.hpp"
#include "vectorstores/pgvector/pg_pool.hpp"

namespace corvane::vectorstores {

// pgvector's text form of a vector: "[" components joined by "," "]", each the shortest decimal
// text that reads back as the same 32-bit float, without an exponent ("1", "0.0000001", "-0",
// "NaN", "inf", "-inf").
std::string vector_literal(std::span<const float> v);
void append_f32_plain(std::string& out, float v);

// True for `name` or `schema.name`, each part `[A-Za-z_][A-Za-z0-9_$]*` or a double-quoted
// identifier (inner quotes doubled, not empty).
bool valid_table_name(std::string_view name);

class PgVectorStore final : public retrieval::VectorStore {
 public:
  static constexpr std::string_view kTraceTarget = "corvane_stores_pgvector";

  PgVectorStore(std::string table, pg::PgPoolPtr pool, std::uint64_t dim)
      : table_(std::move(table)), pool_(std::move(pool)), dim_(dim) {}

  // Checks the table name (Other "pgvector: invalid table name: {}"), builds the pool (Other
  // "pg pool: {}"), opens one connection and creates the table when missing (Other "pgvector: {}"),
  // then leaves that connection idle in the pool.
  static core::Result<std::shared_ptr<PgVectorStore>> connect(std::string dsn, std::string table, std::uint64_t dim,
                                                              const rt::CancelToken& token = {});

  core::Result<std::vector<std::string>> add(std::vector<core::Document> documents,
                                             std::vector<core::Vector> embeddings,
                                             const rt::CancelToken& token) override;
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float> query_embedding, std::size_t k,
                                                              const retrieval::MetadataFilter* filter,
                                                              const rt::CancelToken& token) override;
  core::Result<void> delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) override;
  std::size_t len(const rt::CancelToken& token) override;

  const std::string& table() const { return table_; }
  std::uint64_t dim() const { return dim_; }
  const pg::PgPoolPtr& pool() const { return pool_; }

 private:
  const std::string table_;
  const pg::PgPoolPtr pool_;
  const std::uint64_t dim_;
};

}  // namespace corvane::vectorstores
