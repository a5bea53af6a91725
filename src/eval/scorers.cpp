/*
 * Turns the text metrics into scorer results. Each method hands the output, with the expected text
 * or the scorer's own configuration, to one metric and wraps the answer without an explanation.
 * Yes/no answers become 1.0 or 0.0, while ratios pass through graded. A missing expected answer or
 * a failed search comes back as an error, not as a score of 0.0.
 */
#include "eval/scorers.hpp"

#include <algorithm>

#include "eval/metrics.hpp"

namespace corvane::eval {
namespace {

core::Result<ScoreResult> graded(double v) { return ScoreResult{std::clamp(v, 0.0, 1.0), std::nullopt}; }

}  // namespace

core::Result<ScoreResult> ExactMatchScorer::score(std::string_view, std::string_view output,
                                                  const std::optional<std::string>& expected,
                                                  const rt::CancelToken&) const {
    // Only an absent answer is refused; an empty one is compared like other text.
    if (!expected) return core::fail(core::Error::invalid_input("ExactMatchScorer requires `expected`"));
    return ScoreResult{exact_match(output, *expected) ? 1.0 : 0.0, std::nullopt};
}

core::Result<ScoreResult> ContainsAllScorer::score(std::string_view, std::string_view output,
                                                   const std::optional<std::string>&, const rt::CancelToken&) const {
    return ScoreResult{contains_all(output, needles_) ? 1.0 : 0.0, std::nullopt};
}

core::Result<ScoreResult> LevenshteinScorer::score(std::string_view, std::string_view output,
                                                   const std::optional<std::string>& expected,
                                                   const rt::CancelToken&) const {
    if (!expected) return core::fail(core::Error::invalid_input("LevenshteinScorer requires `expected`"));
    // "kitten" against "sitting" has distance 3 and longer length 7, so the score is about 4/7, or
    // 0.571.
    return graded(double(levenshtein_ratio(output, *expected)));
}

core::Result<ScoreResult> JaccardScorer::score(std::string_view, std::string_view output,
                                               const std::optional<std::string>& expected,
                                               const rt::CancelToken&) const {
    if (!expected) return core::fail(core::Error::invalid_input("JaccardScorer requires `expected`"));
    // "a b c" against "b c d" shares 2 of 4 distinct words and scores 0.5.
    return graded(double(jaccard_similarity(output, *expected)));
}

core::Result<ScoreResult> RegexScorer::score(std::string_view, std::string_view output,
                                             const std::optional<std::string>&, const rt::CancelToken&) const {
    auto m = regex_.search(output);
    // `m` tells whether the search ran and `*m` whether it matched, so a bad pattern stays
    // distinct from a plain mismatch.
    if (!m) return core::fail(core::Error::invalid_input("RegexScorer pattern: " + m.error().to_string()));
    return ScoreResult{*m ? 1.0 : 0.0, std::nullopt};
}

}  // namespace corvane::eval
