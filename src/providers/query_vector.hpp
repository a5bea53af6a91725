// What embed_query makes of the rows of a one-text request.
#pragma once

#include <utility>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::providers {

// The last row; "embed_query: empty result" when there is none, and a failed request's error as it is.
inline core::Result<core::Vector> last_vector(core::Result<std::vector<core::Vector>> rows) {
  if (!rows) return core::fail(std::move(rows.error()));
  if (rows->empty()) return core::fail(core::Error::provider("embed_query: empty result"));
  return std::move(rows->back());
}

}  // namespace corvane::providers
