// JSON values parsed from outside input, held so that freeing them never allocates.
//
// nlohmann::json's destructor first moves the children of an array or object onto a heap stack.
// Freeing a large value right after the heap ran out (a parse or a step after it threw
// bad_alloc) then throws inside a destructor, which ends the process. `ParsedJson` frees its
// value from the leaves up on the call stack instead, and `ParsedJson::parse` builds into one, so
// a parse that runs out of memory frees what it built and leaves as bad_alloc.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::core {

// Frees the contents of `v` without allocating and leaves it null. The walk recurses once per
// level; below kMaxReleaseDepth levels the rest is left to nlohmann's own destructor.
inline constexpr std::size_t kMaxReleaseDepth = 4096;
void release_json(nlohmann::json& v) noexcept;

class ParsedJson : public nlohmann::json {
 public:
  ParsedJson() noexcept = default;
  explicit ParsedJson(nlohmann::json&& v) noexcept : nlohmann::json(std::move(v)) {}
  ParsedJson(ParsedJson&& other) noexcept = default;
  ParsedJson& operator=(ParsedJson&& other) noexcept {
    release_json(*this);
    nlohmann::json::operator=(static_cast<nlohmann::json&&>(other));
    return *this;
  }
  ParsedJson& operator=(nlohmann::json&& other) noexcept {
    release_json(*this);
    nlohmann::json::operator=(std::move(other));
    return *this;
  }
  // Copies would be plain values again: none are wanted.
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;
  ~ParsedJson() { release_json(*this); }

  // `text` as one JSON value, nothing but white space after it; a key given twice keeps its last
  // value. Failure: the parser's message ("[json.exception.parse_error.101] ..."), or "nesting
  // deeper than 4096 levels". Out of memory: what was built is freed, then bad_alloc is thrown.
  static std::expected<ParsedJson, std::string> parse(std::string_view text);
};

}  // namespace corvane::core
