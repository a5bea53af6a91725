/*
 * Checks the equality used for metadata filters and the matching built on it. A table first
 * compares pairs of JSON values directly, then whole filters are matched against metadata, where
 * the same strictness must show.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "retrieval/metadata_filter.hpp"

namespace corvane::retrieval {
namespace {

using json = nlohmann::json;

TEST(MetadataFilter, StrictJsonEquality) {
  struct Case {
    json a, b;
    bool equal;
  };
  // The pair of -1 and the largest unsigned 64-bit value has the same bits, so comparing after a
  // cast would wrongly call them equal. Arrays and objects apply the number rule to their elements
  // too.
  const Case cases[] = {
      {json(1), json(1.0), false},          // an integer never equals a float
      {json(1), json(1u), true},            // signed and unsigned integers by value
      {json(-1), json(std::uint64_t(-1)), false},
      {json(1.5), json(1.5), true},
      {json("2024"), json(2024), false},
      {json(nullptr), json(nullptr), true},
      {json(true), json(1), false},
      {json::array({1, 2}), json::array({1, 2}), true},
      {json::array({1, 2}), json::array({2, 1}), false},
      {json::array({1}), json::array({1.0}), false},
      {json{{"a", 1}}, json{{"a", 1}}, true},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
      {json{{"a", 1}}, json{{"a", 1.0}}, false},
  };
  // Both orders are tried, because a rule that looks only at the left value's type could pass one
  // way and fail the other.
  for (const auto& c : cases) {
    EXPECT_EQ(json_strict_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_strict_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(MetadataFilter, EveryFilterKeyMustMatch) {
  const json meta{{"year", 2020}, {"lang", "en"}};
  EXPECT_TRUE(metadata_matches(meta, json{{"year", 2020}}));
  EXPECT_TRUE(metadata_matches(meta, json{{"year", 2020}, {"lang", "en"}}));
  EXPECT_FALSE(metadata_matches(json{{"year", 2020.0}}, json{{"year", 2020}}));
  EXPECT_FALSE(metadata_matches(json{{"lang", "en"}}, json{{"year", 2020}}));
  // An absent key is not the same as a null value, so a filter asking for null does not match
  // metadata that lacks the key.
  EXPECT_FALSE(metadata_matches(meta, json{{"missing", nullptr}}));
  EXPECT_TRUE(metadata_matches(json::object(), json::object()));
  EXPECT_TRUE(metadata_matches(json(nullptr), json::object()));  // null metadata is the empty map
  EXPECT_FALSE(metadata_matches(json(nullptr), json{{"year", 2020}}));
}

}  // namespace
}  // namespace corvane::retrieval
