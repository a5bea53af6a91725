// What the two durable chat histories share: the write timestamp and the serialised messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/message_json.hpp"
#include "core/records.hpp"

namespace corvane::memory {

// Whole milliseconds since the Unix epoch, read from the wall clock; 0 before the epoch.
inline int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return int64_t(secs.count()) * 1000 + int64_t(nanos.count()) / 1000000;
}

inline std::vector<std::string> messages_to_json(const std::vector<core::Message>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(core::message_to_json(m));
  return out;
}

}  // namespace corvane::memory
