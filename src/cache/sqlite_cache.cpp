#include "cache/sqlite_cache.hpp"

#include <chrono>

#include "cache/stored_forms.hpp"

namespace corvane::cache {
namespace {

using sqlite::Database;
using sqlite::SharedConnection;

// Whole milliseconds since the Unix epoch; 0 before it.
int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Only a view: the text behind it must stay alive and unchanged for as long as the bytes are used.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes over the database, so if the table cannot be created the handle is released on return and
// no half-prepared connection gets out.
core::Result<sqlite::SharedConnectionPtr> finish_open(Database db, const char* create_table) {
  if (auto r = db.exec(create_table); !r) return core::fail(std::move(r.error()));
  return std::make_shared<SharedConnection>(std::move(db));
}

// `sql` with the key bound to ?1, run to its end (statements that return no rows).
core::Result<void> run_keyed(const sqlite::SharedConnectionPtr& conn, const char* sql, std::string_view key,
                             const rt::CancelToken& token) {
  // The task owns a copy of the key and does not depend on the caller's view. The SQL is captured
  // as a bare pointer and must outlive the task, as the string literals passed in this code do.
  return SharedConnection::run(
      conn,
      [sql, key = std::string(key)](Database& db) -> core::Result<void> {
        auto stmt = db.prepare(sql);
        if (!stmt) return core::fail(std::move(stmt.error()));
        if (auto r = stmt->bind_text(1, key); !r) return r;
        // Whether a row came back is ignored. A DELETE that matches nothing is a success in
        // SQLite, so removing an absent key is not an error.
        if (auto r = stmt->step(); !r) return core::fail(std::move(r.error()));
        return {};
      },
      token);
}

// Has no parameter to bind; the DELETE statements given to it empty the table but leave it in
// place for later puts.
core::Result<void> run_clear(const sqlite::SharedConnectionPtr& conn, const char* sql, const rt::CancelToken& token) {
  return SharedConnection::run(
      conn,
      [sql](Database& db) -> core::Result<void> {
        auto stmt = db.prepare(sql);
        if (!stmt) return core::fail(std::move(stmt.error()));
        if (auto r = stmt->step(); !r) return core::fail(std::move(r.error()));
        return {};
      },
      token);
}

// SELECT of one blob, decoded by `decode` (bytes -> Result<T>) while the row is current.
template <class T, class Decode>
core::Result<std::optional<T>> run_get(const sqlite::SharedConnectionPtr& conn, const char* sql, std::string_view key,
                                       Decode decode, const rt::CancelToken& token) {
  return SharedConnection::run(
      conn,
      [sql, key = std::string(key), decode](Database& db) -> core::Result<std::optional<T>> {
        auto stmt = db.prepare(sql);
        if (!stmt) return core::fail(std::move(stmt.error()));
        if (auto r = stmt->bind_text(1, key); !r) return core::fail(std::move(r.error()));
        // One step is enough, as only the first row is used. The result has three outcomes: an
        // error, no row (a miss, returned as an empty optional) or a row to decode.
        auto row = stmt->step();
        if (!row) return core::fail(std::move(row.error()));
        if (!*row) return std::optional<T>();
        auto value = decode(stmt->column_blob(0));
        // A blob that cannot be decoded is reported as an error, not as a miss, and the row stays
        // in the table.
        if (!value) return core::fail(std::move(value.error()));
        return std::optional<T>(std::move(*value));
      },
      token);
}

// INSERT OR REPLACE of (key, blob, ts_ms); `encode` runs under the connection's mutex.
template <class Encode>
core::Result<void> run_put(const sqlite::SharedConnectionPtr& conn, const char* sql, std::string_view key,
                           Encode encode, const rt::CancelToken& token) {
  return SharedConnection::run(
      conn,
      [sql, key = std::string(key), encode = std::move(encode)](Database& db) mutable -> core::Result<void> {
        // The statement gets only a view of these bytes. Declared before stmt, the string is
        // destroyed after it and so outlives the binding.
        const std::string blob = encode();
        auto stmt = db.prepare(sql);
        if (!stmt) return core::fail(std::move(stmt.error()));
        if (auto r = stmt->bind_text(1, key); !r) return r;
        if (auto r = stmt->bind_blob(2, bytes_of(blob)); !r) return r;
        // The time is read when the task runs, not when put was called, and replacing a row gives
        // it a new time.
        if (auto r = stmt->bind_int64(3, now_ms()); !r) return r;
        if (auto r = stmt->step(); !r) return core::fail(std::move(r.error()));
        return {};
      },
      token);
}

}  // namespace

// The path is opened with the busy timeout, then the journal settings are applied before the table
// is created, so that the first write already uses them where they took effect.
core::Result<sqlite::SharedConnectionPtr> open_cache_file(std::string_view path, const char* create_table) {
  auto db = Database::open(path, kCacheBusyTimeoutMs);
  if (!db) return core::fail(std::move(db.error()));
  // Write-ahead logging lets readers of other processes run beside one writer; a database that
  // cannot switch (a read-only medium, say) still works without it.
  (void)db->exec("PRAGMA journal_mode=WAL");
  (void)db->exec("PRAGMA synchronous=NORMAL");
  return finish_open(std::move(*db), create_table);
}

// Skips the journal settings, since an in-memory database has no file to keep a write-ahead log
// for. Its contents vanish when the connection closes, and each call makes a separate, empty
// database.
core::Result<sqlite::SharedConnectionPtr> open_cache_memory(const char* create_table) {
  auto db = Database::open(":memory:", kCacheBusyTimeoutMs);
  if (!db) return core::fail(std::move(db.error()));
  return finish_open(std::move(*db), create_table);
}

// ------------------------------------------------------------------------------- SqliteCache

core::Result<std::shared_ptr<SqliteCache>> SqliteCache::open(std::string_view path) {
  auto conn = open_cache_file(path, kCreateTable);
  if (!conn) return core::fail(std::move(conn.error()));
  return std::make_shared<SqliteCache>(std::move(*conn));
}

core::Result<std::shared_ptr<SqliteCache>> SqliteCache::in_memory() {
  auto conn = open_cache_memory(kCreateTable);
  if (!conn) return core::fail(std::move(conn.error()));
  return std::make_shared<SqliteCache>(std::move(*conn));
}

core::Result<std::optional<core::ChatResponse>> SqliteCache::get(std::string_view key, const rt::CancelToken& token) {
  return run_get<core::ChatResponse>(
      conn_, "SELECT value FROM llm_cache WHERE key = ?1", key,
      [](std::span<const uint8_t> bytes) -> core::Result<core::ChatResponse> {
        auto r = decode_cached_response(bytes);
        // The decoder's error is not a core::Error yet, so it is wrapped here to fit what run_get
        // passes on.
        if (!r) return core::fail(core::Error::other(std::move(r.error())));
        return std::move(*r);
      },
      token);
}

// The value is moved into the encoder and serialized only inside the task, so the calling thread
// does not copy the response here.
core::Result<void> SqliteCache::put(std::string_view key, core::ChatResponse value, const rt::CancelToken& token) {
  return run_put(
      conn_, "INSERT OR REPLACE INTO llm_cache (key, value, ts_ms) VALUES (?1, ?2, ?3)", key,
      [value = std::move(value)] { return encode_cached_response(value); }, token);
}

core::Result<void> SqliteCache::remove(std::string_view key, const rt::CancelToken& token) {
  return run_keyed(conn_, "DELETE FROM llm_cache WHERE key = ?1", key, token);
}

core::Result<void> SqliteCache::clear(const rt::CancelToken& token) {
  return run_clear(conn_, "DELETE FROM llm_cache", token);
}

// ---------------------------------------------------------------------- SqliteEmbeddingCache

core::Result<std::shared_ptr<SqliteEmbeddingCache>> SqliteEmbeddingCache::open(std::string_view path) {
  auto conn = open_cache_file(path, kCreateTable);
  if (!conn) return core::fail(std::move(conn.error()));
  return std::make_shared<SqliteEmbeddingCache>(std::move(*conn));
}

// Goes through the same opening steps as the response cache but with this class's own
// kCreateTable, so the two in-memory caches never share a database.
core::Result<std::shared_ptr<SqliteEmbeddingCache>> SqliteEmbeddingCache::in_memory() {
  auto conn = open_cache_memory(kCreateTable);
  if (!conn) return core::fail(std::move(conn.error()));
  return std::make_shared<SqliteEmbeddingCache>(std::move(*conn));
}

// The decoder's result is returned unchanged, without the error wrapping that the response cache
// needs. An absent key gives an empty optional.
core::Result<std::optional<core::Vector>> SqliteEmbeddingCache::get(std::string_view key,
                                                                    const rt::CancelToken& token) {
  return run_get<core::Vector>(conn_, "SELECT value FROM embedding_cache WHERE key = ?1", key,
                               [](std::span<const uint8_t> bytes) { return decode_embedding_bytes(bytes); }, token);
}

// Unlike a chat response, the vector is turned into bytes before run_put is called; the encoder
// then merely hands back a copy of them. An existing row with the same key is replaced.
core::Result<void> SqliteEmbeddingCache::put(std::string_view key, core::Vector value, const rt::CancelToken& token) {
  // Encoded on the calling thread: the task carries the bytes.
  return run_put(conn_, "INSERT OR REPLACE INTO embedding_cache (key, value, ts_ms) VALUES (?1, ?2, ?3)", key,
                 [blob = encode_embedding_bytes(value)] { return blob; }, token);
}

core::Result<void> SqliteEmbeddingCache::remove(std::string_view key, const rt::CancelToken& token) {
  return run_keyed(conn_, "DELETE FROM embedding_cache WHERE key = ?1", key, token);
}

core::Result<void> SqliteEmbeddingCache::clear(const rt::CancelToken& token) {
  return run_clear(conn_, "DELETE FROM embedding_cache", token);
}

}  // namespace corvane::cache
