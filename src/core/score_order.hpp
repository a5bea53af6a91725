// The order of every best-first selection over scores (vector search, fusion, example selection,
// cache look-up): higher first, an infinity ranking by its value (+inf above every number, -inf
// below every number), and NaN (from a vector holding NaN, or a NaN weight) below everything.
// NaNs tie with each other, so the comparison is a strict weak ordering that sorts, partial sorts
// and heaps may use; a plain `a > b` is not one once a NaN is present, and one bad vector could
// then keep the best match out of the top k.
#pragma once

#include <cmath>
#include <concepts>

namespace corvane::core {

template <std::floating_point F>
inline bool score_ranks_before(F a, F b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace corvane::core
