/*
 * Decides whether metadata satisfies a filter by looking up each filter key and comparing the
 * values with a recursive strict equality. Extra metadata keys are ignored at the top level, but
 * nested objects must have exactly the same keys.
 */
#include "retrieval/metadata_filter.hpp"

#include <nlohmann/json.hpp>

namespace corvane::retrieval {

using json = nlohmann::json;

namespace {

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// Signs are compared first because an unsigned 2^64 - 1 read as int64_t would equal -1.
bool integers_equal(const json& a, const json& b) {
  const bool a_neg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_neg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool json_strict_equal(const json& a, const json& b) noexcept {
  // Must precede the type check: the library gives signed and unsigned integers different types,
  // so 5 could differ from 5.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strict_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // With equal sizes, finding each key of a in b proves the key sets match.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_strict_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // binary values: byte equality
  }
}

bool metadata_matches(const json& metadata, const json& filter) noexcept {
  // A filter that is not an object also matches everything.
  if (!filter.is_object() || filter.empty()) return true;
  if (!metadata.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto found = metadata.find(it.key());
    if (found == metadata.end() || !json_strict_equal(*found, it.value())) return false;
  }
  return true;
}

}  // namespace corvane::retrieval
