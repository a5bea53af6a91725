// Built with -ffp-contract=off: a fused multiply-add would change the scores' last bits.
#include "vectorstores/memory/lane_arena.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::vectorstores {
namespace {

// One copy per instruction-set level, chosen when the library loads. ThreadSanitizer runs the
// chooser before it is itself set up, so its builds keep the baseline copy only.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_SIMD_CLONES
#else
#define CORVANE_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

constexpr std::size_t L = LaneArena::kLanes;
using v8 = float __attribute__((vector_size(L * sizeof(float))));
static_assert(sizeof(v8) == L * sizeof(float));

inline float finish(float dot, float sq, float query_norm, std::size_t n) {
  if (n == 0 || query_norm == 0.0f || sq == 0.0f) return 0.0f;
  return dot / (std::sqrt(sq) * query_norm);
}

inline v8 load(const float* p) { return *reinterpret_cast<const v8*>(p); }

// Four blocks at once, every lane summing over the same n components: four independent chains
// keep the adders busy. The accumulators are named, not an array, so that they stay in registers.
template <bool Square>
[[gnu::always_inline]] inline void lanes4_body(const float* const* data, const float* q, std::size_t n, v8* dot,
                                               v8* sq) {
  const float *p0 = data[0], *p1 = data[1], *p2 = data[2], *p3 = data[3];
  v8 d0{}, d1{}, d2{}, d3{}, s0{}, s1{}, s2{}, s3{};
  for (std::size_t t = 0; t < n; ++t) {
    const float qt = q[t];
    const v8 x0 = load(p0 + t * L), x1 = load(p1 + t * L), x2 = load(p2 + t * L), x3 = load(p3 + t * L);
    d0 = d0 + x0 * qt;
    d1 = d1 + x1 * qt;
    d2 = d2 + x2 * qt;
    d3 = d3 + x3 * qt;
    if constexpr (Square) {
      s0 = s0 + x0 * x0;
      s1 = s1 + x1 * x1;
      s2 = s2 + x2 * x2;
      s3 = s3 + x3 * x3;
    }
  }
  dot[0] = d0, dot[1] = d1, dot[2] = d2, dot[3] = d3;
  sq[0] = s0, sq[1] = s1, sq[2] = s2, sq[3] = s3;
}

template <bool Square>
[[gnu::always_inline]] inline void lanes1_body(const float* data, const float* q, std::size_t n, v8* dot, v8* sq) {
  v8 d{}, s{};
  for (std::size_t t = 0; t < n; ++t) {
    const v8 x = load(data + t * L);
    d = d + x * q[t];
    if constexpr (Square) s = s + x * x;
  }
  *dot = d;
  *sq = s;
}

CORVANE_SIMD_CLONES
void lanes4(const float* const* data, const float* q, std::size_t n, bool square, v8* dot, v8* sq) {
  if (square) {
    lanes4_body<true>(data, q, n, dot, sq);
  } else {
    lanes4_body<false>(data, q, n, dot, sq);
  }
}

CORVANE_SIMD_CLONES
void lanes1(const float* data, const float* q, std::size_t n, bool square, v8* dot, v8* sq) {
  if (square) {
    lanes1_body<true>(data, q, n, dot, sq);
  } else {
    lanes1_body<false>(data, q, n, dot, sq);
  }
}

}  // namespace

void LaneArena::FreeAligned::operator()(float* p) const noexcept { std::free(p); }

float LaneArena::norm(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s = s + x * x;
  return std::sqrt(s);
}

float LaneArena::score_reference(std::span<const float> query, float query_norm, std::span<const float> stored) {
  const std::size_t n = std::min(query.size(), stored.size());
  float dot = 0.0f, sq = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot = dot + query[i] * stored[i];
    sq = sq + stored[i] * stored[i];
  }
  return finish(dot, sq, query_norm, n);
}

void LaneArena::write_lane(std::size_t slot, std::span<const float> v) {
  Block& b = blocks_[slot / L];
  const std::size_t lane = slot % L;
  if (v.size() > b.width) {
    // Widen the block: a new zeroed buffer with the old lanes copied over.
    const std::size_t bytes = (v.size() * L * sizeof(float) + 63) / 64 * 64;
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    if (b.data) std::memcpy(p, b.data.get(), b.width * L * sizeof(float));
    b.data.reset(p);
    b.width = v.size();
  }
  float* base = b.data.get();
  for (std::size_t t = 0; t < v.size(); ++t) base[t * L + lane] = v[t];
  for (std::size_t t = v.size(); t < b.width; ++t) base[t * L + lane] = 0.0f;
  float s = 0.0f;
  for (float x : v) s = s + x * x;
  lengths_[slot] = v.size();
  square_sums_[slot] = s;
}

void LaneArena::push_back(std::span<const float> v) {
  if (lengths_.size() % L == 0) blocks_.emplace_back();
  lengths_.push_back(0);
  square_sums_.push_back(0.0f);
  write_lane(lengths_.size() - 1, v);
}

void LaneArena::assign(std::size_t slot, std::span<const float> v) { write_lane(slot, v); }

void LaneArena::copy_lane(std::size_t from, std::size_t to) {
  const Block& src = blocks_[from / L];
  const std::size_t n = lengths_[from];
  // Gather the lane into a row first: the source and target may share a block.
  std::vector<float> row(n);
  for (std::size_t t = 0; t < n; ++t) row[t] = src.data[t * L + from % L];
  write_lane(to, row);
}

void LaneArena::remove_by_swap(std::size_t slot) {
  const std::size_t last = lengths_.size() - 1;
  if (slot != last) copy_lane(last, slot);
  // Clear the vacated lane so a later slot there starts from zeros.
  Block& b = blocks_[last / L];
  for (std::size_t t = 0; t < b.width; ++t) b.data[t * L + last % L] = 0.0f;
  lengths_.pop_back();
  square_sums_.pop_back();
  if (lengths_.size() % L == 0) blocks_.pop_back();
}

void LaneArena::score_one_block(std::size_t b, std::span<const float> query, float query_norm, float* out) const {
  const std::size_t first = b * L;
  const std::size_t valid = std::min(L, lengths_.size() - first);
  const float* data = blocks_[b].data.get();
  for (std::size_t j = 0; j < L; ++j) out[j] = 0.0f;
  for (std::size_t j = 0; j < valid; ++j) {
    const std::size_t n = std::min(query.size(), lengths_[first + j]);
    float dot = 0.0f, sq = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
      const float x = data[t * L + j];
      dot = dot + query[t] * x;
      sq = sq + x * x;
    }
    out[j] = finish(dot, sq, query_norm, n);
  }
}

void LaneArena::score_blocks(std::size_t first, std::size_t count, std::span<const float> query, float query_norm,
                             float* out) const {
  const std::size_t qn = query.size();
  // A block is "uniform" when every slot in it is at least as long as the query: all lanes then
  // sum the same qn components. The square sums must be recomputed only over that prefix when
  // some slot is longer than the query; otherwise the stored whole-embedding sums are the same.
  auto uniform = [&](std::size_t b, bool& longer) {
    const std::size_t lo = b * L, hi = std::min(lo + L, lengths_.size());
    for (std::size_t s = lo; s < hi; ++s) {
      if (lengths_[s] < qn) return false;
      if (lengths_[s] > qn) longer = true;
    }
    return true;
  };
  auto emit = [&](std::size_t b, const v8& dot, const v8& sq, bool computed_sq, float* dst) {
    const std::size_t lo = b * L, valid = std::min(L, lengths_.size() - lo);
    for (std::size_t j = 0; j < L; ++j) {
      dst[j] = j < valid ? finish(dot[j], computed_sq ? sq[j] : square_sums_[lo + j], query_norm, qn) : 0.0f;
    }
  };

  std::size_t i = 0;
  while (i < count) {
    const std::size_t b = first + i;
    bool longer = false;
    if (qn == 0 || !uniform(b, longer)) {
      score_one_block(b, query, query_norm, out + i * L);
      ++i;
      continue;
    }
    // Try to take four uniform blocks together.
    bool group = i + 4 <= count;
    bool longer4 = longer;
    for (std::size_t g = 1; group && g < 4; ++g) group = uniform(b + g, longer4);
    if (group) {
      const float* data[4] = {blocks_[b].data.get(), blocks_[b + 1].data.get(), blocks_[b + 2].data.get(),
                              blocks_[b + 3].data.get()};
      v8 dot[4], sq[4];
      lanes4(data, query.data(), qn, longer4, dot, sq);
      for (std::size_t g = 0; g < 4; ++g) emit(b + g, dot[g], sq[g], longer4, out + (i + g) * L);
      i += 4;
    } else {
      v8 dot[1], sq[1];
      lanes1(blocks_[b].data.get(), query.data(), qn, longer, dot, sq);
      emit(b, dot[0], sq[0], longer, out + i * L);
      ++i;
    }
  }
}

}  // namespace corvane::vectorstores
