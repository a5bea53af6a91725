// Scorers: each grades one output of a system under test, against an optional expected answer,
// with a number in [0.0, 1.0]. Shared, immutable objects; `score` may run on any number of threads
// at once. The five text scorers complete without waiting; the judge scorer (judge.hpp) calls a model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "eval/metrics.hpp"
#include "rt/cancel.hpp"

namespace corvane::eval {

struct ScoreResult {
    double score = 0.0;
    std::optional<std::string> explanation;
};

class Scorer {
public:
    virtual ~Scorer() = default;
    // The key under which the harness files this scorer's results.
    virtual std::string_view name() const = 0;
    // `input` is the case's input; no built-in scorer reads it.
    virtual core::Result<ScoreResult> score(std::string_view input, std::string_view output,
                                            const std::optional<std::string>& expected,
                                            const rt::CancelToken& token) const = 0;
    // True when `score` completes without waiting: the harness then needs no other thread for it.
    virtual bool immediate() const noexcept { return false; }
};
using ScorerPtr = std::shared_ptr<const Scorer>;

// "exact_match": 1.0 when output and expected are equal after trimming and ASCII folding.
class ExactMatchScorer final : public Scorer {
public:
    std::string_view name() const override { return "exact_match"; }
    bool immediate() const noexcept override { return true; }
    core::Result<ScoreResult> score(std::string_view, std::string_view output, const std::optional<std::string>& expected,
                                    const rt::CancelToken&) const override;
};

// "contains_all": 1.0 when every needle occurs in the output (case-sensitive).
class ContainsAllScorer final : public Scorer {
public:
    explicit ContainsAllScorer(std::vector<std::string> needles) : needles_(std::move(needles)) {}
    std::string_view name() const override { return "contains_all"; }
    bool immediate() const noexcept override { return true; }
    core::Result<ScoreResult> score(std::string_view, std::string_view output, const std::optional<std::string>&,
                                    const rt::CancelToken&) const override;

private:
    std::vector<std::string> needles_;
};

// "levenshtein": the edit-distance ratio of output and expected, in 32-bit arithmetic.
class LevenshteinScorer final : public Scorer {
public:
    std::string_view name() const override { return "levenshtein"; }
    bool immediate() const noexcept override { return true; }
    core::Result<ScoreResult> score(std::string_view, std::string_view output, const std::optional<std::string>& expected,
                                    const rt::CancelToken&) const override;
};

// "jaccard": the word-set similarity of output and expected.
class JaccardScorer final : public Scorer {
public:
    std::string_view name() const override { return "jaccard"; }
    bool immediate() const noexcept override { return true; }
    core::Result<ScoreResult> score(std::string_view, std::string_view output, const std::optional<std::string>& expected,
                                    const rt::CancelToken&) const override;
};

// "regex": 1.0 when the pattern matches anywhere in the output. The pattern is compiled on every
// call, never cached; a bad one fails each call with InvalidInput "RegexScorer pattern: {}".
class RegexScorer final : public Scorer {
public:
    // The pattern is compiled once here; a bad one fails every call to score, as matching it anew would.
    explicit RegexScorer(std::string pattern) : regex_(pattern) {}
    std::string_view name() const override { return "regex"; }
    bool immediate() const noexcept override { return true; }
    core::Result<ScoreResult> score(std::string_view, std::string_view output, const std::optional<std::string>&,
                                    const rt::CancelToken&) const override;

private:
    CompiledRegex regex_;
};

}  // namespace corvane::eval
