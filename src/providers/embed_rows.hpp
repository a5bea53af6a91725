// Reading the rows of an embeddings reply.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"
#include "core/json_write.hpp"

namespace corvane::providers {

// The numeric members of an embedding row, each read as a 64-bit float and narrowed to the nearest
// 32-bit float; members that are not numbers are skipped.
inline core::Vector numeric_row(const nlohmann::json& row) {
  core::Vector v;
  v.reserve(row.size());
  for (const auto& x : row)
    if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
  return v;
}

// Which item of a "data" list holds the vector of each input, in input order: the items' "index"
// members when every item has one, otherwise the list order. Those indexes must then number the
// items from 0, each once ("{what}: `index` {} out of range or repeated").
inline core::Result<std::vector<std::size_t>> item_order(const nlohmann::json& items, std::string_view what) {
  std::vector<std::size_t> order(items.size());
  bool indexed = !items.empty();
  for (const auto& item : items) {
    auto it = item.is_object() ? item.find("index") : item.end();
    if (!item.is_object() || it == item.end() || it->is_null()) {
      indexed = false;
      break;
    }
  }
  if (!indexed) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  std::vector<bool> seen(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json& index = items[i].at("index");
    const bool valid = index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0);
    const std::uint64_t at = valid ? index.get<std::uint64_t>() : 0;
    if (!valid || at >= items.size() || seen[at])
      return core::fail(core::Error::provider(
          fmt::format("{}: `index` {} out of range or repeated", what, core::json_dump(index))));
    seen[at] = true;
    order[at] = i;
  }
  return order;
}

}  // namespace corvane::providers
