// Choosing among and rearranging candidates by their embeddings: cosine, maximal marginal
// relevance, near-duplicate filtering, and the long-context reorder.
#pragma once

#include <span>
#include <vector>

#include "core/interfaces.hpp"
#include "core/records.hpp"

namespace corvane::retrieval {

// Over the first min(len a, len b) positions, in 32-bit floats; 0 when either norm is 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Both require as many embeddings as candidates (callers check; it is their input).
std::vector<core::Document> mmr_select(std::span<const float> query, const std::vector<core::Document>& candidates,
                                       const std::vector<core::Vector>& embeddings, std::size_t k, float lambda_mult);
std::vector<core::Document> embedding_redundant_filter(const std::vector<core::Document>& candidates,
                                                       const std::vector<core::Vector>& embeddings, float threshold);
std::vector<core::Document> long_context_reorder(std::vector<core::Document> docs);

}  // namespace corvane::retrieval
