// A pool of libpq connections for the PostgreSQL stores.
//
// Built from a connection string alone (URL or key=value form, checked when the pool is built);
// libpq applies every setting it holds, TLS included as its `sslmode` says. At most `max_size`
// connections are open; a caller that finds all of them in use waits for one to come back, with
// no time-out. A connection given back is handed out again without a test query; one that libpq
// reports closed, or whose server has closed it meanwhile (seen without blocking when it is taken),
// is dropped and replaced. A connection given back inside a transaction is rolled back first.
//
// Work on the database blocks the calling thread; `PgPool::run` keeps it off the runtime's core
// workers. Failures are core::Error::other with libpq's or the server's message (never the
// connection string), for the caller to wrap in its own text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/wait_error.hpp"
#include "net/masking.hpp"
#include "rt/cancel.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

struct pg_conn;
struct pg_result;

namespace corvane::vectorstores::pg {

// One query result (RAII).
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult& operator=(PgResult&& o) noexcept;
  ~PgResult();

  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;

 private:
  pg_result* r_ = nullptr;
};

// A parameter: text, or SQL NULL.
using Param = std::optional<std::string_view>;

class PgPool;

// A connection taken from the pool; given back when it goes out of scope.
class PgConnection {
 public:
  PgConnection(PgConnection&& o) noexcept
      : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)), generation_(o.generation_) {}
  PgConnection& operator=(PgConnection&&) = delete;
  ~PgConnection();

  // One statement with parameters ($1, $2 ...), text in and out. A parameter holding a NUL byte
  // is refused before anything is sent.
  core::Result<PgResult> exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  core::Result<PgResult> exec(std::string_view sql, std::span<const Param> params);
  // Prepares the connection's unnamed statement, then runs it with one parameter row at a time.
  core::Result<void> prepare(std::string_view sql);
  core::Result<PgResult> exec_prepared(std::span<const Param> params);
  // One statement run once per parameter row, pipelined (the rows are sent without waiting for
  // each reply, in chunks); the first failing row's error is returned and no later row runs. Meant
  // inside a transaction: rows before a failure are undone only by its rollback.
  core::Result<void> exec_many(std::string_view sql, const std::vector<std::vector<Param>>& rows);
  // A simple-query batch without parameters (several statements run as one implicit transaction).
  core::Result<PgResult> exec_script(const char* sql);
  pg_conn* raw() const { return conn_; }

 private:
  friend class PgPool;
  PgConnection(std::shared_ptr<PgPool> pool, pg_conn* conn) : pool_(std::move(pool)), conn_(conn) {}
  std::shared_ptr<PgPool> pool_;
  pg_conn* conn_ = nullptr;
  std::uint64_t generation_ = rt::fork_generation();  // taken before fork(): never given back
};

// Where masked_connection_text stops telling apart the quoted parts of a message about a string
// libpq could not read (rows of the README's table of limits).
inline constexpr std::size_t kMaxPartsReadDsn = 4096;
inline constexpr std::size_t kMaxPartsReadQuotes = 16;

// `text`, a libpq message about the connection string `dsn`, with what could show a password
// masked: the whole string wherever it occurs (as net::masked_url shows it), and what `secrets` says
// may come from the password (the passwords, the values libpq read out of the string differently
// from what it means, however it cut them again: net::masked_text). With `any_part` (a string libpq
// could not read, so its password cannot be told apart) every quoted part taken from the string, as
// written or decoded, is masked too, to the furthest quote that leaves it a part of the string.
// Past kMaxPartsReadDsn bytes of such a string, or kMaxPartsReadQuotes quotes in the message, the
// quoted parts are not told apart: all from the message's first quote to its last is masked as one,
// in time linear in the string's length.
std::string masked_connection_text(std::string text, std::string_view dsn, const net::Secrets& secrets, bool any_part);
inline std::string masked_connection_text(std::string text, std::string_view dsn, const std::vector<std::string>& secrets,
                                          bool any_part) {
  return masked_connection_text(std::move(text), dsn, net::Secrets{secrets, {}, {}}, any_part);
}

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Twice the processors the system reports (at least one counted).
  static std::size_t default_max_size();
  // Checks the connection string; opens nothing yet. No error of the pool quotes a password of
  // the string (see masked_connection_text).
  static core::Result<std::shared_ptr<PgPool>> create(std::string dsn, std::size_t max_size = default_max_size());

  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection, a new one while fewer than max_size are open, or the next one given back.
  core::Result<PgConnection> acquire();

  std::size_t max_size() const { return max_size_; }
  std::size_t open_count() const;

  // Runs `work()` (returning a core::Result) where it may block: in place on a thread that is not
  // a core worker of the runtime, on the blocking pool otherwise.
  template <class F>
  static auto run(F work, const rt::CancelToken& token = {}) -> decltype(work()) {
    if (!rt::on_core_worker()) {
      if (token.cancelled()) return core::fail(core::wait_error(token.status(), "postgres"));
      return work();
    }
    auto task = rt::spawn_blocking(std::move(work));
    auto joined = task.join(token);
    if (!joined) {
      if (joined.error().kind == rt::JoinError::Kind::wait_cancelled)
        return core::fail(core::wait_error(token.status(), "postgres"));
      return core::fail(core::Error::other(fmt::format("join: {}", joined.error().text)));
    }
    return std::move(*joined);
  }

 private:
  friend class PgConnection;
  PgPool(std::string dsn, net::Secrets secrets, std::size_t max_size)
      : dsn_(std::move(dsn)), secrets_(std::move(secrets)), max_size_(max_size) {}
  void give_back(pg_conn* conn);
  void after_fork_in_child() noexcept;

  const std::string dsn_;
  const net::Secrets secrets_;  // the password as written and as libpq reads it, and what libpq misread
  const std::size_t max_size_;
  mutable std::mutex mutex_;
  struct Waiter {
    std::condition_variable cv;
    pg_conn* conn = nullptr;  // handed over
    bool may_open = false;    // or a free slot to open one in
  };
  std::deque<Waiter*> waiters_;  // served first come, first served
  std::vector<pg_conn*> idle_;
  std::size_t open_ = 0;  // idle and handed out
  rt::ForkHook fork_hook_{[this] { after_fork_in_child(); }};
};

using PgPoolPtr = std::shared_ptr<PgPool>;

}  // namespace corvane::vectorstores::pg
