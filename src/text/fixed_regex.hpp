// Fixed internal regular expressions (PII detectors, HTML clean-up), compiled once with PCRE2
// (UTF-8, Unicode properties, JIT). Never for patterns a caller supplies.
//
// The patterns are written as for a Unicode-aware engine: `\b` is the Unicode word boundary
// (word characters: Alphabetic, marks, decimal digits, connector punctuation, joiners), `\s` the
// White_Space property, `\d` a decimal digit of any script. `FixedRegex` rewrites `\b`, `\B`, `\s`
// and `\S` into PCRE2 forms with exactly those meanings before compiling.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

namespace corvane::text {

// Copies a regular expression, handing each backslash escape (its letter, and whether it stands
// inside a character class) to `rewrite`, which appends its replacement to `out` and returns true,
// or returns false to keep the escape as written. Tracks classes, including a leading ']' literal.
template <class F>
std::string rewrite_escapes(std::string_view pattern, F&& rewrite) {
    std::string out;
    out.reserve(pattern.size() * 2);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            if (!rewrite(e, in_class, out)) {
                out += c;
                out += e;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A ']' first in the class (after an optional '^') is a literal.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

struct RegexMatch {
    std::size_t start;
    std::size_t end;
};

class FixedRegex {
public:
    // Compiles `pattern`; a pattern that does not compile is an internal fault (std::logic_error).
    explicit FixedRegex(std::string_view pattern);
    ~FixedRegex();
    FixedRegex(const FixedRegex&) = delete;
    FixedRegex& operator=(const FixedRegex&) = delete;

    // The leftmost match starting at or after byte `from`. Bytes that are not valid UTF-8 never
    // match. Any number of threads may search at once.
    std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;

    // Every match from left to right, not overlapping; an empty match is not reported where the
    // previous match ended.
    template <class F>
    void for_each(std::string_view text, F&& on_match) const {
        std::size_t from = 0;
        std::optional<std::size_t> last_end;
        while (from <= text.size()) {
            auto m = find(text, from);
            if (!m) break;
            if (m->start == m->end && last_end == m->end) {
                from = next_char(text, m->end);
                continue;
            }
            on_match(*m);
            last_end = m->end;
            from = m->end > m->start ? m->end : next_char(text, m->end);
        }
    }

    // Every match replaced by `with` (literally).
    std::string replace_all(std::string_view text, std::string_view with) const;

    // The leftmost match at or after `from` with its capture groups: element 0 is the whole
    // match, element g group g ({npos, npos} when the group took no part).
    std::optional<std::vector<RegexMatch>> find_groups(std::string_view text, std::size_t from = 0) const;

    // Every match (left to right, not overlapping) replaced by `replace(groups)`, a string; text
    // from `limit` on is copied unsearched (callers use it to stop where no match can end).
    template <class F>
    std::string replace_each(std::string_view text, F&& replace, std::size_t limit = std::string_view::npos) const {
        const std::string_view searched = text.substr(0, std::min(limit, text.size()));
        std::string out;
        std::size_t copied = 0, from = 0;
        while (from <= searched.size()) {
            auto m = find_groups(searched, from);
            if (!m) break;
            const RegexMatch whole = (*m)[0];
            out.append(text, copied, whole.start - copied);
            out += replace(*m);
            copied = whole.end;
            from = whole.end > whole.start ? whole.end : next_char(searched, whole.end);
        }
        if (copied == 0 && out.empty()) return std::string(text);
        out.append(text, copied);
        return out;
    }

    // The PCRE2 text of a pattern written with the Unicode meanings above.
    static std::string translate(std::string_view pattern);

private:
    static std::size_t next_char(std::string_view text, std::size_t at);
    void* code_;  // pcre2_code_8
};

}  // namespace corvane::text
