// Chat history in one SQLite database: any number of sessions, each an ordered list of messages
// (table `messages`, numbered by `seq` from 0) plus at most one pinned system message (table
// `system_pins`) that is returned first. Values made by `session` share one connection behind a
// mutex (cache::sqlite::SharedConnection); the SQL work of each operation is one unit of work that
// never runs on a core worker of the runtime.
//
// Every failure is core::Error::other with a text such as "sqlite_chat append: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/sqlite_db.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::memory {

class SqliteChatHistory {
 public:
  static core::Result<SqliteChatHistory> open(std::string_view path, std::string session_id);
  static core::Result<SqliteChatHistory> in_memory(std::string session_id);

  SqliteChatHistory session(std::string session_id) const { return {std::move(session_id), conn_}; }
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
  SqliteChatHistory(std::string session_id, cache::sqlite::SharedConnectionPtr conn)
      : session_id_(std::move(session_id)), conn_(std::move(conn)) {}

  std::string session_id_;
  cache::sqlite::SharedConnectionPtr conn_;
};

}  // namespace corvane::memory
