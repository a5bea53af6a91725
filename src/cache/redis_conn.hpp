// Our Redis connection manager over hiredis: one TCP connection per manager, shared by every thread
// that uses it. Callers queue their commands; whichever caller finds the connection idle becomes the
// I/O leader, writes every queued command in one go (in queue order), reads the replies in the same
// order and hands each to its caller, and keeps going while commands keep arriving. So concurrent
// callers' commands are pipelined over the one connection with no thread of its own.
//
// Connecting (the first time, and again after the connection broke) is retried on network failures
// with exponential back-off: 6 retries after pauses of 100 ms × 2^n. A server's refusal (a wrong
// password, a bad database index) is not retried. A connection the server has closed while idle is
// noticed before the next write and replaced, so a restarted server is picked up without failing a
// command; a connection that breaks while commands are in flight fails those commands, and the next
// command reconnects. Opening the TCP connection may take kRedisConnectTimeout and each reply (or
// write) kRedisCommandTimeout (limits.hpp); the handshake's AUTH and SELECT are commands. A time-out
// is not retried, and a connection that timed out is dropped, since a late reply would answer the
// wrong command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/redis_url.hpp"
#include "rt/cancel.hpp"
#include "rt/fork.hpp"

struct redisContext;

namespace corvane::cache {

// An owned copy of one reply.
struct RedisReply {
  enum class Type { String, Array, Integer, Nil, Status, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status and Error
  long long integer = 0;
  std::vector<RedisReply> elements;
};

struct RedisBackoff {
  int retries = 6;
  std::chrono::milliseconds factor{100};  // pause before retry n (from 0): factor × 2^n
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // Connects (AUTH and SELECT as the address says) before returning. Errors are plain texts
  // ("Connection refused", "WRONGPASS ..."); an error reply counts as a failure here.
  static std::expected<std::shared_ptr<RedisConnection>, std::string> connect(RedisAddress address,
                                                                              const rt::CancelToken& token,
                                                                              RedisBackoff backoff = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command (its arguments as binary-safe texts) and waits for its reply. A server error
  // reply is returned as a reply of type Error; a failure to deliver it as the error text.
  std::expected<RedisReply, std::string> execute(std::vector<std::string> command, const rt::CancelToken& token);

  explicit RedisConnection(RedisAddress address, RedisBackoff backoff);

 private:
  struct Request {
    std::vector<std::string> command;
    std::expected<RedisReply, std::string> result;
    bool done = false;
  };

  // With the context (leader only): (re)connects when needed, then sends the batch and reads its replies.
  void run_batch(std::vector<std::shared_ptr<Request>>& batch, const rt::CancelToken& token);
  std::expected<void, std::string> ensure_connected(const rt::CancelToken& token);
  std::expected<redisContext*, std::string> open_once(bool& retryable);
  void drop_context();
  void after_fork_in_child() noexcept;

  const RedisAddress address_;
  const RedisBackoff backoff_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool io_busy_ = false;

  redisContext* ctx_ = nullptr;  // touched only by the I/O leader (or before sharing)
  rt::ForkHook fork_hook_{[this] { after_fork_in_child(); }};
};

using RedisConnectionPtr = std::shared_ptr<RedisConnection>;

}  // namespace corvane::cache
