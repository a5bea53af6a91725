#include "cache/redis_conn.hpp"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <new>

#include <fmt/core.h>
#include <hiredis/hiredis.h>

#include "cache/limits.hpp"
#include "net/masking.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"
#include "rt/status.hpp"

namespace corvane::cache {
namespace {

RedisReply copy_reply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copy_reply(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::Nil;
  }
  return out;
}

void append_command(redisContext* c, const std::vector<std::string>& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(command.size());
  lens.reserve(command.size());
  for (const auto& arg : command) {
    argv.push_back(arg.data());
    lens.push_back(arg.size());
  }
  redisAppendCommandArgv(c, int(argv.size()), argv.data(), lens.data());
}

timeval as_timeval(std::chrono::seconds s) { return timeval{static_cast<time_t>(s.count()), 0}; }

// True when the last socket operation on `c` ended because its time-out passed: hiredis keeps the
// system's text for it (read and write time-outs end in EAGAIN, the connect time-out in ETIMEDOUT).
bool timed_out(const redisContext* c) {
  if (c->err != REDIS_ERR_IO) return false;
  const std::string_view text = c->errstr;
  return text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK) || text == std::strerror(ETIMEDOUT);
}

// A server's refusal of AUTH with the password masked where it stands whole, and the server's echo
// of the arguments of an AUTH it does not know masked whole but for the user name (cut to fit a
// length, quoted with ' or `, with its line breaks made spaces, and a quote of the password's own
// breaking the pairing). The server's own words stay ("username-password pair").
std::string without_password(const std::string& text, const std::string& password) {
  std::string flat = password;
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const std::vector<std::string> secrets{password, std::move(flat)};
  return net::masked_secrets(net::masked_echo(text, secrets), secrets);
}

std::string command_timeout_text() {
  return fmt::format("no reply within the command time-out ({} s)", kRedisCommandTimeout.count());
}

// The text of a failed send or read on `c`.
std::string io_error_text(const redisContext* c) {
  if (timed_out(c)) return command_timeout_text();
  return c->err ? std::string(c->errstr) : std::string("connection lost");
}

// One command on a context of our own, for the handshake.
std::expected<RedisReply, std::string> call(redisContext* c, const std::vector<std::string>& command) {
  append_command(c, command);
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK || !raw) return std::unexpected(io_error_text(c));
  RedisReply reply = copy_reply(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

// True when the server has closed an idle connection (or sent something nobody asked for).
bool closed_while_idle(redisContext* c) {
  pollfd p{c->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

RedisConnection::RedisConnection(RedisAddress address, RedisBackoff backoff)
    : address_(std::move(address)), backoff_(backoff) {}

RedisConnection::~RedisConnection() { drop_context(); }

void RedisConnection::drop_context() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

// A fork child never speaks on the parent's connection (the replies would be split between the
// two): it closes its copy of the socket, leaks the context, and connects anew on its first
// command. Commands queued by parent threads, and their leader, do not exist here.
void RedisConnection::after_fork_in_child() noexcept {
  new (&mutex_) std::mutex;
  new (&cv_) std::condition_variable;
  new (&queue_) std::deque<std::shared_ptr<Request>>;
  io_busy_ = false;
  if (ctx_ && ctx_->fd >= 0) ::close(ctx_->fd);
  ctx_ = nullptr;
}

std::expected<redisContext*, std::string> RedisConnection::open_once(bool& retryable) {
  retryable = true;
  redisContext* c = redisConnectWithTimeout(address_.host.c_str(), address_.port, as_timeval(kRedisConnectTimeout));
  if (!c) return std::unexpected(std::string("cannot allocate a Redis context"));
  if (c->err) {
    // A server that lets the connection hang is not waited for again: only refusals are retried.
    const bool late = timed_out(c);
    std::string text = late ? fmt::format("no connection within the connect time-out ({} s)",
                                          kRedisConnectTimeout.count())
                            : std::string(c->errstr);
    if (late) retryable = false;
    redisFree(c);
    return std::unexpected(std::move(text));
  }
  if (redisSetTimeout(c, as_timeval(kRedisCommandTimeout)) != REDIS_OK) {
    std::string text = c->errstr;
    redisFree(c);
    return std::unexpected(std::move(text));
  }
  auto refuse = [&](std::expected<RedisReply, std::string> r) -> std::optional<std::string> {
    if (!r) {
      // The connection broke: worth another attempt, unless the server just kept silent.
      if (r.error() == command_timeout_text()) retryable = false;
      return std::move(r.error());
    }
    if (r->type == RedisReply::Type::Error) {
      retryable = false;
      return std::move(r->str);
    }
    return std::nullopt;
  };
  if (address_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (address_.user) auth.push_back(*address_.user);
    auth.push_back(*address_.password);
    if (auto e = refuse(call(c, auth))) {
      redisFree(c);
      return std::unexpected(without_password(*e, *address_.password));
    }
  }
  if (address_.db != 0) {
    if (auto e = refuse(call(c, {"SELECT", std::to_string(address_.db)}))) {
      redisFree(c);
      return std::unexpected(std::move(*e));
    }
  }
  return c;
}

std::expected<void, std::string> RedisConnection::ensure_connected(const rt::CancelToken& token) {
  if (ctx_ && !ctx_->err && !closed_while_idle(ctx_)) return {};
  drop_context();
  std::string last;
  for (int attempt = 0;; ++attempt) {
    bool retryable = true;
    auto c = open_once(retryable);
    if (c) {
      ctx_ = *c;
      return {};
    }
    last = std::move(c.error());
    if (!retryable || attempt >= backoff_.retries) return std::unexpected(std::move(last));
    if (rt::sleep_for(backoff_.factor * (int64_t(1) << attempt), token) != rt::Status::ok)
      return std::unexpected(std::move(last));
  }
}

void RedisConnection::run_batch(std::vector<std::shared_ptr<Request>>& batch, const rt::CancelToken& token) {
  rt::BlockingScope blocking;  // the socket waits may block a core worker
  if (auto ok = ensure_connected(token); !ok) {
    for (auto& r : batch) r->result = std::unexpected(ok.error());
    return;
  }
  for (auto& r : batch) append_command(ctx_, r->command);
  for (auto& r : batch) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || !raw) {
      // The connection is gone (or out of step, after a time-out) with every reply still owed; the
      // next batch reconnects.
      const std::string text = io_error_text(ctx_);
      drop_context();
      bool failing = false;
      for (auto& each : batch) {
        if (each == r) failing = true;
        if (failing) each->result = std::unexpected(text);
      }
      return;
    }
    r->result = copy_reply(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
  }
}

std::expected<std::shared_ptr<RedisConnection>, std::string> RedisConnection::connect(RedisAddress address,
                                                                                       const rt::CancelToken& token,
                                                                                       RedisBackoff backoff) {
  auto conn = std::make_shared<RedisConnection>(std::move(address), backoff);
  rt::BlockingScope blocking;
  if (auto ok = conn->ensure_connected(token); !ok) return std::unexpected(std::move(ok.error()));
  return conn;
}

std::expected<RedisReply, std::string> RedisConnection::execute(std::vector<std::string> command,
                                                                const rt::CancelToken& token) {
  auto request = std::make_shared<Request>();
  request->command = std::move(command);
  std::unique_lock lock(mutex_);
  queue_.push_back(request);
  while (!request->done) {
    if (!io_busy_) {
      // Lead: send what is queued, ours included, until our reply is in.
      io_busy_ = true;
      while (!request->done && !queue_.empty()) {
        std::vector<std::shared_ptr<Request>> batch(std::make_move_iterator(queue_.begin()),
                                                    std::make_move_iterator(queue_.end()));
        queue_.clear();
        lock.unlock();
        try {
          run_batch(batch, token);
        } catch (const std::exception& e) {
          // Never leave the connection marked busy: the batch fails, the connection is rebuilt.
          drop_context();
          for (auto& r : batch) r->result = std::unexpected(std::string("internal fault: ") + e.what());
        }
        lock.lock();
        for (auto& r : batch) r->done = true;
        cv_.notify_all();
      }
      io_busy_ = false;
      cv_.notify_all();  // a waiter whose command is still queued takes over
      break;
    }
    auto ready = [&] { return request->done || !io_busy_; };
    const rt::Status s = rt::detail::wait(lock, cv_, shared_from_this(), token, ready);
    if (s != rt::Status::ok && !ready()) {
      // Leave: a queued command is withdrawn; one already sent gets its reply dropped.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == request) {
          queue_.erase(it);
          break;
        }
      }
      return std::unexpected(std::string(rt::describe(s)));
    }
  }
  return std::move(request->result);
}

}  // namespace corvane::cache
