// The portable content of a chat memory and its byte form: compact JSON
// {"version":1,"system":<message>|null,"history":[<message>,...]}, keys in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::memory {

struct MemorySnapshot {
  uint32_t version = 1;
  std::optional<core::Message> system;
  std::vector<core::Message> history;

  // Never fails in practice (the message writer cannot); a failure would be "memory serialize: {}".
  core::Result<std::string> to_bytes() const;
  // Object form (keys in any order, unknown keys skipped, "system" optional) or the array form
  // [version, system, history]. Failures: "memory deserialize: {}" with the reader's text, then
  // "memory snapshot version mismatch: got {}, expected 1". Nothing partial is ever returned.
  static core::Result<MemorySnapshot> from_bytes(std::string_view bytes);

  friend bool operator==(const MemorySnapshot&, const MemorySnapshot&) = default;
};

}  // namespace corvane::memory
