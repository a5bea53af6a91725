// The reranker contract: a component that orders candidate documents for a query.
//
// Implementations are shared through std::shared_ptr and accept concurrent calls from any thread.
// `rerank` blocks until it has an answer; the token cancels the wait. Nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::rerankers {

class Reranker {
 public:
  virtual ~Reranker() = default;
  // Some of `docs`, best first, each a copy with its score set. How many come back is each
  // implementation's rule (`top_k` is a request, not a guarantee).
  virtual core::Result<std::vector<core::Document>> rerank(std::string_view query, std::vector<core::Document> docs,
                                                           std::size_t top_k, const rt::CancelToken& token) = 0;

  // At most `top_k` of `docs`, best first, none of them twice: what a caller that wants a top-k list
  // relies on, whatever a service answers. This default cuts `rerank`'s answer to `top_k`, for
  // implementations whose answer never repeats a candidate.
  virtual core::Result<std::vector<core::Document>> rerank_distinct(std::string_view query,
                                                                    std::vector<core::Document> docs,
                                                                    std::size_t top_k, const rt::CancelToken& token) {
    auto out = rerank(query, std::move(docs), top_k, token);
    if (out && out->size() > top_k) out->resize(top_k);
    return out;
  }
};

using RerankerPtr = std::shared_ptr<Reranker>;

}  // namespace corvane::rerankers
