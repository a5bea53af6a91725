// What embed_query and embed_documents make of the rows a service sent for their texts. A row count
// that differs from the number of texts fails: the vectors would sit beside the wrong texts.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/interfaces.hpp"

namespace corvane::providers {

// The rows of an `expected`-text request; a failed request's error as it is.
inline core::Result<std::vector<core::Vector>> expect_vectors(core::Result<std::vector<core::Vector>> rows,
                                                              std::size_t expected) {
  if (!rows) return core::fail(std::move(rows.error()));
  if (rows->size() != expected)
    return core::fail(
        core::Error::provider(fmt::format("embeddings: expected {} vectors, got {}", expected, rows->size())));
  return rows;
}

// The one row of a one-text request: "embed_query: empty result" when there is none.
inline core::Result<core::Vector> only_vector(core::Result<std::vector<core::Vector>> rows) {
  if (!rows) return core::fail(std::move(rows.error()));
  if (rows->empty()) return core::fail(core::Error::provider("embed_query: empty result"));
  auto one = expect_vectors(std::move(rows), 1);
  if (!one) return core::fail(std::move(one.error()));
  return std::move(one->front());
}

}  // namespace corvane::providers
