// The embeddings of the in-memory store in a dense arena of slots, scored exactly.
//
// Slots are grouped in blocks of kLanes; inside a block the embeddings are stored component-major
// (component t of lane j at t * kLanes + j), so that one vector operation advances the sums of
// kLanes candidates while each lane still sums its own candidate in index order, in 32-bit floats.
// The scores are therefore bit for bit those of the plain sequential loop.
//
// A block's width is the longest embedding it holds; lanes of shorter embeddings are padded with
// zeros that are never summed. Not thread-safe: the store's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvane::vectorstores {

class LaneArena {
 public:
  static constexpr std::size_t kLanes = 8;

  std::size_t size() const noexcept { return lengths_.size(); }
  std::size_t blocks() const noexcept { return blocks_.size(); }

  // Appends a slot holding `v`.
  void push_back(std::span<const float> v);
  // Replaces the embedding of `slot`.
  void assign(std::size_t slot, std::span<const float> v);
  // Moves the last slot's embedding into `slot` (when they differ) and drops the last slot.
  void remove_by_swap(std::size_t slot);

  std::size_t length(std::size_t slot) const noexcept { return lengths_[slot]; }

  // Scores the slots of blocks [first, first + count) against `query`, writing count * kLanes
  // scores to `out` (lanes past the last slot get 0). The score of a slot:
  //   n = min(query length, stored length); dot and the stored square sum run over the first n
  //   components; 0 when n, `query_norm` or that square sum is 0; else dot / (sqrt(sq) * query_norm).
  void score_blocks(std::size_t first, std::size_t count, std::span<const float> query, float query_norm,
                    float* out) const;

  // The plain sequential form of one score, the reference the lanes reproduce.
  static float score_reference(std::span<const float> query, float query_norm, std::span<const float> stored);
  // sqrt of the sum of squares, in index order.
  static float norm(std::span<const float> v);

 private:
  struct FreeAligned {
    void operator()(float* p) const noexcept;
  };
  struct Block {
    std::size_t width = 0;  // components per lane
    std::unique_ptr<float[], FreeAligned> data;
  };

  void write_lane(std::size_t slot, std::span<const float> v);
  void copy_lane(std::size_t from, std::size_t to);
  void score_one_block(std::size_t b, std::span<const float> query, float query_norm, float* out) const;

  std::vector<Block> blocks_;
  std::vector<std::size_t> lengths_;
  std::vector<float> square_sums_;  // over the whole embedding, in index order
};

}  // namespace corvane::vectorstores
