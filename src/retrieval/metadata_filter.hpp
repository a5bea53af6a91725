// The metadata filter rule of the in-process vector stores: every key of the filter must be present
// in the metadata with a value equal under strict JSON equality.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace corvane::retrieval {

// Strict JSON equality: values of different kinds never compare equal, and an integer never
// equals a floating-point number (1 and 1.0 differ); integers compare by value whatever their
// sign representation; arrays element by element; objects by keys and values.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;

// True when every entry of `filter` (a JSON object) is in `metadata` with an equal value. An empty
// filter matches everything; metadata that is not an object (null included) matches only an empty
// filter.
bool metadata_matches(const nlohmann::json& metadata, const nlohmann::json& filter) noexcept;

}  // namespace corvane::retrieval
