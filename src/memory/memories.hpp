// The in-process chat memories. Each keeps one pinned system message apart (never evicted,
// returned first) and its messages in a ring buffer, oldest first:
//   BufferMemory         the last `max_messages` messages;
//   TokenBufferMemory    as many recent messages as fit `max_tokens` by a caller's counter;
//   SummaryBufferMemory  every recent message plus a running summary of folded-out ones.
// Plain values without locks: their owners serialise use. The compactions that call a chat model
// live in summarizer.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "memory/snapshot.hpp"

namespace corvane::memory {

inline constexpr std::string_view kSummaryHeading = "[Conversation summary so far]\n";
inline constexpr std::string_view kSummarySeparator = "\n\n[Conversation summary so far]\n";
inline constexpr std::string_view kSummaryView = "Summary of earlier turns:\n";

struct BufferMemory {
  std::deque<core::Message> window;
  std::optional<core::Message> system;
  uint64_t max_messages = 20;

  explicit BufferMemory(uint64_t max) : max_messages(max < 1 ? 1 : max) {}

  // True when a message was evicted.
  bool append(core::Message message);
  std::vector<core::Message> messages() const;
  void set_system(std::optional<core::Message> message) { system = std::move(message); }
  void clear() { window.clear(); }
  MemorySnapshot snapshot() const;
  void restore(MemorySnapshot snapshot);
  core::Result<std::string> to_bytes() const { return snapshot().to_bytes(); }
};

// message -> tokens; called once per message on every total.
using TokenCounter = std::function<uint64_t(const core::Message&)>;

struct TokenBufferMemory {
  std::deque<core::Message> window;
  std::optional<core::Message> system;
  std::shared_ptr<const TokenCounter> counter;
  uint64_t max_tokens = 0;

  TokenBufferMemory(uint64_t max, std::shared_ptr<const TokenCounter> count)
      : counter(std::move(count)), max_tokens(max) {}

  // True when a message was evicted.
  bool append(core::Message message);
  std::vector<core::Message> messages() const;
  void set_system(std::optional<core::Message> message) { system = std::move(message); }
  void clear() { window.clear(); }
  MemorySnapshot snapshot() const;
  void restore(MemorySnapshot snapshot);
  core::Result<std::string> to_bytes() const { return snapshot().to_bytes(); }
  uint64_t total_tokens() const;

 private:
  bool trim();
};

// Why `pin` cannot be a SummaryBufferMemory's pin, if so: its text would not come back whole from
// a snapshot next to a summary (it holds the separator, or ends in a part of it that the
// separator completes), or would come back as a summary (it starts with the heading).
std::optional<std::string> summary_pin_error(const core::Message& pin);

struct SummaryBufferMemory {
  std::deque<core::Message> recent;
  std::optional<core::Message> system;
  std::optional<std::string> running_summary;
  uint64_t max_recent_messages = 20;
  uint64_t summarize_chunk = 10;

  SummaryBufferMemory(uint64_t max_recent, uint64_t chunk)
      : max_recent_messages(max_recent < 1 ? 1 : max_recent), summarize_chunk(chunk < 1 ? 1 : chunk) {}

  void append(core::Message message);
  std::vector<core::Message> messages() const;
  void set_system(std::optional<core::Message> message) { system = std::move(message); }
  void clear() {
    recent.clear();
    running_summary.reset();
  }
  MemorySnapshot snapshot() const;
  void restore(MemorySnapshot snapshot);
  core::Result<std::string> to_bytes() const { return snapshot().to_bytes(); }
  std::size_t recent_len() const { return recent.size(); }
  bool needs_compact() const { return recent.size() > max_recent_messages; }
};

}  // namespace corvane::memory
