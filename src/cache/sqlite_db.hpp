// A small SQLite layer shared by the stores that keep one connection per object (the caches, the
// chat histories):
//
//   Database   an open connection (RAII), opened read-write, created when missing, URI names
//              accepted and without SQLite's own connection mutex: the owner serialises all use.
//   Statement  a prepared statement (RAII), prepared afresh for each use; binds are 1-based.
//   SharedConnection
//              a Database behind a mutex, held through shared_ptr; `run` performs one unit of work
//              with the mutex held, never on a core worker of the runtime: called from a worker, it
//              goes to the blocking pool and the worker waits compensated; called from any other
//              thread (a Python thread in the bridge, a blocking-pool thread), that thread may block
//              and runs it itself, which spares a thread hop per statement. The mutex stays usable
//              after a unit of work that threw.
//
// Every failure is core::Error::other carrying SQLite's message ("no such table: llm_cache").
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/wait_error.hpp"
#include "rt/cancel.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::cache::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  core::Result<void> bind_text(int index, std::string_view text);
  core::Result<void> bind_blob(int index, std::span<const uint8_t> bytes);
  core::Result<void> bind_int64(int index, int64_t value);
  // true: a row is ready; false: the statement has finished.
  core::Result<bool> step();
  // Column `index` of the current row as bytes (a NULL reads as empty); valid until the next step.
  std::span<const uint8_t> column_blob(int index);
  // Makes the statement ready to run again, keeping its bindings (each is bound anew anyway).
  void reset();
  // Column `index` of the current row as a 64-bit integer (SQLite's conversion rules).
  int64_t column_int64(int index);

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // ":memory:" gives a private in-memory database. A path holding a NUL byte is refused here.
  static core::Result<Database> open(std::string_view path, int busy_timeout_ms);

  Database(Database&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), busy_timeout_ms_(o.busy_timeout_ms_) {}
  Database& operator=(Database&& o) noexcept;
  ~Database();

  // Runs one or more statements that return no rows.
  core::Result<void> exec(const char* sql);
  // The first statement of `sql`.
  core::Result<Statement> prepare(std::string_view sql);
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;

  // A new connection to the same database, as open() made this one.
  core::Result<Database> reopen() const { return open(path_, busy_timeout_ms_); }
  // True for a database that lives in this connection only (":memory:", or "" for a temporary one).
  bool private_to_connection() const;
  // Forgets the connection without closing it (a fork child must not close the parent's).
  void leak() noexcept { db_ = nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  int busy_timeout_ms_ = 0;
};

class SharedConnection {
 public:
  explicit SharedConnection(Database db);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // `work(Database&)` returns a core::Result; a unit of work that throws, or a blocking task that
  // cannot run, is Other "join: {}"; a token that ends first is the token's error.
  template <class F>
  static auto run(const std::shared_ptr<SharedConnection>& conn, F work, const rt::CancelToken& token)
      -> decltype(work(std::declval<Database&>())) {
    if (!rt::on_core_worker()) {
      if (token.cancelled()) return core::fail(core::wait_error(token.status(), "sqlite"));
      try {
        std::lock_guard lock(conn->mutex_);
        if (auto own = conn->own_connection(); !own) return core::fail(std::move(own.error()));
        return work(conn->db_);
      } catch (const std::exception& e) {
        return core::fail(core::Error::other(fmt::format("join: task panicked: {}", e.what())));
      }
    }
    using R = decltype(work(std::declval<Database&>()));
    auto task = rt::spawn_blocking([conn, work = std::move(work)]() mutable -> R {
      std::lock_guard lock(conn->mutex_);
      if (auto own = conn->own_connection(); !own) return core::fail(std::move(own.error()));
      return work(conn->db_);
    });
    auto joined = task.join(token);
    if (!joined) {
      if (joined.error().kind == rt::JoinError::Kind::wait_cancelled)
        return core::fail(core::wait_error(token.status(), "sqlite"));
      return core::fail(core::Error::other(fmt::format("join: {}", joined.error().text)));
    }
    return std::move(*joined);
  }

 private:
  // In a fork child, the first unit of work opens a connection of its own to a database file:
  // SQLite's locks belong to the process that took them, so sharing the parent's connection
  // could corrupt the file. A private database stays as the child's copy. With mutex_ held.
  core::Result<void> own_connection();

  std::mutex mutex_;  // also held around fork(), see sqlite_db.cpp
  Database db_;
  bool reopen_ = false;
  friend struct ConnectionRegistry;
  // The parent's threads may have held mutex_ at fork().
  rt::ForkHook fork_hook_{[this] {
    new (&mutex_) std::mutex;
    reopen_ = !db_.private_to_connection();
  }};
};

using SharedConnectionPtr = std::shared_ptr<SharedConnection>;

}  // namespace corvane::cache::sqlite
