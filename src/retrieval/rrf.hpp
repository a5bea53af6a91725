// Weighted reciprocal-rank fusion, shared by the fusion retrievers and the ensemble reranker.
#pragma once

#include <span>
#include <vector>

#include "core/records.hpp"

namespace corvane::retrieval {

struct RankedList {
  std::vector<core::Document> docs;
  float weight = 1.0f;
};

// The document at 0-based position r of a list adds weight / (rrf_k + (r + 1)) (32-bit floats) to
// its fused score; a document is keyed by its id, else its content; the first copy met is kept.
// Lists of weight 0.0 are skipped whole. The result is sorted by fused score, highest first, cut
// to `k`, each document carrying its fused score.
std::vector<core::Document> rrf_fuse(std::span<RankedList> lists, float rrf_k, std::size_t k);

}  // namespace corvane::retrieval
