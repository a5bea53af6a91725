#include "text/pii.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "text/fixed_regex.hpp"
#include "text/re2_unicode.hpp"
#include "core/utf8.hpp"

namespace corvane::text {
namespace {

// The built-in detectors run on PCRE2 (they need Unicode \b); a shared FixedRegex each.
class FixedPiiPattern final : public PiiPattern {
public:
    explicit FixedPiiPattern(std::string_view pattern) : re_(pattern) {}
    void for_each_match(std::string_view text,
                        const std::function<void(std::size_t, std::size_t)>& on_match) const override {
        re_.for_each(text, [&](RegexMatch m) { on_match(m.start, m.end); });
    }

private:
    FixedRegex re_;
};

class Re2PiiPattern final : public PiiPattern {
public:
    explicit Re2PiiPattern(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
    void for_each_match(std::string_view text,
                        const std::function<void(std::size_t, std::size_t)>& on_match) const override {
        // Left to right, not overlapping; an empty match where the previous one ended is skipped.
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        const re2::StringPiece whole(text.data(), text.size());
        while (from <= text.size()) {
            re2::StringPiece m;
            if (!re_->Match(whole, from, text.size(), RE2::UNANCHORED, &m, 1)) break;
            const std::size_t start = std::size_t(m.data() - text.data());
            const std::size_t end = start + m.size();
            if (start == end && last_end == end) {
                from = next_char(text, end);
                continue;
            }
            on_match(start, end);
            last_end = end;
            from = end > start ? end : next_char(text, end);
        }
    }

    bool search(std::string_view text) const override {
        return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
    }

private:
    static std::size_t next_char(std::string_view text, std::size_t at) {
        if (at >= text.size()) return text.size() + 1;
        const std::size_t n = core::utf8_sequence_length(text, at);
        return at + (n ? n : 1);
    }
    std::unique_ptr<RE2> re_;
};

// Nine identifier prefixes of the cloud provider: access keys (long-term, temporary), then
// groups, users, roles, instance profiles, managed policies, policy versions, certificates.
constexpr std::string_view kAwsAccessKey =
    R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b)";
// JWT and EMAIL are the published patterns, with two changes that keep their matches and make
// them linear in the text: runs followed by a character outside their class are possessive, and
// (*SKIP) moves a failed attempt past the run, since every later start inside the run reaches
// the same end and fails the same way (a backtracking engine would otherwise rescan the run
// from every word boundary in it: quadratic on texts such as "a.a.a.a...").
constexpr std::string_view kJwt =
    R"(\beyJ[0-9A-Za-z_\-]{10,}+(*SKIP)\.[0-9A-Za-z_\-]{10,}+\.[0-9A-Za-z_\-]{10,}\b)";
constexpr std::string_view kEmail = R"(\b[A-Za-z0-9._%+\-]++(*SKIP)@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)";
constexpr std::string_view kSsn = R"(\b\d{3}-\d{2}-\d{4}\b)";
constexpr std::string_view kCreditCard = R"(\b(?:\d[ \-]?){12,18}\d\b)";
constexpr std::string_view kPhone =
    "(?x)\n"
    "                \\b\n"
    "                (?: \\+ \\d{1,3} [\\s\\-]? )?      # optional country code\n"
    "                \\(? \\d{2,4} \\)? [\\s\\-]?        # area\n"
    "                \\d{3,4} [\\s\\-]? \\d{4}          # local\n"
    "                \\b";
constexpr std::string_view kIpv4 = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";
constexpr std::string_view kIpv6 = R"(\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b)";

}  // namespace

bool PiiPattern::search(std::string_view text) const {
    bool found = false;
    for_each_match(text, [&](std::size_t, std::size_t) { found = true; });
    return found;
}

std::expected<PiiPatternPtr, std::string> compile_pii_pattern(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2_unicode_classes(pattern), options);
    if (!re->ok()) return std::unexpected(re->error());
    return std::make_shared<const Re2PiiPattern>(std::move(re));
}

const std::vector<PiiDetector>& builtin_pii_detectors() {
    static const std::vector<PiiDetector> table = [] {
        std::vector<PiiDetector> t;
        const std::pair<const char*, std::string_view> specs[] = {
            {"AWS_ACCESS_KEY", kAwsAccessKey}, {"JWT", kJwt},     {"EMAIL", kEmail}, {"SSN", kSsn},
            {"CREDIT_CARD", kCreditCard},      {"PHONE", kPhone}, {"IPV4", kIpv4},   {"IPV6", kIpv6}};
        for (const auto& [kind, pattern] : specs)
            t.push_back(PiiDetector{kind, std::make_shared<const FixedPiiPattern>(pattern)});
        return t;
    }();
    return table;
}

PiiScrubber::PiiScrubber() : patterns(builtin_pii_detectors()) {}

PiiScrubber PiiScrubber::clear_patterns() && {
    patterns.clear();
    return std::move(*this);
}

PiiScrubber PiiScrubber::with_pattern(std::string kind, PiiPatternPtr pattern) && {
    patterns.push_back(PiiDetector{std::move(kind), std::move(pattern)});
    return std::move(*this);
}

bool luhn_valid(std::string_view text) {
    int digits[19];
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (n == 19) return false;  // a 20th digit
        digits[n++] = c - '0';
    }
    if (n < 13) return false;
    int sum = 0;
    for (std::size_t k = 0; k < n; ++k) {  // k = 0 is the rightmost digit (position 1)
        int d = digits[n - 1 - k];
        if (k % 2 == 1) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

PiiScrubbed PiiScrubber::scrub(std::string_view text) const {
    struct Finding {
        std::size_t start, end, pattern;
    };
    std::vector<Finding> findings;
    // The kept spans, ordered: a candidate can only overlap the last span that starts before its
    // end (kept spans never overlap one another), so each test is one lookup.
    std::set<std::pair<std::size_t, std::size_t>> kept;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const bool card = validate_luhn && patterns[p].kind == "CREDIT_CARD";
        patterns[p].pattern->for_each_match(text, [&](std::size_t ms, std::size_t me) {
            if (card && !luhn_valid(text.substr(ms, me - ms))) return;
            auto it = kept.lower_bound({me, 0});
            if (it != kept.begin() && ms < std::prev(it)->second) return;
            kept.insert({ms, me});
            findings.push_back({ms, me, p});
        });
    }
    PiiScrubbed out;
    if (findings.empty()) {
        out.text = std::string(text);
        return out;
    }
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) { return a.start < b.start; });
    out.text.reserve(text.size());
    out.replacements.reserve(findings.size());
    std::size_t at = 0;
    for (const Finding& f : findings) {
        // Only an empty finding can start before `at` (at the start of a longer one): it is
        // tagged where the text stands.
        if (f.start > at) out.text.append(text, at, f.start - at);
        const std::string& kind = patterns[f.pattern].kind;
        std::string tag = "<" + kind + ">";
        out.text += tag;
        out.replacements.push_back(
            PiiReplacement{kind, std::string(text.substr(f.start, f.end - f.start)), std::move(tag), f.start});
        at = std::max(at, f.end);
    }
    out.text.append(text, at);
    return out;
}

}  // namespace corvane::text
