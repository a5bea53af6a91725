// PII scrubbing: finds personal and secret data in text with a table of patterns and replaces
// each finding by "<KIND>", reporting every replacement.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::text {

// A compiled detector pattern, shared read-only between scrubbers and threads.
class PiiPattern {
public:
    virtual ~PiiPattern() = default;
    // Calls on_match(start, end) for every match, left to right, not overlapping.
    virtual void for_each_match(std::string_view text,
                                const std::function<void(std::size_t, std::size_t)>& on_match) const = 0;
    // Whether the pattern matches anywhere in `text` (an unanchored search).
    virtual bool search(std::string_view text) const;
};
using PiiPatternPtr = std::shared_ptr<const PiiPattern>;

// A caller's pattern, in the syntax of the linear-time engine (RE2; `\d`, `\s` and `\w` are
// given their Unicode meaning). Fails with the engine's message when it does not compile.
std::expected<PiiPatternPtr, std::string> compile_pii_pattern(std::string_view pattern);

struct PiiDetector {
    std::string kind;
    PiiPatternPtr pattern;
};

// The built-in detectors, in order: AWS_ACCESS_KEY, JWT, EMAIL, SSN, CREDIT_CARD, PHONE, IPV4,
// IPV6. Compiled once per process on first use.
const std::vector<PiiDetector>& builtin_pii_detectors();

struct PiiReplacement {
    std::string kind;
    std::string original;
    std::string redacted;  // "<KIND>"
    std::size_t start;     // byte offset in the input
};

struct PiiScrubbed {
    std::string text;
    std::vector<PiiReplacement> replacements;  // in text order
};

class PiiScrubber {
public:
    std::vector<PiiDetector> patterns;
    bool validate_luhn = true;

    // The built-in detectors, Luhn check on.
    PiiScrubber();
    // No patterns; validate_luhn unchanged.
    [[nodiscard]] PiiScrubber clear_patterns() &&;
    // `pattern` appended after the existing ones.
    [[nodiscard]] PiiScrubber with_pattern(std::string kind, PiiPatternPtr pattern) &&;

    // Findings of earlier patterns win over later ones that overlap them, whatever their length;
    // a CREDIT_CARD finding must pass the Luhn test while validate_luhn is on.
    PiiScrubbed scrub(std::string_view text) const;
};

// The Luhn checksum over the ASCII digits of `text` (other characters ignored); false for fewer
// than 13 or more than 19 digits.
bool luhn_valid(std::string_view text);

}  // namespace corvane::text
