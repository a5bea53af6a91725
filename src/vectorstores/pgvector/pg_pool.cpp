#include "vectorstores/pgvector/pg_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <thread>

#include <libpq-fe.h>

#include "net/masking.hpp"
#include "net/url.hpp"

namespace corvane::vectorstores::pg {
namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

core::Error conn_error(PGconn* conn) { return core::Error::other(trimmed(PQerrorMessage(conn))); }

// False when the server has closed the connection (seen without blocking) or libpq reports it bad.
bool alive(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  if (p.fd < 0) return false;
  // An idle connection has nothing to read unless the server sent a notice or closed it (an
  // error message, then the end of the stream, which may take a second read to see).
  for (int i = 0; i < 4 && poll(&p, 1, 0) > 0; ++i) {
    if (!PQconsumeInput(conn)) return false;
    while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
    if (PQstatus(conn) != CONNECTION_OK) return false;
  }
  return PQstatus(conn) == CONNECTION_OK;
}

}  // namespace

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

PgResult::~PgResult() {
  if (r_) PQclear(r_);
}

int PgResult::rows() const { return PQntuples(r_); }
int PgResult::columns() const { return PQnfields(r_); }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }
std::string_view PgResult::text(int row, int column) const {
  return {PQgetvalue(r_, row, column), std::size_t(PQgetlength(r_, row, column))};
}

// A connection of the parent is the parent's session: a fork child neither uses it nor ends it
// (PQfinish would tell the server to close it), it only closes its copy of the socket.
namespace {
void drop_in_child(PGconn* conn) {
  if (int fd = PQsocket(conn); fd >= 0) ::close(fd);
}
}  // namespace

PgConnection::~PgConnection() {
  if (!conn_) return;
  if (generation_ == rt::fork_generation())
    pool_->give_back(conn_);
  else
    drop_in_child(conn_);
}

namespace {

core::Result<PgResult> checked(PGconn* conn, PGresult* r) {
  if (!r) return core::fail(conn_error(conn));
  const auto status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgResult(r);
  std::string text = trimmed(PQresultErrorMessage(r));
  if (text.empty()) text = trimmed(PQerrorMessage(conn));
  PQclear(r);
  return core::fail(core::Error::other(std::move(text)));
}

}  // namespace

namespace {

// NUL-terminated copies of one row's parameters.
core::Result<std::vector<std::string>> owned_params(const std::vector<Param>& row, std::vector<const char*>& values) {
  std::vector<std::string> owned;
  owned.reserve(row.size());
  values.assign(row.size(), nullptr);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!row[i]) continue;
    if (row[i]->find('\0') != std::string_view::npos)
      return core::fail(core::Error::other(fmt::format("parameter ${} holds a NUL byte", i + 1)));
    owned.emplace_back(*row[i]);
  }
  for (std::size_t i = 0, k = 0; i < row.size(); ++i)
    if (row[i]) values[i] = owned[k++].c_str();
  return owned;
}

}  // namespace

core::Result<PgResult> PgConnection::exec(std::string_view sql, std::span<const Param> params) {
  std::vector<const char*> values;
  auto owned = owned_params(std::vector<Param>(params.begin(), params.end()), values);
  if (!owned) return core::fail(std::move(owned.error()));
  const std::string text(sql);
  return checked(conn_, PQexecParams(conn_, text.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0));
}

core::Result<void> PgConnection::prepare(std::string_view sql) {
  const std::string text(sql);
  auto r = checked(conn_, PQprepare(conn_, "", text.c_str(), 0, nullptr));
  if (!r) return core::fail(std::move(r.error()));
  return {};
}

core::Result<PgResult> PgConnection::exec_prepared(std::span<const Param> params) {
  std::vector<const char*> values;
  auto owned = owned_params(std::vector<Param>(params.begin(), params.end()), values);
  if (!owned) return core::fail(std::move(owned.error()));
  return checked(conn_, PQexecPrepared(conn_, "", int(values.size()), values.data(), nullptr, nullptr, 0));
}


core::Result<void> PgConnection::exec_many(std::string_view sql, const std::vector<std::vector<Param>>& rows) {
  if (rows.empty()) return {};
  // Replies are read after each chunk, so neither side's socket buffer can fill up and stall.
  constexpr std::size_t kChunk = 256;
  const std::string text(sql);
  const int nparams = int(rows.front().size());
  if (!PQenterPipelineMode(conn_)) return core::fail(conn_error(conn_));
  std::optional<core::Error> failure;
  bool prepared = false;
  for (std::size_t start = 0; start < rows.size() && !failure; start += kChunk) {
    const std::size_t end = std::min(rows.size(), start + kChunk);
    std::size_t expected = 0;
    if (!prepared) {
      if (!PQsendPrepare(conn_, "", text.c_str(), nparams, nullptr)) {
        failure = conn_error(conn_);
        break;
      }
      prepared = true;
      ++expected;
    }
    for (std::size_t i = start; i < end; ++i) {
      std::vector<const char*> values;
      auto owned = owned_params(rows[i], values);
      if (!owned) {
        failure = std::move(owned.error());
        break;
      }
      if (!PQsendQueryPrepared(conn_, "", nparams, values.data(), nullptr, nullptr, 0)) {
        failure = conn_error(conn_);
        break;
      }
      ++expected;
    }
    if (!PQpipelineSync(conn_)) {
      if (!failure) failure = conn_error(conn_);
      break;
    }
    // Each query gives its result then a null; the sync gives PGRES_PIPELINE_SYNC.
    while (true) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        if (PQstatus(conn_) != CONNECTION_OK) {
          if (!failure) failure = conn_error(conn_);
          break;
        }
        continue;
      }
      const auto st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_ABORTED && !failure) {
        std::string msg = trimmed(PQresultErrorMessage(r));
        failure = core::Error::other(msg.empty() ? trimmed(PQerrorMessage(conn_)) : std::move(msg));
      }
      PQclear(r);
    }
    (void)expected;
  }
  if (!PQexitPipelineMode(conn_) && !failure) failure = conn_error(conn_);
  if (failure) return core::fail(std::move(*failure));
  return {};
}

core::Result<PgResult> PgConnection::exec_script(const char* sql) { return checked(conn_, PQexec(conn_, sql)); }

std::size_t PgPool::default_max_size() {
  return 2 * std::max(1u, std::thread::hardware_concurrency());
}

std::string masked_connection_text(std::string text, std::string_view dsn, const net::Secrets& secrets, bool any_part) {
  // The whole string first: it may itself hold a quote.
  if (!dsn.empty()) {
    const std::string whole = net::masked_url(dsn);  // "***" for the key=value form
    for (std::size_t at = text.find(dsn); at != std::string::npos; at = text.find(dsn, at + whole.size()))
      text.replace(at, dsn.size(), whole);
  }
  // The values libpq read (quoted in its messages) where they came from the password; a server
  // may repeat what it was sent (one that asked for the password in clear text, say).
  text = net::masked_text(text, secrets);
  if (!any_part) return text;
  if (const std::size_t first = text.find_first_of("'\"`"), last = text.find_last_of("'\"`");
      first != std::string::npos && last > first
      && (dsn.size() > kMaxPartsReadDsn
          || std::count_if(text.begin(), text.end(), [](char c) { return c == '\'' || c == '"' || c == '`'; })
                 > static_cast<std::ptrdiff_t>(kMaxPartsReadQuotes)))
    return text.replace(first + 1, last - first - 1, "***");
  // Each part libpq quotes of a string it could not read, to the furthest quote of its kind that
  // leaves it a part of the string, as written or decoded (a part may hold a quote of the password's
  // own): masked whole. And a part libpq rebuilt of such parts, joined on ',' (a host list without
  // its ports: myserver,Q%zz"Qz@127.0.0.1), to the furthest '"' that leaves it one, or else each
  // '"'-quoted part to the next '"': every piece of the password libpq cut out of it is masked, as a
  // misread value's would be (net::masked_text), but for pieces of the parts meant.
  const std::string decoded = net::percent_decoded(dsn);
  const auto of_string = [&](std::string_view part) {
    return !part.empty() && (dsn.find(part) != std::string_view::npos || decoded.find(part) != std::string::npos);
  };
  // Each item of a list (an empty one too: a host or port left out), as the list rebuilt holds it,
  // while `each` holds.
  const auto items = [](std::string_view part, const auto& each) {
    for (std::size_t from = 0;;) {
      const std::size_t comma = std::min(part.find(',', from), part.size());
      if (!each(part.substr(from, comma - from))) return false;
      if (comma == part.size()) return true;
      from = comma + 1;
    }
  };
  const auto rebuilt = [&](std::string_view part) {
    return part.find(',') != std::string_view::npos
           && items(part, [&](std::string_view item) { return item.empty() || of_string(item); });
  };
  net::Secrets cut{secrets.passwords, {}, secrets.kept};
  for (const std::string& p : secrets.passwords)
    if (p.size() >= 4) cut.misread.push_back(p);
  std::string out;
  std::size_t from = 0;
  for (std::size_t open = text.find_first_of("'\"`"); open != std::string::npos; open = text.find_first_of("'\"`", open)) {
    const char quote = text[open];
    const std::size_t next = text.find(quote, open + 1);
    if (next == std::string::npos) {
      ++open;  // unpaired: another kind of quote may still follow
      continue;
    }
    std::size_t close = std::string::npos;
    bool whole = false;
    bool list = false;
    for (std::size_t c = text.rfind(quote); c >= next && close == std::string::npos; c = text.rfind(quote, c - 1)) {
      const std::string_view part = std::string_view(text).substr(open + 1, c - open - 1);
      if (part.size() > 1 && of_string(part)) {
        close = c;
        whole = true;
      } else if (quote == '"' && !cut.misread.empty() && rebuilt(part)) {
        close = c;
        list = true;
      }
    }
    if (close == std::string::npos && quote == '"' && !cut.misread.empty()) close = next;
    if (close == std::string::npos) {
      open = next + 1;
      continue;
    }
    const std::string_view part = std::string_view(text).substr(open + 1, close - open - 1);
    out.append(text, from, open + 1 - from);
    if (whole) {
      out += "***";
    } else if (list) {  // each item as a part libpq quoted, the pieces across a ',' too
      out += net::masked_text(part, cut, net::Quoted::list);
    } else {
      out += net::masked_text(part, cut);
    }
    from = close;
    open = close + 1;
  }
  out.append(text, from);
  return out;
}

namespace {

// libpq's reading of a connection string: the options it sets (none when it cannot read it).
net::Reading libpq_reading(const char* dsn, std::string* error = nullptr) {
  net::Reading out;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn, &err);
  if (!options) {
    if (error) *error = err ? trimmed(err) : "out of memory";
    if (err) PQfreemem(err);
    return out;
  }
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);
  return out;
}

}  // namespace

core::Result<std::shared_ptr<PgPool>> PgPool::create(std::string dsn, std::size_t max_size) {
  // The password as written and decoded, as a person reads the string: one pasted unencoded may
  // hold bytes that make libpq read it, or a piece of it, into other parts.
  net::Secrets secrets{net::url_passwords(dsn), {}, {}};
  const std::vector<std::string_view> kept{"user", "host", "hostaddr", "port", "dbname"};
  const auto meant = net::url_as_meant(dsn, false);
  std::string error;
  const net::Reading read = libpq_reading(dsn.c_str(), &error);
  if (!error.empty()) {
    // The parts meant stay readable in what libpq quotes of the string (masked_connection_text); each
    // host and port of a list too, as libpq quotes them in a list it rebuilt ("***@db1,db2"), where
    // the message's quoted parts are told apart at all (kMaxPartsReadDsn).
    if (meant && !secrets.passwords.empty()) {
      secrets.kept = net::kept_values(libpq_reading(meant->c_str()), kept);
      if (dsn.size() <= kMaxPartsReadDsn) {
        std::vector<std::string> items;
        for (const std::string& value : secrets.kept)
          for (std::size_t from = 0, comma; value.find(',') != std::string::npos && from <= value.size(); from = comma + 1) {
            comma = std::min(value.find(',', from), value.size());
            if (comma > from) items.push_back(value.substr(from, comma - from));
          }
        std::sort(items.begin(), items.end());
        items.erase(std::unique(items.begin(), items.end()), items.end());
        for (std::string& item : items) secrets.kept.push_back(std::move(item));
      }
    }
    return core::fail(core::Error::other(masked_connection_text(std::move(error), dsn, secrets, true)));
  }
  for (const auto& [keyword, value] : read)
    if (keyword == "password" && std::find(secrets.passwords.begin(), secrets.passwords.end(), value) == secrets.passwords.end())
      secrets.passwords.push_back(value);
  if (dsn.find('\0') != std::string::npos)
    return core::fail(core::Error::other("connection string holds a NUL byte"));
  // What libpq read differently from what the string means (the host "myserver" and the port
  // "ab cd" of "postgresql://admin@myserver:ab%20cd@127.0.0.1/db"): those values are masked
  // wherever an error shows them, but for pieces of the user, host, port or database meant. Where
  // libpq cannot read the string as meant (no host follows the password: "…@[::1:5432/db"), every
  // value it read is in doubt, as with curl.
  if (meant && *meant != dsn) {
    const net::Reading as_meant = libpq_reading(meant->c_str());
    secrets.misread = net::misread_values(as_meant, read, kept);
    secrets.kept = net::kept_values(as_meant, kept);
  }
  return std::shared_ptr<PgPool>(new PgPool(std::move(dsn), std::move(secrets), std::max<std::size_t>(1, max_size)));
}

PgPool::~PgPool() {
  for (PGconn* c : idle_) PQfinish(c);
}

std::size_t PgPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

core::Result<PgConnection> PgPool::acquire() {
  PGconn* conn = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && !idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < max_size_) {
      ++open_;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      me.cv.wait(lock, [&] { return me.conn != nullptr || me.may_open; });
      conn = me.conn;
    }
  }
  // From here this caller owns one slot: `conn`, or the right to open one.
  if (conn && !alive(conn)) {
    PQfinish(conn);
    conn = nullptr;
  }
  if (!conn) {
    conn = PQconnectdb(dsn_.c_str());
    if (conn) PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);  // never print to stderr
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
      core::Error e = core::Error::other(
          conn ? masked_connection_text(trimmed(PQerrorMessage(conn)), dsn_, secrets_, false) : "out of memory");
      if (conn) PQfinish(conn);
      std::lock_guard lock(mutex_);
      --open_;
      if (!waiters_.empty() && open_ < max_size_) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        ++open_;
        w->may_open = true;
        w->cv.notify_one();
      }
      return core::fail(std::move(e));
    }
  }
  return PgConnection(shared_from_this(), conn);
}

void PgPool::after_fork_in_child() noexcept {
  new (&mutex_) std::mutex;
  for (PGconn* c : idle_) drop_in_child(c);
  new (&idle_) std::vector<PGconn*>;
  new (&waiters_) std::deque<Waiter*>;  // parent threads, not here
  open_ = 0;
}

void PgPool::give_back(PGconn* conn) {
  const auto tx = PQtransactionStatus(conn);
  if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
    // A transaction left open by a failed operation never reaches the next user.
    if (PGresult* r = PQexec(conn, "ROLLBACK")) PQclear(r);
  }
  const bool ok = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
  std::lock_guard lock(mutex_);
  if (!ok) {
    PQfinish(conn);
    --open_;
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      ++open_;
      w->may_open = true;
      w->cv.notify_one();
    }
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = conn;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(conn);
}

}  // namespace corvane::vectorstores::pg
