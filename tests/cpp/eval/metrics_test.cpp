/*
 * Pins the results of the text metrics, the scorers built on them and the trajectory policies.
 * Edit distance is checked on fixed pairs and then against a plain table-based reference kept
 * here, so a disagreement between the two points at the faster version. The scorer and trajectory
 * tests walk tables of cases, and fractional expectations are written as the arithmetic behind
 * them. Many comparisons are exact, so even a change in rounding or float width fails them.
 */
#include <random>

#include <gtest/gtest.h>

#include "eval/metrics.hpp"
#include "eval/scorers.hpp"
#include "eval/trajectory.hpp"

namespace corvane::eval {
namespace {

std::uint64_t dp_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    // After round i a row holds the distances from the first i symbols of a to each prefix of b,
    // so two rows are enough. For "ab" against "ba" the rows are 0 1 2, then 1 1 1, then 2 1 2,
    // which gives 2.
    std::vector<std::uint64_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), prev[j] + 1, cur[j - 1] + 1});
        std::swap(prev, cur);
    }
    // The last swap left the finished row in prev. With an empty a the loop does not run and row 0
    // yields the length of b.
    return prev[b.size()];
}

TEST(Levenshtein, EdgeCases) {
    struct Case { const char* a; const char* b; std::uint64_t d; };
    // The bytes C3 A9 form one code point, so a distance of 1 to "e" shows that code points are
    // compared; counting bytes would give 2.
    for (const Case& c : {Case{"", "abc", 3}, Case{"ab", "ba", 2}, Case{"flaw", "lawn", 2}, Case{"\xC3\xA9", "e", 1},
                          Case{"h\xC3\xA9llo", "hello", 1}, Case{"", "", 0}, Case{"kitten", "sitting", 3}})
        EXPECT_EQ(levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
}

// The bit-parallel distance against the two-row table, across word boundaries and alphabets.
TEST(Levenshtein, MatchesTableOnRandomTexts) {
    // The fixed seed makes a failing round reproducible from its number.
    std::mt19937 rng(7);
    const std::vector<char32_t> alphabet{U'a', U'b', U'c', U'\u00e9', U'\u4e2d', U'\U0001F600'};
    for (int round = 0; round < 400; ++round) {
        // Lengths run from 0 to 199, so empty texts and texts longer than three 64-bit words can
        // both occur.
        std::vector<char32_t> a(rng() % 200), b(rng() % 200);
        for (auto& c : a) c = alphabet[rng() % alphabet.size()];
        // Odd rounds draw b from the first two letters only, which gives many repeats and leaves
        // some symbols of a without a match in b.
        for (auto& c : b) c = alphabet[rng() % (round % 2 ? 2 : alphabet.size())];
        ASSERT_EQ(levenshtein_cps(a, b), dp_distance(a, b)) << "round " << round;
    }
}

TEST(Metrics, RatiosAndJaccard) {
    EXPECT_EQ(levenshtein_ratio("", ""), 1.0f);
    EXPECT_EQ(levenshtein_ratio("abc", ""), 0.0f);
    // The distance is 2 and the longer text has 4 symbols, so the ratio is 1 - 2/4.
    EXPECT_EQ(levenshtein_ratio("flaw", "lawn"), 0.5f);
    EXPECT_EQ(jaccard_similarity("The cat", "the CAT  the"), 1.0f);
    // Words are compared as sets: one shared word out of three distinct ones. Repeats and case do
    // not count, but punctuation stays part of its word, as the "cat." row shows.
    EXPECT_EQ(jaccard_similarity("a b", "b c"), 1.0f / 3.0f);
    EXPECT_EQ(jaccard_similarity("", "   "), 1.0f);
    EXPECT_EQ(jaccard_similarity("", "x"), 0.0f);
    EXPECT_EQ(jaccard_similarity("cat.", "cat"), 0.0f);
    // Full lower-casing with the final-sigma rule: "ΟΔΟΣ" lower-cases to "οδος" with a final ς.
    EXPECT_EQ(jaccard_similarity("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"), 1.0f);
}

TEST(Scorers, TextScorerTable) {
    struct Case { ScorerPtr scorer; const char* output; std::optional<std::string> expected; double score; };
    auto exact = std::make_shared<ExactMatchScorer>();
    auto lev = std::make_shared<LevenshteinScorer>();
    auto needles = std::make_shared<ContainsAllScorer>(std::vector<std::string>{"foo", "bar"});
    auto none = std::make_shared<ContainsAllScorer>(std::vector<std::string>{});
    // Exact match trims the ends and folds ASCII case, but not É, and inner spaces count. The
    // needles may come in any order but are case-sensitive, and an empty needle list scores 1. For
    // "abcdefg" against "abcd" the ratio is 1 - 3/7, expected as a float quotient widened to
    // double, because 4.0/7.0 computed in double is a different number.
    const Case cases[] = {
        {exact, "  Paris\n", "paris", 1.0}, {exact, "\xC3\x89", "\xC3\xA9", 0.0}, {exact, "a b", "a  b", 0.0},
        {exact, "", "   ", 1.0}, {needles, "bar then foo", std::nullopt, 1.0}, {needles, "Foo bar", std::nullopt, 0.0},
        {none, "anything", std::nullopt, 1.0}, {lev, "", "", 1.0}, {lev, "", "abc", 0.0}, {lev, "flaw", "lawn", 0.5},
        {lev, "abcdefg", "abcd", double(4.0f / 7.0f)},
        {std::make_shared<RegexScorer>("\\d+"), "abc 42", std::nullopt, 1.0},
        {std::make_shared<RegexScorer>("^42$"), "abc 42", std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        // Two different inputs must give the same score, since these scorers judge the output
        // alone.
        for (const char* input : {"q", "another input"}) {
            auto r = c.scorer->score(input, c.output, c.expected, {});
            ASSERT_TRUE(r) << c.output;
            EXPECT_EQ(r->score, c.score) << c.scorer->name() << ": " << c.output;
            EXPECT_FALSE(r->explanation);
        }
    }
}

TEST(Scorers, Failures) {
    struct Case { ScorerPtr scorer; std::optional<std::string> expected; const char* text; };
    const Case cases[] = {
        {std::make_shared<ExactMatchScorer>(), std::nullopt, "invalid input: ExactMatchScorer requires `expected`"},
        {std::make_shared<LevenshteinScorer>(), std::nullopt, "invalid input: LevenshteinScorer requires `expected`"},
        {std::make_shared<JaccardScorer>(), std::nullopt, "invalid input: JaccardScorer requires `expected`"},
    };
    for (const auto& c : cases) {
        auto r = c.scorer->score("", "x", c.expected, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // A malformed pattern does not fail in the constructor; the error comes back from score().
    auto bad = RegexScorer("(").score("", "x", "ignored", {});
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 tests for a prefix, which leaves the regex library's own
    // wording after it open.
    EXPECT_EQ(bad.error().to_string().rfind("invalid input: RegexScorer pattern: parse error: invalid regex `(`: ", 0), 0u)
        << bad.error().to_string();
}

TEST(Metrics, CosineAndJson) {
    const float a[] = {1.0f, 2.0f}, z[] = {0.0f, 0.0f}, c[] = {1.0f, 2.0f, 3.0f};
    // A zero vector has no direction, so the result is defined as 0 instead of the NaN that 0/0
    // would give.
    EXPECT_EQ(*embedding_cosine(a, z), 0.0f);
    EXPECT_EQ(*embedding_cosine(std::span<const float>{}, std::span<const float>{}), 0.0f);
    EXPECT_EQ(embedding_cosine(a, c).error().to_string(), "invalid input: embedding_cosine: length mismatch 2 vs 3");
    EXPECT_TRUE(json_validity(" {} \n"));
    EXPECT_FALSE(json_validity("{} {}"));
    EXPECT_FALSE(json_validity(""));
    EXPECT_FALSE(json_validity("NaN"));
    // These two lines fix the nesting limit: 127 open arrays pass and 128 are refused, even though
    // both texts are balanced.
    EXPECT_TRUE(json_validity(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(json_validity(std::string(128, '[') + std::string(128, ']')));
}

std::vector<TrajectoryStep> steps(std::initializer_list<const char*> names) {
    std::vector<TrajectoryStep> out;
    for (const char* n : names) out.push_back({n, nullptr});
    return out;
}

TEST(Trajectory, PolicyTable) {
    using P = TrajectoryPolicy;
    struct Case { std::vector<TrajectoryStep> a, e; double contains, exact, subseq, lev; };
    // The last column fits names joined with one separator character. "search fetch search" has 19
    // characters and "fetch search" 12, so the distance is 7 and the score 1 - 7/19. A repeated
    // expected name is satisfied by one call under ContainsAll, while Subsequence credits only the
    // matched half.
    const Case cases[] = {
        {steps({"x"}), steps({}), 1.0, 0.0, 1.0, 0.0},
        {steps({}), steps({}), 1.0, 1.0, 1.0, 1.0},
        {steps({}), steps({"a"}), 0.0, 0.0, 0.0, 0.0},
        {steps({"search", "fetch", "search"}), steps({"fetch", "search"}), 1.0, 0.0, 1.0, 1.0 - 7.0 / 19.0},
        {steps({"b", "a"}), steps({"a", "b"}), 1.0, 0.0, 0.5, 1.0 - 2.0 / 3.0},
        {steps({"search"}), steps({"search", "search"}), 1.0, 0.0, 0.5, 1.0 - 7.0 / 13.0},
        {steps({"Search"}), steps({"search"}), 0.0, 0.0, 0.0, 0.0 + 1.0 - 1.0 / 6.0},
        {steps({"ab"}), steps({"a", "b"}), 0.0, 0.0, 0.0, 1.0 - 1.0 / 3.0},
        {steps({""}), steps({}), 1.0, 0.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_trajectory(c.a, c.e, P::ContainsAll), c.contains);
        EXPECT_EQ(evaluate_trajectory(c.a, c.e, P::ExactOrder), c.exact);
        EXPECT_EQ(evaluate_trajectory(c.a, c.e, P::Subsequence), c.subseq);
        // The subtraction and division can round differently from the literals, so this column
        // allows a few units in the last place.
        EXPECT_DOUBLE_EQ(evaluate_trajectory(c.a, c.e, P::Levenshtein), c.lev);
    }
    auto with_input = steps({"a"});
    // Only the names decide the match: a step with an input still equals one whose input is null.
    with_input[0].input = {{"q", 1}};
    EXPECT_EQ(evaluate_trajectory(with_input, steps({"a"}), P::ExactOrder), 1.0);
}

}  // namespace
}  // namespace corvane::eval
