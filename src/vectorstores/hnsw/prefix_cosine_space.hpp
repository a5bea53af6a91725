// The distance space of the HNSW index: prefix cosine distance between points that carry their own
// length, so that embeddings of different lengths compare over their common prefix.
//
// A point is a record: a PointHeader (length, and the norm over the whole length), then `length`
// floats. For the distance, n = min of the two lengths; points of equal length use their stored
// norms, others the norms of their first n components; the distance is
// 1 - dot / max(norm_a * norm_b, 1e-12), and 1 when n is 0. This kernel is free to reorder its
// sums (it only steers the graph): the scores a search returns are recomputed exactly.
//
// Records sit either inside the index (inline: each point padded to the longest length) or in an
// arena of their own, the index holding a pointer to each (when padding to the longest would
// waste much memory, e.g. one long embedding among many short ones). The two distance functions
// below have the index's signature for these two layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::vectorstores {

struct PointHeader {
  std::uint32_t length;
  float norm;
};
static_assert(sizeof(PointHeader) == 2 * sizeof(float));

// Writes the record of `v` (header, then its floats) to `out`, which has room for
// record_floats(v.size()) floats.
void write_point(std::span<const float> v, float* out);
constexpr std::size_t record_floats(std::size_t length) { return 2 + length; }

// The distance functions, in the index's signature, between two inline records / two pointers to
// records (the third argument is unused), for the instruction set of this machine.
using DistanceFn = float (*)(const void*, const void*, const void*);
DistanceFn inline_distance();
DistanceFn pointer_distance();

}  // namespace corvane::vectorstores
