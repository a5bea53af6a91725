// Only the index's own distance is computed here; it may use fused multiply-adds and any order.
#include "vectorstores/hnsw/prefix_cosine_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvane::vectorstores {
namespace {

// One copy per instruction-set level, chosen when the library loads. ThreadSanitizer runs the
// chooser before it is itself set up, so its builds keep the baseline copy only.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_SIMD_CLONES
#else
#define CORVANE_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

using v16 = float __attribute__((vector_size(64), aligned(4)));  // unaligned loads

struct Sums {
  float dot, sa, sb;
};

template <bool Norms>
[[gnu::always_inline]] inline Sums sums(const float* x, const float* y, std::size_t n) {
  v16 d0{}, d1{}, a0{}, b0{};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const v16 x0 = *reinterpret_cast<const v16*>(x + i), x1 = *reinterpret_cast<const v16*>(x + i + 16);
    const v16 y0 = *reinterpret_cast<const v16*>(y + i), y1 = *reinterpret_cast<const v16*>(y + i + 16);
    d0 += x0 * y0;
    d1 += x1 * y1;
    if constexpr (Norms) {
      a0 += x0 * x0 + x1 * x1;
      b0 += y0 * y0 + y1 * y1;
    }
  }
  for (; i + 16 <= n; i += 16) {
    const v16 x0 = *reinterpret_cast<const v16*>(x + i), y0 = *reinterpret_cast<const v16*>(y + i);
    d0 += x0 * y0;
    if constexpr (Norms) {
      a0 += x0 * x0;
      b0 += y0 * y0;
    }
  }
  d0 += d1;
  Sums s{0.0f, 0.0f, 0.0f};
  for (int l = 0; l < 16; ++l) {
    s.dot += d0[l];
    if constexpr (Norms) {
      s.sa += a0[l];
      s.sb += b0[l];
    }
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

CORVANE_SIMD_CLONES
float distance(const PointHeader* a, const PointHeader* b) noexcept {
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

}  // namespace

float inline_distance(const void* a, const void* b, const void*) {
  return distance(static_cast<const PointHeader*>(a), static_cast<const PointHeader*>(b));
}

float pointer_distance(const void* a, const void* b, const void*) {
  const PointHeader *pa, *pb;
  std::memcpy(&pa, a, sizeof pa);
  std::memcpy(&pb, b, sizeof pb);
  return distance(pa, pb);
}

void write_point(std::span<const float> v, float* out) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  PointHeader h{std::uint32_t(v.size()), std::sqrt(s)};
  std::memcpy(out, &h, sizeof h);
  if (!v.empty()) std::memcpy(out + 2, v.data(), v.size() * sizeof(float));
}

float prefix_cosine_distance(const PointHeader* a, const PointHeader* b) noexcept { return distance(a, b); }

}  // namespace corvane::vectorstores
