#include "cache/sqlite_db.hpp"

#include <sqlite3.h>

namespace corvane::cache::sqlite {
namespace {

core::Error error_of(sqlite3* db) { return core::Error::other(sqlite3_errmsg(db)); }

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

core::Result<void> Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return core::fail(error_of(db_));
  return {};
}

core::Result<void> Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // An empty blob is still a blob (not NULL): a zero-length pointer is given a valid address.
  static const uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return core::fail(error_of(db_));
  return {};
}

core::Result<void> Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return core::fail(error_of(db_));
  return {};
}

core::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(error_of(db_));
}

std::span<const uint8_t> Statement::column_blob(int index) {
  const void* data = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (!data || n <= 0) return {};
  return {static_cast<const uint8_t*>(data), std::size_t(n)};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int64_t Statement::column_int64(int index) { return sqlite3_column_int64(stmt_, index); }

core::Result<Database> Database::open(std::string_view path, int busy_timeout_ms) {
  if (auto nul = path.find('\0'); nul != std::string_view::npos)
    return core::fail(core::Error::other(fmt::format("nul byte found in provided data at position: {}", nul)));
  const std::string name(path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::fail(core::Error::other(std::move(text)));
  }
  Database out(db);
  out.path_ = name;
  out.busy_timeout_ms_ = busy_timeout_ms;
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return core::fail(error_of(db));
  return out;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    busy_timeout_ms_ = o.busy_timeout_ms_;
  }
  return *this;
}

bool Database::private_to_connection() const {
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return path_.empty() || !file || !*file;
}

core::Result<void> SharedConnection::own_connection() {
  if (!reopen_) return {};
  auto fresh = db_.reopen();
  if (!fresh) return core::fail(std::move(fresh.error()));
  db_.leak();
  db_ = std::move(*fresh);
  reopen_ = false;
  return {};
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

core::Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return core::fail(core::Error::other(std::move(text)));
  }
  return {};
}

core::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::fail(error_of(db_));
  }
  return Statement(db_, stmt);
}

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

}  // namespace corvane::cache::sqlite
