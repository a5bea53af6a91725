// Prices of hosted models, in US dollars per 1,000,000 tokens, and the lookup that also finds
// versioned names ("gpt-4o-mini-2024-07-18", "anthropic.claude-3-haiku-...-v1:0") under their
// short key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::observability {

struct Price {
    double input = 0;   // per 1,000,000 prompt tokens
    double output = 0;  // per 1,000,000 completion tokens; 0 for input-only models
    friend bool operator==(const Price&, const Price&) = default;
};

// Model name (case kept) to its price. Unordered: lookups do not depend on insertion order except
// among equally long partial matches.
using PriceSheet = std::unordered_map<std::string, Price>;

// The entry named exactly `model`; otherwise, comparing ASCII-lower-cased, the entry with the
// longest name contained in `model` (an empty name matches every model). Nothing when no entry
// matches.
std::optional<Price> lookup(const PriceSheet& sheet, std::string_view model);

// The built-in sheet of the major hosted chat, embedding and rerank models.
PriceSheet default_price_sheet();

}  // namespace corvane::observability
