/*
 * Stores chat sessions in SQLite, with messages as JSON text in one table and the pinned system
 * message in another. Opening a history runs the schema and wraps the database in a shared
 * connection; after that each operation hands a lambda to SharedConnection::run, which supplies
 * the Database to work on. The lambdas prepare, bind and step their statements and prefix an SQL
 * error with the name of the step that failed. Messages are encoded before the work is handed over
 * and decoded inside it, while the row is still current.
 */
#include "memory/sqlite/sqlite_history.hpp"

#include <fmt/core.h>

#include "core/message_json.hpp"
#include "core/trace.hpp"
#include "memory/history_common.hpp"

namespace corvane::memory {
namespace {

using cache::sqlite::Database;
using cache::sqlite::SharedConnection;
using cache::sqlite::Statement;

constexpr std::string_view kTarget = "corvane_memory_sqlite";
// Handed to Database::open as the wait for a lock held by another connection: 5 seconds, after
// which a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs on every open, so the tables and the index use IF NOT EXISTS and existing data stays. The
// primary key on (session_id, seq) refuses two messages with the same number in a session, and the
// one on system_pins is what the upsert in set_system relies on. WAL lets readers in other
// connections go on while one writes. With synchronous NORMAL, a power loss may undo the latest
// commits but does not corrupt a WAL database.
constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    session_id TEXT NOT NULL,\n"
    "    seq INTEGER NOT NULL,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);\n"
    "CREATE TABLE IF NOT EXISTS system_pins (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL\n"
    ");\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n";

core::Error failed(std::string_view where, const core::Error& cause) {
  return core::Error::other(fmt::format("{}: {}", where, cause.text()));
}

// The view points into SQLite's own memory for the current row and is valid only until the
// statement is stepped, reset or destroyed. Callers parse or copy it before the next step.
std::string_view text_of(Statement& stmt, int column) {
  auto bytes = stmt.column_blob(column);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Prepares `sql`, binds the session id to ?1 when given, and steps it to its end.
core::Result<void> run_to_end(Database& db, std::string_view sql, const std::string* session) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::fail(std::move(stmt.error()));
  if (session)
    if (auto r = stmt->bind_text(1, *session); !r) return r;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::fail(std::move(row.error()));
    // A row that a statement does return is passed over; the loop ends at the first step that
    // reports no row.
    if (!*row) return {};
  }
}

// A session-keyed statement that returns no rows, as one unit of work; failures read "{where}: {}".
core::Result<void> keyed(const cache::sqlite::SharedConnectionPtr& conn, const char* sql, const std::string& session,
                         const char* where, const rt::CancelToken& token) {
  // `sql` and `where` are captured as bare pointers, so callers must pass string literals or other
  // text that outlives the work. The session id is copied.
  return SharedConnection::run(
      conn,
      [sql, session, where](Database& db) -> core::Result<void> {
        if (auto r = run_to_end(db, sql, &session); !r) return core::fail(failed(where, r.error()));
        return {};
      },
      token);
}

core::Result<cache::sqlite::SharedConnectionPtr> open_connection(std::string_view path) {
  auto db = Database::open(path, kBusyTimeoutMs);
  if (!db) return core::fail(failed("sqlite_chat open", db.error()));
  // Comes before the connection is shared, so no history value exists whose tables are missing.
  if (auto r = db->exec(kSchema); !r) return core::fail(failed("sqlite_chat schema", r.error()));
  return std::make_shared<SharedConnection>(std::move(*db));
}

}  // namespace

core::Result<SqliteChatHistory> SqliteChatHistory::open(std::string_view path, std::string session_id) {
  auto conn = open_connection(path);
  if (!conn) return core::fail(std::move(conn.error()));
  return SqliteChatHistory(std::move(session_id), std::move(*conn));
}

// SQLite gives each ":memory:" connection its own private database. Two calls therefore share
// nothing, while values derived through `session` see the same data, which is gone once the
// connection closes.
core::Result<SqliteChatHistory> SqliteChatHistory::in_memory(std::string session_id) {
  return open(":memory:", std::move(session_id));
}

// Numbers and stores the message in one INSERT, so no other writer can take the same number
// between the lookup and the write. The role is not looked at: a system message becomes an
// ordinary row here, and only set_system writes the pin.
core::Result<void> SqliteChatHistory::append(const core::Message& message, const rt::CancelToken& token) const {
  std::string json = core::message_to_json(message);
  const int64_t ts = wall_clock_ms();
  auto r = SharedConnection::run(
      conn_,
      [session = session_id_, json = std::move(json), ts](Database& db) -> core::Result<void> {
        // MAX is NULL for a session without rows and COALESCE turns that into 0; with rows 0, 1
        // and 2 the new message gets 3. Numbering starts at 0 again after a clear. `?1` appears
        // twice but is bound once.
        auto stmt = db.prepare(
            "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 "
            "FROM messages WHERE session_id=?1), 0), ?2, ?3)");
        if (!stmt) return core::fail(failed("sqlite_chat append", stmt.error()));
        if (auto b = stmt->bind_text(1, session); !b) return core::fail(failed("sqlite_chat append", b.error()));
        if (auto b = stmt->bind_text(2, json); !b) return core::fail(failed("sqlite_chat append", b.error()));
        if (auto b = stmt->bind_int64(3, ts); !b) return core::fail(failed("sqlite_chat append", b.error()));
        if (auto s = stmt->step(); !s) return core::fail(failed("sqlite_chat append", s.error()));
        return {};
      },
      token);
  if (r && core::trace::enabled(core::trace::Level::Debug, kTarget))
    core::trace::event(core::trace::Level::Debug, kTarget, "sqlite_chat append",
                       {{"session", std::string_view(session_id_)}});
  return r;
}

// Stores the whole list or nothing, in one transaction and with one shared time stamp. The list is
// encoded before the work starts, so the write lock is not held during encoding.
core::Result<void> SqliteChatHistory::append_all(const std::vector<core::Message>& messages,
                                                 const rt::CancelToken& token) const {
  // Avoids taking the write lock for nothing.
  if (messages.empty()) return {};
  auto jsons = messages_to_json(messages);
  const int64_t ts = wall_clock_ms();
  return SharedConnection::run(
      conn_,
      [session = session_id_, jsons = std::move(jsons), ts](Database& db) -> core::Result<void> {
        // IMMEDIATE takes the write lock at the start, so a second writer waits out the busy
        // time-out instead of failing at once when a deferred read would have to be upgraded.
        if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return core::fail(failed("sqlite_chat tx", r.error()));
        // Holds each step that can fail after BEGIN, including COMMIT, so that one place below can
        // roll back. A failed BEGIN returns earlier, as there is no transaction to undo.
        auto body = [&]() -> core::Result<void> {
          int64_t seq = 0;
          {
            // Gives the first free number: no rows make -1 + 1 = 0, and a highest seq of 4 makes
            // 5, so three messages get 5, 6 and 7. Counting on in memory is sound because the
            // write lock keeps other connections from inserting until the commit.
            auto stmt = db.prepare("SELECT COALESCE(MAX(seq), -1) + 1 FROM messages WHERE session_id = ?1");
            if (!stmt) return core::fail(failed("sqlite_chat seq", stmt.error()));
            if (auto b = stmt->bind_text(1, session); !b) return core::fail(failed("sqlite_chat seq", b.error()));
            auto row = stmt->step();
            if (!row) return core::fail(failed("sqlite_chat seq", row.error()));
            if (*row) seq = stmt->column_int64(0);
          }
          auto one = db.prepare("INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, ?2, ?3, ?4)");
          if (!one) return core::fail(failed("sqlite_chat append_all", one.error()));
          for (const auto& json : jsons) {
            // SQLite refuses to bind to a statement that has been stepped and not reset. On the
            // first round this changes nothing.
            one->reset();
            core::Result<void> b = one->bind_text(1, session);
            // Each bind runs only if the one before succeeded, so `b` ends up holding the first
            // error.
            if (b) b = one->bind_int64(2, seq);
            if (b) b = one->bind_text(3, json);
            if (b) b = one->bind_int64(4, ts);
            if (!b) return core::fail(failed("sqlite_chat append_all", b.error()));
            if (auto s = one->step(); !s) return core::fail(failed("sqlite_chat append_all", s.error()));
            ++seq;
          }
          if (auto r = db.exec("COMMIT"); !r) return core::fail(failed("sqlite_chat commit", r.error()));
          return {};
        };
        auto r = body();
        // The result of the rollback is dropped so that the caller gets the error that caused it.
        if (!r) (void)db.exec("ROLLBACK");
        return r;
      },
      token);
}

// No message means removing the pin, which also succeeds when there is none. Otherwise an upsert
// keeps one row per session: a first pin is inserted, a later one replaces both text and time
// stamp. `excluded` names the row that the INSERT tried to add.
core::Result<void> SqliteChatHistory::set_system(const std::optional<core::Message>& message,
                                                 const rt::CancelToken& token) const {
  if (!message) {
    return keyed(conn_, "DELETE FROM system_pins WHERE session_id = ?1", session_id_, "sqlite_chat clear system",
                 token);
  }
  std::string json = core::message_to_json(*message);
  const int64_t ts = wall_clock_ms();
  return SharedConnection::run(
      conn_,
      [session = session_id_, json = std::move(json), ts](Database& db) -> core::Result<void> {
        auto stmt = db.prepare(
            "INSERT INTO system_pins (session_id, message_json, ts_ms) VALUES (?1, ?2, ?3) ON CONFLICT(session_id) "
            "DO UPDATE SET message_json=excluded.message_json, ts_ms=excluded.ts_ms");
        if (!stmt) return core::fail(failed("sqlite_chat set_system", stmt.error()));
        core::Result<void> b = stmt->bind_text(1, session);
        if (b) b = stmt->bind_text(2, json);
        if (b) b = stmt->bind_int64(3, ts);
        if (!b) return core::fail(failed("sqlite_chat set_system", b.error()));
        if (auto s = stmt->step(); !s) return core::fail(failed("sqlite_chat set_system", s.error()));
        return {};
      },
      token);
}

// Returns the pin first, if there is one, then the messages by rising `seq`. A single row that
// does not parse fails the whole read, so the caller never gets a history with gaps. An unknown
// session gives an empty list.
core::Result<std::vector<core::Message>> SqliteChatHistory::messages(const rt::CancelToken& token) const {
  return SharedConnection::run(
      conn_,
      [session = session_id_](Database& db) -> core::Result<std::vector<core::Message>> {
        std::vector<core::Message> out;
        {
          // Only "no row" means no pin: a failing pin query fails the read rather than returning
          // the history without its system prompt.
          auto stmt = db.prepare("SELECT message_json FROM system_pins WHERE session_id = ?1");
          if (!stmt) return core::fail(failed("sqlite_chat pin", stmt.error()));
          if (auto b = stmt->bind_text(1, session); !b) return core::fail(failed("sqlite_chat pin", b.error()));
          auto row = stmt->step();
          if (!row) return core::fail(failed("sqlite_chat pin", row.error()));
          if (*row) {
            auto pin = core::message_from_json(text_of(*stmt, 0));
            if (!pin)
              return core::fail(core::Error::other(fmt::format("system pin parse: {}", pin.error().to_string())));
            out.push_back(std::move(*pin));
          }
        }
        auto stmt = db.prepare("SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC");
        if (!stmt) return core::fail(failed("sqlite_chat messages prep", stmt.error()));
        if (auto b = stmt->bind_text(1, session); !b)
          return core::fail(failed("sqlite_chat messages query", b.error()));
        while (true) {
          auto row = stmt->step();
          if (!row) return core::fail(failed("sqlite_chat row", row.error()));
          if (!*row) break;
          auto m = core::message_from_json(text_of(*stmt, 0));
          if (!m) return core::fail(core::Error::other(fmt::format("message parse: {}", m.error().to_string())));
          out.push_back(std::move(*m));
        }
        return out;
      },
      token);
}

// Leaves the pin in place; delete_session removes both.
core::Result<void> SqliteChatHistory::clear(const rt::CancelToken& token) const {
  return keyed(conn_, "DELETE FROM messages WHERE session_id = ?1", session_id_, "sqlite_chat clear", token);
}

core::Result<std::vector<std::string>> SqliteChatHistory::list_sessions(const rt::CancelToken& token) const {
  return SharedConnection::run(
      conn_,
      [](Database& db) -> core::Result<std::vector<std::string>> {
        // UNION drops duplicates, so a session with messages and a pin appears once, and one with
        // only a pin is listed too.
        auto stmt = db.prepare(
            "SELECT session_id FROM messages UNION SELECT session_id FROM system_pins ORDER BY session_id ASC");
        if (!stmt) return core::fail(failed("sqlite_chat list prep", stmt.error()));
        std::vector<std::string> out;
        bool first = true;
        while (true) {
          auto row = stmt->step();
          // The first step runs the query, so its failure carries the query's name; a failure on a
          // later step reads "row: ...".
          if (!row) return core::fail(failed(first ? "sqlite_chat list" : "row", row.error()));
          first = false;
          if (!*row) break;
          out.emplace_back(text_of(*stmt, 0));
        }
        return out;
      },
      token);
}

// Counts stored messages without the pin, so a session with a pin and 3 messages gives 3 while
// `messages` returns 4.
core::Result<uint64_t> SqliteChatHistory::message_count(const rt::CancelToken& token) const {
  return SharedConnection::run(
      conn_,
      [session = session_id_](Database& db) -> core::Result<uint64_t> {
        auto stmt = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1");
        if (!stmt) return core::fail(failed("sqlite_chat count", stmt.error()));
        if (auto b = stmt->bind_text(1, session); !b) return core::fail(failed("sqlite_chat count", b.error()));
        auto row = stmt->step();
        if (!row) return core::fail(failed("sqlite_chat count", row.error()));
        // COUNT(*) yields one row even for an unknown session, with the value 0, so this is only a
        // guard.
        if (!*row) return core::fail(core::Error::other("sqlite_chat count: no row"));
        return uint64_t(stmt->column_int64(0));
      },
      token);
}

// Removes the messages, then the pin, and each step has its own error text. A session that does
// not exist is no error, as a DELETE that matches nothing succeeds.
core::Result<void> SqliteChatHistory::delete_session(const rt::CancelToken& token) const {
  return SharedConnection::run(
      conn_,
      [session = session_id_](Database& db) -> core::Result<void> {
        if (auto r = run_to_end(db, "DELETE FROM messages WHERE session_id = ?1", &session); !r)
          return core::fail(failed("sqlite_chat delete msgs", r.error()));
        if (auto r = run_to_end(db, "DELETE FROM system_pins WHERE session_id = ?1", &session); !r)
          return core::fail(failed("sqlite_chat delete pin", r.error()));
        return {};
      },
      token);
}

}  // namespace corvane::memory
