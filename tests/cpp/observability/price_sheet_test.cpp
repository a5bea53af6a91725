/*
 * Checks how a model name becomes a price: an exact key first, then the longest key contained in
 * the lower-cased name, then the entry with the empty name, and otherwise nullopt. One test uses
 * the built-in sheet, the other small sheets made by hand.
 */
#include "observability/price_sheet.hpp"

#include <gtest/gtest.h>

namespace corvane::observability {
namespace {

TEST(PriceSheet, LookupFindsExactThenLongestContainedKey) {
    const PriceSheet sheet = default_price_sheet();
    EXPECT_EQ(sheet.size(), 47u);
    struct Case {
        const char* model;
        std::optional<Price> want;
    } cases[] = {
        {"gpt-4o", Price{2.5, 10}},
        {"gpt-4o-mini-2024-07-18", Price{0.15, 0.6}},  // longest contained key, not gpt-4o or gpt-4
        {"GPT-4O", Price{2.5, 10}},                      // lower-cased scan
        {"anthropic.claude-3-haiku-20240307-v1:0", Price{0.25, 1.25}},
        {"claude-opus-4-7-20260101", Price{15, 75}},
        {"my-private-model", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup(sheet, c.model), c.want) << c.model;
}

TEST(PriceSheet, EmptyNameIsTheDefaultAndCaseIsKeptForExactMatches) {
    PriceSheet sheet{{"", {1, 2}}, {"Mixed", {3, 4}}, {"mixed-long", {5, 6}}};
    EXPECT_EQ(lookup(sheet, "anything"), (Price{1, 2}));
    EXPECT_EQ(lookup(sheet, "Mixed"), (Price{3, 4}));
    // Lower-casing gives "mixed-long-v2", which contains "mixed-long".
    EXPECT_EQ(lookup(sheet, "MIXED-LONG-v2"), (Price{5, 6}));
    EXPECT_EQ(lookup(PriceSheet{}, "gpt-4o"), std::nullopt);
    // Containment runs one way: the key must lie inside the model name, so a name that is only
    // part of a key finds nothing.
    EXPECT_EQ(lookup(PriceSheet{{"a-much-longer-key", {1, 1}}}, "a-much"), std::nullopt);
}

}  // namespace
}  // namespace corvane::observability
