/*
 * Stores chat histories in two PostgreSQL tables, one row per message and at most one pinned
 * system message per session. connect creates the pool and the tables, and every later method
 * borrows a connection through with_connection, which runs the work by way of the pool with the
 * caller's cancel token. Messages are kept as JSON text and ordered by seq, a number counted up
 * from 0 within each session. Steps that must succeed together share a transaction, and errors
 * carry a label naming the step that failed.
 */
#include "memory/postgres/pg_history.hpp"

#include <charconv>
#include <string_view>

#include <fmt/core.h>

#include "core/message_json.hpp"
#include "core/trace.hpp"
#include "memory/history_common.hpp"

namespace corvane::memory {
namespace {

using pg::PgConnection;

constexpr std::string_view kTarget = "corvane_memory_postgres";

// Each statement has IF NOT EXISTS, so connecting again to a prepared database changes nothing.
// The key (session_id, seq) keeps a position from being used twice within a session, and the key
// of corvane_system_pins limits a session to one pin, which the upsert in set_system relies on.
// Order comes from seq and not ts_ms, since messages of one batch share a timestamp.
constexpr const char* kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS corvane_messages (\n"
    "    session_id   TEXT   NOT NULL,\n"
    "    seq          BIGINT NOT NULL,\n"
    "    message_json TEXT   NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_corvane_messages_session\n"
    "    ON corvane_messages (session_id, seq);\n"
    "CREATE TABLE IF NOT EXISTS corvane_system_pins (\n"
    "    session_id   TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL\n"
    ");\n";

// Puts the step's label before the cause, as in "pg_chat commit: ...", so the text shows which
// statement failed.
core::Error failed(std::string_view where, const core::Error& cause) {
  return core::Error::other(fmt::format("{}: {}", where, cause.text()));
}

// Borrows a connection and labels a failure as one of the pool, apart from errors of the SQL that
// follows.
core::Result<PgConnection> take(const pg::PgPoolPtr& pool) {
  auto conn = pool->acquire();
  if (!conn) return core::fail(failed("pg_chat pool", conn.error()));
  return conn;
}

// A session id is sent as a NUL-terminated text: one holding a NUL would be cut short to another
// session's id, so it is refused.
core::Result<void> check_session(const std::string& session, std::string_view where) {
  if (session.find('\0') != std::string::npos)
    return core::fail(core::Error::other(fmt::format("{}: session id holds a NUL byte", where)));
  return {};
}

// Reads the single number of a one-row answer. No row, several rows or a NULL is an error, so a
// caller cannot mistake a missing value for 0.
core::Result<int64_t> read_i64(const pg::PgResult& r, std::string_view where) {
  if (r.rows() != 1 || r.columns() < 1 || r.is_null(0, 0))
    return core::fail(core::Error::other(fmt::format("{}: expected one value", where)));
  const auto text = r.text(0, 0);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12" passes, while "12a" stops early and is refused. An empty
  // text or a number beyond int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return core::fail(core::Error::other(fmt::format("{}: not an integer: {}", where, text)));
  return v;
}

// Runs work on a borrowed connection and returns its result. F must take a PgConnection& and
// return a core::Result; the lambda spells out that type so that a failed borrow and the work's
// own result come back alike. The pool pointer is copied into the job, which therefore holds its
// own.
template <class F>
auto with_connection(const pg::PgPoolPtr& pool, const rt::CancelToken& token, F work) {
  return pg::PgPool::run(
      [pool, work = std::move(work)]() mutable -> decltype(work(std::declval<PgConnection&>())) {
        auto conn = take(pool);
        if (!conn) return core::fail(std::move(conn.error()));
        return work(*conn);
      },
      token);
}

}  // namespace

core::Result<PostgresChatHistory> PostgresChatHistory::connect(std::string dsn, std::string session_id,
                                                               const rt::CancelToken& token) {
  auto pool = pg::PgPool::create(std::move(dsn));
  if (!pool) return core::fail(failed("pg_chat pool", pool.error()));
  // The tables are created before an object is handed out, so the other methods need not check for
  // them. Each of those methods that uses the session id checks it itself; connect stores it
  // unchecked.
  auto r = with_connection(*pool, token, [](PgConnection& c) -> core::Result<void> {
    if (auto s = c.exec_script(kSchema); !s) return core::fail(failed("pg_chat schema", s.error()));
    return {};
  });
  if (!r) return core::fail(std::move(r.error()));
  if (core::trace::enabled(core::trace::Level::Debug, kTarget))
    core::trace::event(core::trace::Level::Debug, kTarget, "pg_chat schema ready", {});
  return PostgresChatHistory(std::move(session_id), std::move(*pool));
}

core::Result<void> PostgresChatHistory::append(const core::Message& message, const rt::CancelToken& token) const {
  if (auto c = check_session(session_id_, "pg_chat append"); !c) return c;
  std::string json = core::message_to_json(message);
  const std::string ts = std::to_string(wall_clock_ms());
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<void> {
    // The position is computed inside the INSERT: a session without messages starts at 0 through
    // COALESCE, and one whose highest seq is 4 gets 5. If two writers arrive at the same number,
    // the primary key refuses the second and that append returns an error.
    auto r = c.exec(
        "INSERT INTO corvane_messages (session_id, seq, message_json, ts_ms) VALUES ($1, COALESCE((SELECT "
        "MAX(seq)+1 FROM corvane_messages WHERE session_id=$1), 0), $2, $3)",
        {session_id_, json, ts});
    if (!r) return core::fail(failed("pg_chat append", r.error()));
    return {};
  });
}

core::Result<void> PostgresChatHistory::append_all(const std::vector<core::Message>& messages,
                                                   const rt::CancelToken& token) const {
  // An empty batch succeeds without a connection or even a session check.
  if (messages.empty()) return {};
  if (auto c = check_session(session_id_, "pg_chat append_all"); !c) return c;
  auto jsons = messages_to_json(messages);
  // Taken once, so every message of the batch carries the same time.
  const std::string ts = std::to_string(wall_clock_ms());
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<void> {
    // The transaction makes the batch all or nothing: an error on any row leaves none of them
    // stored.
    if (auto r = c.exec_script("START TRANSACTION"); !r) return core::fail(failed("pg_chat tx", r.error()));
    // Leaving without COMMIT, the pool rolls the transaction back before the connection is reused.
    auto first = c.exec("SELECT COALESCE(MAX(seq), -1) + 1 FROM corvane_messages WHERE session_id = $1",
                        {session_id_});
    if (!first) return core::fail(failed("pg_chat seq", first.error()));
    if (first->rows() != 1) return core::fail(core::Error::other("pg_chat seq: expected one row"));
    auto seq = read_i64(*first, "pg_chat seq decode");
    if (!seq) return core::fail(std::move(seq.error()));
    // MAX is NULL for a session without messages, and -1 + 1 then gives 0. After a highest seq of
    // 4, a batch of three takes 5, 6 and 7, in the order of the vector.
    int64_t pos = *seq;
    // The numbers are turned into text in full before the rows are built from them, so the strings
    // no longer move while the parameters are made.
    std::vector<std::string> positions;
    positions.reserve(jsons.size());
    for (std::size_t i = 0; i < jsons.size(); ++i) positions.push_back(std::to_string(pos++));
    std::vector<std::vector<pg::Param>> rows;
    rows.reserve(jsons.size());
    for (std::size_t i = 0; i < jsons.size(); ++i) rows.push_back({session_id_, positions[i], jsons[i], ts});
    if (auto r = c.exec_many(
            "INSERT INTO corvane_messages (session_id, seq, message_json, ts_ms) VALUES ($1, $2, $3, $4)", rows);
        !r)
      return core::fail(failed("pg_chat append_all", r.error()));
    // Until this succeeds nothing of the batch is stored for good, so a failed commit is reported
    // as a failed append.
    if (auto r = c.exec_script("COMMIT"); !r) return core::fail(failed("pg_chat commit", r.error()));
    return {};
  });
}

core::Result<void> PostgresChatHistory::set_system(const std::optional<core::Message>& message,
                                                   const rt::CancelToken& token) const {
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<void> {
    if (!message) {
      if (auto k = check_session(session_id_, "pg_chat clear pin"); !k) return k;
      // Deleting a pin that does not exist matches no row and still succeeds, so clearing twice is
      // harmless.
      auto r = c.exec("DELETE FROM corvane_system_pins WHERE session_id = $1", {session_id_});
      if (!r) return core::fail(failed("pg_chat clear pin", r.error()));
      return {};
    }
    if (auto k = check_session(session_id_, "pg_chat set_system"); !k) return k;
    const std::string json = core::message_to_json(*message);
    const std::string ts = std::to_string(wall_clock_ms());
    // A single upsert inserts the first pin or overwrites the present one, text and time together,
    // so no separate lookup is needed.
    auto r = c.exec(
        "INSERT INTO corvane_system_pins (session_id, message_json, ts_ms) VALUES ($1, $2, $3) ON CONFLICT "
        "(session_id) DO UPDATE SET message_json = EXCLUDED.message_json, ts_ms = EXCLUDED.ts_ms",
        {session_id_, json, ts});
    if (!r) return core::fail(failed("pg_chat set_system", r.error()));
    return {};
  });
}

// Returns the pin, if there is one, followed by the messages in seq order. A single NULL or
// unparsable row fails the whole read, so a caller does not get a history with silent gaps.
core::Result<std::vector<core::Message>> PostgresChatHistory::messages(const rt::CancelToken& token) const {
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<std::vector<core::Message>> {
    if (auto k = check_session(session_id_, "pg_chat pin"); !k) return core::fail(std::move(k.error()));
    std::vector<core::Message> out;
    auto pin = c.exec("SELECT message_json FROM corvane_system_pins WHERE session_id = $1", {session_id_});
    if (!pin) return core::fail(failed("pg_chat pin", pin.error()));
    // No row simply means no pin, and the list then starts with the first message.
    if (pin->rows() > 0) {
      if (pin->is_null(0, 0)) return core::fail(core::Error::other("pg_chat pin decode: unexpected null"));
      auto m = core::message_from_json(pin->text(0, 0));
      if (!m) return core::fail(core::Error::other(fmt::format("pg_chat pin parse: {}", m.error().to_string())));
      out.push_back(std::move(*m));
    }
    // ORDER BY is needed because SQL promises no row order without it.
    auto rows = c.exec("SELECT message_json FROM corvane_messages WHERE session_id = $1 ORDER BY seq", {session_id_});
    if (!rows) return core::fail(failed("pg_chat select", rows.error()));
    out.reserve(out.size() + std::size_t(rows->rows()));
    for (int i = 0; i < rows->rows(); ++i) {
      if (rows->is_null(i, 0)) return core::fail(core::Error::other("pg_chat msg decode: unexpected null"));
      auto m = core::message_from_json(rows->text(i, 0));
      if (!m) return core::fail(core::Error::other(fmt::format("pg_chat msg parse: {}", m.error().to_string())));
      out.push_back(std::move(*m));
    }
    return out;
  });
}

core::Result<void> PostgresChatHistory::clear(const rt::CancelToken& token) const {
  if (auto k = check_session(session_id_, "pg_chat clear"); !k) return k;
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<void> {
    // Only the messages go and the pin stays; delete_session removes both. The next append then
    // starts again at seq 0.
    auto r = c.exec("DELETE FROM corvane_messages WHERE session_id = $1", {session_id_});
    if (!r) return core::fail(failed("pg_chat clear", r.error()));
    return {};
  });
}

// Covers the whole table and not just this object's session, so no session id is checked or sent.
core::Result<std::vector<std::string>> PostgresChatHistory::list_sessions(const rt::CancelToken& token) const {
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<std::vector<std::string>> {
    // Only sessions with at least one message appear: one that has just a pin is left out, and so
    // is one after clear(). The order of the ids is unspecified.
    auto rows = c.exec("SELECT DISTINCT session_id FROM corvane_messages");
    if (!rows) return core::fail(failed("pg_chat sessions", rows.error()));
    std::vector<std::string> out;
    out.reserve(std::size_t(rows->rows()));
    for (int i = 0; i < rows->rows(); ++i) {
      if (rows->is_null(i, 0)) return core::fail(core::Error::other("pg_chat sessions decode: unexpected null"));
      out.emplace_back(rows->text(i, 0));
    }
    return out;
  });
}

core::Result<uint64_t> PostgresChatHistory::message_count(const rt::CancelToken& token) const {
  if (auto k = check_session(session_id_, "pg_chat count"); !k) return core::fail(std::move(k.error()));
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<uint64_t> {
    // The pin lives in the other table and is not counted, so messages() may return one entry more
    // than this number.
    auto r = c.exec("SELECT COUNT(*) FROM corvane_messages WHERE session_id = $1", {session_id_});
    if (!r) return core::fail(failed("pg_chat count", r.error()));
    if (r->rows() != 1) return core::fail(core::Error::other("pg_chat count: expected one row"));
    auto n = read_i64(*r, "pg_chat count decode");
    if (!n) return core::fail(std::move(n.error()));
    // COUNT is never negative, so the conversion to unsigned keeps the value.
    return uint64_t(*n);
  });
}

core::Result<void> PostgresChatHistory::delete_session(const rt::CancelToken& token) const {
  if (auto k = check_session(session_id_, "pg_chat delete msgs"); !k) return k;
  return with_connection(pool_, token, [&](PgConnection& c) -> core::Result<void> {
    // Both deletes commit together, so a failure between them cannot leave a pin behind without
    // its messages.
    if (auto r = c.exec_script("START TRANSACTION"); !r) return core::fail(failed("pg_chat tx", r.error()));
    if (auto r = c.exec("DELETE FROM corvane_messages WHERE session_id = $1", {session_id_}); !r)
      return core::fail(failed("pg_chat delete msgs", r.error()));
    if (auto r = c.exec("DELETE FROM corvane_system_pins WHERE session_id = $1", {session_id_}); !r)
      return core::fail(failed("pg_chat delete pin", r.error()));
    if (auto r = c.exec_script("COMMIT"); !r) return core::fail(failed("pg_chat commit", r.error()));
    return {};
  });
}

}  // namespace corvane::memory
