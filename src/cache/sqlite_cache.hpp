// The SQLite backends: SqliteCache (table llm_cache, values in the stored response form) and
// SqliteEmbeddingCache (table embedding_cache, values in the stored vector form). Both tables:
//   key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL (last write, Unix ms).
// Each operation is one statement, prepared afresh, run on the blocking pool under the
// connection's mutex. Nothing expires; rows leave through `remove` and `clear` only.
#pragma once

#include <memory>
#include <string_view>

#include "cache/backends.hpp"
#include "cache/sqlite_db.hpp"

namespace corvane::cache {

// Busy time-out of every cache connection: a statement waits this long for another connection's lock.
inline constexpr int kCacheBusyTimeoutMs = 5000;

// Opens a file-backed cache database: the open flags of sqlite_db.hpp, the busy time-out, then
// journal_mode=WAL and synchronous=NORMAL (their failures ignored), then `create_table`.
core::Result<sqlite::SharedConnectionPtr> open_cache_file(std::string_view path, const char* create_table);
// ":memory:" with the same flags and time-out, no pragma, then `create_table`.
core::Result<sqlite::SharedConnectionPtr> open_cache_memory(const char* create_table);

class SqliteCache final : public LlmCache {
 public:
  static constexpr const char* kCreateTable =
      "CREATE TABLE IF NOT EXISTS llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)";

  explicit SqliteCache(sqlite::SharedConnectionPtr conn) : conn_(std::move(conn)) {}
  static core::Result<std::shared_ptr<SqliteCache>> open(std::string_view path);
  static core::Result<std::shared_ptr<SqliteCache>> in_memory();

  core::Result<std::optional<core::ChatResponse>> get(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> put(std::string_view key, core::ChatResponse value, const rt::CancelToken& token) override;
  core::Result<void> remove(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> clear(const rt::CancelToken& token) override;

 private:
  sqlite::SharedConnectionPtr conn_;
};

class SqliteEmbeddingCache final : public EmbeddingCache {
 public:
  static constexpr const char* kCreateTable =
      "CREATE TABLE IF NOT EXISTS embedding_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT "
      "NULL)";

  explicit SqliteEmbeddingCache(sqlite::SharedConnectionPtr conn) : conn_(std::move(conn)) {}
  static core::Result<std::shared_ptr<SqliteEmbeddingCache>> open(std::string_view path);
  static core::Result<std::shared_ptr<SqliteEmbeddingCache>> in_memory();

  core::Result<std::optional<core::Vector>> get(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> put(std::string_view key, core::Vector value, const rt::CancelToken& token) override;
  core::Result<void> remove(std::string_view key, const rt::CancelToken& token) override;
  core::Result<void> clear(const rt::CancelToken& token) override;

 private:
  sqlite::SharedConnectionPtr conn_;
};

}  // namespace corvane::cache
