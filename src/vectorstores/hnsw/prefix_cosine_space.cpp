// Only the index's own distance is computed here; it may use fused multiply-adds and any order.
#include "vectorstores/hnsw/prefix_cosine_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

// The vector helpers below are always inlined into the per-instruction-set functions, so the
// calling convention of wide vectors never applies to them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane::vectorstores {
namespace {

using v16 = float __attribute__((vector_size(64), aligned(4)));  // unaligned loads

struct Sums {
  float dot, sa, sb;
};

using v8 = float __attribute__((vector_size(32)));
using v4 = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline v16 load(const float* p) { return *reinterpret_cast<const v16*>(p); }

// The sum of the sixteen lanes, folded in halves.
[[gnu::always_inline]] inline float lane_sum(v16 v) {
  v8 lo, hi;
  std::memcpy(&lo, &v, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
  const v8 h = lo + hi;
  v4 a, b;
  std::memcpy(&a, &h, sizeof a);
  std::memcpy(&b, reinterpret_cast<const char*>(&h) + sizeof a, sizeof b);
  const v4 q = a + b;
  return (q[0] + q[2]) + (q[1] + q[3]);
}

// Sixty-four components per step in four independent sums, so that the loads of a vector that
// is not in cache yet overlap.
template <bool Norms>
[[gnu::always_inline]] inline Sums sums(const float* x, const float* y, std::size_t n) {
  v16 d0{}, d1{}, d2{}, d3{}, a0{}, b0{};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const v16 x0 = load(x + i), x1 = load(x + i + 16), x2 = load(x + i + 32), x3 = load(x + i + 48);
    const v16 y0 = load(y + i), y1 = load(y + i + 16), y2 = load(y + i + 32), y3 = load(y + i + 48);
    d0 += x0 * y0;
    d1 += x1 * y1;
    d2 += x2 * y2;
    d3 += x3 * y3;
    if constexpr (Norms) {
      a0 += x0 * x0 + x1 * x1 + x2 * x2 + x3 * x3;
      b0 += y0 * y0 + y1 * y1 + y2 * y2 + y3 * y3;
    }
  }
  for (; i + 16 <= n; i += 16) {
    const v16 x0 = load(x + i), y0 = load(y + i);
    d0 += x0 * y0;
    if constexpr (Norms) {
      a0 += x0 * x0;
      b0 += y0 * y0;
    }
  }
  Sums s{lane_sum((d0 + d1) + (d2 + d3)), 0.0f, 0.0f};
  if constexpr (Norms) {
    s.sa = lane_sum(a0);
    s.sb = lane_sum(b0);
  }
  for (; i < n; ++i) {
    s.dot += x[i] * y[i];
    if constexpr (Norms) {
      s.sa += x[i] * x[i];
      s.sb += y[i] * y[i];
    }
  }
  return s;
}

[[gnu::always_inline]] inline float distance(const PointHeader* a, const PointHeader* b) noexcept {
  const std::size_t n = std::min(a->length, b->length);
  if (n == 0) return 1.0f;
  const float* x = reinterpret_cast<const float*>(a + 1);
  const float* y = reinterpret_cast<const float*>(b + 1);
  float dot, denom;
  if (a->length == b->length) {
    dot = sums<false>(x, y, n).dot;
    denom = a->norm * b->norm;
  } else {
    const Sums s = sums<true>(x, y, n);
    dot = s.dot;
    denom = std::sqrt(s.sa) * std::sqrt(s.sb);
  }
  const float d = 1.0f - dot / std::max(denom, 1e-12f);
  // The graph's heaps need an order: a point whose distance is not a number is farthest.
  return std::isnan(d) ? 3.0f : d;
}

// The index calls its distance through a pointer for every candidate: each layout gets one
// function per instruction-set level, with the kernel inlined, and the pointer is chosen once.
#define CORVANE_DISTANCES(suffix, attr)                                                       \
  attr float inline_##suffix(const void* a, const void* b, const void*) {                    \
    return distance(static_cast<const PointHeader*>(a), static_cast<const PointHeader*>(b)); \
  }                                                                                          \
  attr float pointer_##suffix(const void* a, const void* b, const void*) {                   \
    const PointHeader *pa, *pb;                                                              \
    std::memcpy(&pa, a, sizeof pa);                                                          \
    std::memcpy(&pb, b, sizeof pb);                                                          \
    return distance(pa, pb);                                                                 \
  }

CORVANE_DISTANCES(v4, __attribute__((target("arch=x86-64-v4"))))
CORVANE_DISTANCES(v3, __attribute__((target("arch=x86-64-v3"))))
CORVANE_DISTANCES(base, )

int level() {
  static const int l = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") ? 4 : __builtin_cpu_supports("x86-64-v3") ? 3 : 0;
  }();
  return l;
}

}  // namespace

DistanceFn inline_distance() {
  switch (level()) {
    case 4: return &inline_v4;
    case 3: return &inline_v3;
    default: return &inline_base;
  }
}

DistanceFn pointer_distance() {
  switch (level()) {
    case 4: return &pointer_v4;
    case 3: return &pointer_v3;
    default: return &pointer_base;
  }
}

void write_point(std::span<const float> v, float* out) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  PointHeader h{std::uint32_t(v.size()), std::sqrt(s)};
  std::memcpy(out, &h, sizeof h);
  if (!v.empty()) std::memcpy(out + 2, v.data(), v.size() * sizeof(float));
}


}  // namespace corvane::vectorstores
