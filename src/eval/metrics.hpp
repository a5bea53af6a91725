// Deterministic text metrics: edit distance, word-set overlap, exact and substring matches,
// regular-expression search, JSON validity, cosine of embeddings and the Luhn check. Pure
// functions of their arguments, safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "text/pii.hpp"

namespace corvane::eval {

// Edit distance counted in Unicode scalar values; insertion, deletion and substitution cost 1.
std::uint64_t levenshtein(std::string_view a, std::string_view b);
// The same over code-point sequences.
std::uint64_t levenshtein_cps(std::span<const char32_t> a, std::span<const char32_t> b);
// 1.0 when both are empty, else (M - d) / M in 32-bit arithmetic, M the longer length.
float levenshtein_ratio(std::string_view a, std::string_view b);
float levenshtein_ratio_cps(std::span<const char32_t> a, std::span<const char32_t> b);

// |A ∩ B| / |A ∪ B| over the sets of lower-cased, white-space-separated words; 1.0 for two empty sets.
float jaccard_similarity(std::string_view a, std::string_view b);

// Trimmed of White_Space, then equal byte for byte with ASCII letters folded.
bool exact_match(std::string_view actual, std::string_view expected);
bool contains_all(std::string_view text, const std::vector<std::string>& needles);
bool contains_any(std::string_view text, const std::vector<std::string>& needles);

// Compiles `pattern` anew (the callers' regular-expression syntax) and searches `text`
// unanchored. A bad pattern: Parse "invalid regex `{}`: {}".
core::Result<bool> regex_match(std::string_view text, std::string_view pattern);

// A pattern compiled once, for matching many texts: regex_match's engine and its error for a bad pattern.
// Safe to share between threads; each thread that searches gets a copy of its own (the engine's
// shared state serialises threads that search one compiled pattern at once).
class CompiledRegex {
public:
    explicit CompiledRegex(std::string_view pattern);
    core::Result<bool> search(std::string_view text) const;

private:
    std::string pattern_;
    std::uint64_t id_;  // keys the threads' copies; never reused
    std::shared_ptr<const text::PiiPattern> compiled_;
    std::string error_;  // the engine's message when the pattern does not compile
};

// The whole text is one JSON value (white space around it allowed), as the strict reader reads it.
bool json_validity(std::string_view text);

// Dot product over the product of norms, in 32-bit arithmetic and index order; 0.0 when either
// norm is zero. Different lengths: InvalidInput "embedding_cosine: length mismatch {} vs {}".
core::Result<float> embedding_cosine(std::span<const float> a, std::span<const float> b);

// Text as code points (lenient on text known to be UTF-8).
std::vector<char32_t> code_points(std::string_view s);
// The same into `out` (cleared first), for callers that keep a buffer.
void code_points_into(std::string_view s, std::vector<char32_t>& out);

}  // namespace corvane::eval
