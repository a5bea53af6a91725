// The order of every best-first selection over scores (vector search, fusion, example selection,
// cache look-up): higher first, and a score that is not finite (NaN from a vector holding NaN, or
// an infinity) below every finite one. Non-finite scores tie with each other, so the comparison is
// a strict weak ordering that sorts, partial sorts and heaps may use; a plain `a > b` is not one
// once a NaN is present, and one bad vector could then keep the best match out of the top k.
#pragma once

#include <cmath>
#include <concepts>

namespace corvane::core {

template <std::floating_point F>
inline bool score_ranks_before(F a, F b) noexcept {
  const bool fa = std::isfinite(a), fb = std::isfinite(b);
  if (fa != fb) return fa;
  return fa && a > b;
}

}  // namespace corvane::core
