#include "cache/sqlite_db.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::cache::sqlite {
namespace {

core::Error error_of(sqlite3* db) { return core::Error::other(sqlite3_errmsg(db)); }

// SQLite's process-wide mutexes (its allocator, page cache, file-lock table, ...) are held around
// fork(): a parent thread inside SQLite at that moment would otherwise leave one locked in the child,
// whose first allocation or file lock would then wait forever. Taken outermost first, the allocator's
// (a leaf, taken under all the others) last.
constexpr int kStaticMutexes[] = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2,
    SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2,  SQLITE_MUTEX_STATIC_APP3,
    SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_PRNG,  SQLITE_MUTEX_STATIC_MEM};

void hold_static_mutexes() {
  for (int id : kStaticMutexes)
    if (sqlite3_mutex* m = sqlite3_mutex_alloc(id)) sqlite3_mutex_enter(m);
}

void release_static_mutexes() {
  for (auto it = std::rbegin(kStaticMutexes); it != std::rend(kStaticMutexes); ++it)
    if (sqlite3_mutex* m = sqlite3_mutex_alloc(*it)) sqlite3_mutex_leave(m);
}

[[maybe_unused]] const int kStaticMutexHandlers =
    pthread_atfork(hold_static_mutexes, release_static_mutexes, release_static_mutexes);

}  // namespace

// Every shared connection's lock is held around fork() too (taken before SQLite's own mutexes:
// handlers registered later prepare first). A connection in use by a parent thread at that moment
// would leave SQLite's per-file structures, which every connection of the process to that file
// shares, locked in the child. A lock still busy after a while (its holder may be waiting for
// something the forking thread holds) is left alone rather than hanging the fork.
struct ConnectionRegistry {
  std::mutex lock;
  std::vector<SharedConnection*> all;
  std::vector<SharedConnection*> held;

  static ConnectionRegistry& get() {
    static auto* r = new ConnectionRegistry;  // never destroyed: fork handlers may run at exit
    return *r;
  }
  static void prepare() {
    auto& r = get();
    r.lock.lock();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (SharedConnection* c : r.all) {
      bool taken = c->mutex_.try_lock();
      while (!taken && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        taken = c->mutex_.try_lock();
      }
      if (taken) r.held.push_back(c);
    }
  }
  static void parent() {
    auto& r = get();
    for (SharedConnection* c : r.held) c->mutex_.unlock();
    r.held.clear();
    r.lock.unlock();
  }
  static void child() {
    auto& r = get();
    r.held.clear();  // each connection's own fork hook makes its lock anew
    new (&r.lock) std::mutex;
  }
};

namespace {
[[maybe_unused]] const int kConnectionHandlers =
    pthread_atfork(ConnectionRegistry::prepare, ConnectionRegistry::parent, ConnectionRegistry::child);
}  // namespace

SharedConnection::SharedConnection(Database db) : db_(std::move(db)) {
  auto& r = ConnectionRegistry::get();
  std::lock_guard guard(r.lock);
  r.all.push_back(this);
}

SharedConnection::~SharedConnection() {
  auto& r = ConnectionRegistry::get();
  std::lock_guard guard(r.lock);
  std::erase(r.all, this);
}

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
