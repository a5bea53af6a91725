// Chat history in two PostgreSQL tables (`corvane_messages`, `corvane_system_pins`), for several
// processes and machines at once. A value addresses one session over a shared connection pool;
// each operation takes one connection from the pool and gives it back when it ends.
//
// Every failure is core::Error::other with a text such as "pg_chat append: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "vectorstores/pgvector/pg_pool.hpp"
#include "rt/cancel.hpp"

namespace corvane::memory {

// The connection pool is the one the pgvector store uses.
namespace pg = vectorstores::pg;

class PostgresChatHistory {
 public:
  // Builds a new pool from `dsn`, takes one connection and creates the tables when missing.
  static core::Result<PostgresChatHistory> connect(std::string dsn, std::string session_id,
                                                   const rt::CancelToken& token = {});

  PostgresChatHistory session(std::string session_id) const { return {std::move(session_id), pool_}; }
  const std::string& session_id() const { return session_id_; }

  core::Result<void> append(const core::Message& message, const rt::CancelToken& token = {}) const;
  core::Result<void> append_all(const std::vector<core::Message>& messages, const rt::CancelToken& token = {}) const;
  core::Result<void> set_system(const std::optional<core::Message>& message, const rt::CancelToken& token = {}) const;
  core::Result<std::vector<core::Message>> messages(const rt::CancelToken& token = {}) const;
  core::Result<void> clear(const rt::CancelToken& token = {}) const;
  core::Result<std::vector<std::string>> list_sessions(const rt::CancelToken& token = {}) const;
  core::Result<uint64_t> message_count(const rt::CancelToken& token = {}) const;
  core::Result<void> delete_session(const rt::CancelToken& token = {}) const;

 private:
  PostgresChatHistory(std::string session_id, pg::PgPoolPtr pool)
      : session_id_(std::move(session_id)), pool_(std::move(pool)) {}

  std::string session_id_;
  pg::PgPoolPtr pool_;
};

}  // namespace corvane::memory
