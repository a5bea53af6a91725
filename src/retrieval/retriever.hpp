// The retriever contract: a component that answers a query text with ranked documents.
//
// Implementations are shared through std::shared_ptr and accept concurrent calls from any thread.
// `retrieve` blocks until it has an answer; the token cancels the wait. Nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::retrieval {

class Retriever {
 public:
  virtual ~Retriever() = default;
  // At most about `k` documents, best first, each a copy with its score set.
  virtual core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                             const rt::CancelToken& token) = 0;
};

using RetrieverPtr = std::shared_ptr<Retriever>;

// k × factor (2k, 4k, ...) without wrapping: a product past the range stays at the largest count.
inline std::size_t saturating_mul(std::size_t k, std::size_t factor) {
  std::size_t out;
  if (__builtin_mul_overflow(k, factor, &out)) return static_cast<std::size_t>(-1);
  return out;
}

}  // namespace corvane::retrieval
