// The cost tracker's arithmetic and counting rules, and the built-in price sheet row by row.
#include <gtest/gtest.h>

#include "observability/cost_tracker.hpp"

namespace obs = corvane::observability;
using K = obs::ModelCallKind;

namespace {
// Builds an Ended event whose total is the sum of the two token counts. The 7 and 9 fill the
// remaining Usage fields, and no expectation here depends on them.
obs::ModelCallEvent ended(std::string model, std::uint32_t prompt, std::uint32_t completion) {
    return {K::Ended, std::move(model), 0, corvane::core::Usage{prompt, completion, prompt + completion, 7, 9}, {}};
}
}  // namespace

// Mixes events that must count with events that must not, then checks the totals, the entry of
// each model and what survives a reset.
TEST(CostTracker, PricesEndedEventsByTheLongestContainedKeyAndCountsUnpricedOnes) {
    obs::CostTracker t(obs::default_price_sheet());
    t.on_events({
        ended("gpt-4o-mini-2024-07-18", 1000, 500),
        {K::Started, "gpt-4o", 0, {}, {}},
        {K::Failed, "gpt-4o", 0, {}, std::string("provider error: x")},
        {K::Ended, "gpt-4o", 0, std::nullopt, {}},  // no usage: skipped
        ended("my-private-model", 10, 20),
        ended("anthropic.claude-3-haiku-20240307-v1:0", 1'000'000, 0),
    });
    t.on_events({});  // an empty batch changes nothing
    const auto s = t.snapshot();
    // The three calls are gpt-4o-mini, my-private-model and claude-3-haiku. Started, Failed and
    // the Ended event without usage add nothing, while a model without a price still counts.
    EXPECT_EQ(s.calls, 3u);
    // 1,000 + 10 + 1,000,000 prompt tokens; the completion side below is 500 + 20 + 0.
    EXPECT_EQ(s.prompt_tokens, 1'001'010u);
    EXPECT_EQ(s.completion_tokens, 520u);
    // Prices are dollars per million tokens: 0.15 * 0.001 + 0.6 * 0.0005 = 0.00015 + 0.0003 =
    // 0.00045. At the gpt-4o price the same call would cost 0.0075.
    const double mini = 0.15 * (1000 / 1e6) + 0.6 * (500 / 1e6);
    EXPECT_DOUBLE_EQ(s.per_model.at("gpt-4o-mini-2024-07-18").usd, mini);
    EXPECT_DOUBLE_EQ(mini, 0.00045);
    // An unpriced model keeps its call and token counts and costs 0.0, so it stays visible in the
    // snapshot.
    EXPECT_EQ(s.per_model.at("my-private-model"), (obs::ModelCost{1, 10, 20, 0.0}));
    EXPECT_DOUBLE_EQ(s.per_model.at("anthropic.claude-3-haiku-20240307-v1:0").usd, 0.25);
    // Plain "gpt-4o" gets no entry, because its three events were all ignored.
    EXPECT_EQ(s.per_model.size(), 3u);
    EXPECT_DOUBLE_EQ(t.usd(), 0.0 + mini + 0.0 + 0.25);

    // Reset clears the counts and the per-model entries but keeps the price sheet: the next event
    // costs 2.5 + 10 = 12.5.
    t.reset();
    const auto z = t.snapshot();
    EXPECT_EQ(z.calls, 0u);
    EXPECT_TRUE(z.per_model.empty());
    t.on_events({ended("gpt-4o", 1'000'000, 1'000'000)});  // same prices after reset
    EXPECT_DOUBLE_EQ(t.usd(), 12.5);
}

// "anything" contains no named key and falls back to the empty name at 1 per million.
// "very-special-v2" contains "special", which wins over that fallback and gives 10.
TEST(CostTracker, AnEmptyNamedEntryPricesEveryOtherModel) {
    obs::CostTracker t(obs::PriceSheet{{"", {1, 1}}, {"special", {10, 10}}});
    t.on_events({ended("anything", 1'000'000, 0), ended("very-special-v2", 1'000'000, 0)});
    const auto s = t.snapshot();
    EXPECT_DOUBLE_EQ(s.per_model.at("anything").usd, 1.0);
    EXPECT_DOUBLE_EQ(s.per_model.at("very-special-v2").usd, 10.0);
}

TEST(PriceSheet, TheFortySevenBuiltInRows) {
    const std::pair<const char*, obs::Price> rows[] = {
        {"gpt-4o-mini", {0.15, 0.6}},        {"gpt-4o", {2.5, 10}},
        {"gpt-4-turbo", {10, 30}},           {"gpt-4", {30, 60}},
        {"gpt-3.5-turbo", {0.5, 1.5}},       {"o1-mini", {3, 12}},
        {"o1", {15, 60}},                    {"o3-mini", {1.1, 4.4}},
        {"text-embedding-3-large", {0.13, 0}}, {"text-embedding-3-small", {0.02, 0}},
        {"claude-haiku-4", {1, 5}},          {"claude-sonnet-4", {3, 15}},
        {"claude-opus-4-7", {15, 75}},       {"claude-opus-4", {15, 75}},
        {"claude-3-5-sonnet", {3, 15}},      {"claude-3-5-haiku", {0.8, 4}},
        {"claude-3-opus", {15, 75}},         {"claude-3-sonnet", {3, 15}},
        {"claude-3-haiku", {0.25, 1.25}},    {"gemini-2.0-flash", {0.075, 0.3}},
        {"gemini-1.5-flash", {0.075, 0.3}},  {"gemini-1.5-pro", {1.25, 5}},
        {"text-embedding-004", {0.025, 0}},  {"command-r-plus", {2.5, 10}},
        {"command-r", {0.15, 0.6}},          {"embed-english-v3", {0.1, 0}},
        {"embed-multilingual-v3", {0.1, 0}}, {"voyage-3-large", {0.18, 0}},
        {"voyage-3", {0.06, 0}},             {"rerank-2-lite", {0.02, 0}},
        {"rerank-2", {0.05, 0}},             {"jina-embeddings-v3", {0.018, 0}},
        {"jina-reranker-v2", {0.018, 0}},    {"llama-3.3-70b", {0.59, 0.79}},
        {"llama-3.1-70b", {0.59, 0.79}},     {"llama-3.1-8b", {0.05, 0.08}},
        {"mixtral-8x7b", {0.5, 0.5}},        {"mixtral-8x22b", {1.2, 1.2}},
        {"mistral-large", {2, 6}},           {"mistral-small", {0.2, 0.6}},
        {"codestral", {0.3, 0.9}},           {"pixtral-large", {2, 6}},
        {"deepseek-chat", {0.27, 1.1}},      {"deepseek-reasoner", {0.55, 2.19}},
        {"grok-2", {2, 10}},                 {"titan-embed-text-v2", {0.02, 0}},
        {"titan-embed-text-v1", {0.1, 0}},
    };
    const auto sheet = obs::default_price_sheet();
    // Checks the table above as well as the sheet. With equal sizes and every distinct name found,
    // the sheet can hold no row that is absent from the table.
    ASSERT_EQ(std::size(rows), 47u);
    ASSERT_EQ(sheet.size(), 47u);
    for (const auto& [name, price] : rows) {
        auto it = sheet.find(name);
        // Must stop the test on a missing name, since the next line dereferences the iterator.
        ASSERT_NE(it, sheet.end()) << name;
        EXPECT_EQ(it->second, price) << name;
    }
}
