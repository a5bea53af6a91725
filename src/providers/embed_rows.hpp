// The numeric members of an embedding row, each read as a 64-bit float and narrowed to the nearest
// 32-bit float; members that are not numbers are skipped.
#pragma once

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"

namespace corvane::providers {

inline core::Vector numeric_row(const nlohmann::json& row) {
  core::Vector v;
  v.reserve(row.size());
  for (const auto& x : row)
    if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
  return v;
}

}  // namespace corvane::providers
