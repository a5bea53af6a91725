// Ids that the in-process stores make for documents added without one: a prefix ("m", "h") and a
// decimal number.
//
// The number for the document at position i of an `add` is base + i, where base is the larger of
// the store's count when the call began and one past the highest number the store has made. A
// count alone is not enough: after a delete it falls back and would hand out a number that is
// still in use, silently replacing (or doubling) an unrelated document. An id that is present
// anyway (a caller chose it) is skipped. Without deletes this is the plain count + i sequence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace corvane::vectorstores {

class GeneratedIds {
 public:
  explicit GeneratedIds(std::string_view prefix) : prefix_(prefix) {}

  // Starts one `add` call on a store holding `count` documents.
  void begin(std::uint64_t count) {
    base_ = std::max(count, next_);
    floor_ = 0;
  }

  // The id for the document at `position` of the call; `present(id)` tells whether the store
  // holds that id already (the documents of this call stored so far included).
  template <class Present>
  std::string make(std::uint64_t position, Present&& present) {
    std::uint64_t n = std::max(base_ + position, floor_);
    std::string id = fmt::format("{}{}", prefix_, n);
    while (present(id)) id = fmt::format("{}{}", prefix_, ++n);
    floor_ = n + 1;
    next_ = std::max(next_, floor_);
    return id;
  }

 private:
  std::string_view prefix_;
  std::uint64_t next_ = 0;   // one past the highest number made
  std::uint64_t base_ = 0;
  std::uint64_t floor_ = 0;  // one past the number made last in this call
};

}  // namespace corvane::vectorstores
