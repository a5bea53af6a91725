/*
 * Turns a pattern into compiled PCRE2 code and runs searches with it, giving results as byte
 * offsets into the searched text. The constructor compiles what `translate` returns and keeps the
 * code as an untyped pointer, so the header needs no PCRE2. `find` and `find_groups` only read
 * that code; the match data they write belongs to the thread or to the call. `replace_all` goes
 * through `for_each`, which repeats `find` and uses `next_char` to get past empty matches.
 */
#include "text/fixed_regex.hpp"

#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.hpp"

namespace corvane::text {
namespace {

// White_Space, as a class body.
constexpr std::string_view kSpace =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters of the Unicode word boundary.
constexpr std::string_view kWord = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";

// One match-data block per thread (only the whole match's offsets are read), freed with it.
struct MatchData {
    // With room for one pair, a match that sets groups makes `pcre2_match` return 0, not a count,
    // so `find` treats only negative results as failures.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(md); }
};

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

std::string FixedRegex::translate(std::string_view pattern) {
    const std::string word(kWord);
    return rewrite_escapes(pattern, [&](char e, bool in_class, std::string& out) {
        if (e == 's') {
            // Inside a class the bare list is spliced in, so `[\s,]` stays one class; elsewhere it
            // needs its own brackets.
            out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
        } else if (e == 'S' && !in_class) {
            out += "[^" + std::string(kSpace) + "]";
        } else if ((e == 'b' || e == 'B') && !in_class) {
            // A boundary has a word character on exactly one side. Negative lookarounds also hold
            // at the ends of the text, so "ab" has boundaries at 0 and 2.
            out += e == 'b' ? "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))"
                            : "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
        } else if (e == 'S' || e == 'b' || e == 'B') {
            throw std::logic_error("fixed pattern: \\S, \\b and \\B are not supported in a class");
        } else {
            return false;
        }
        return true;
    });
}

FixedRegex::FixedRegex(std::string_view pattern) {
    const std::string text = translate(pattern);
    int err = 0;
    PCRE2_SIZE at = 0;
    // PCRE2_MATCH_INVALID_UTF lets a search run over malformed bytes instead of failing on them.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(err, message, sizeof message);
        throw std::logic_error(std::string("fixed pattern does not compile: ") + reinterpret_cast<char*>(message));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT (unsupported CPU) it still matches
    code_ = code;
}

FixedRegex::~FixedRegex() { pcre2_code_free(code_of(code_)); }

std::optional<RegexMatch> FixedRegex::find(std::string_view text, std::size_t from) const {
    // `from` equal to the size is allowed, since an empty match can stand at the end; PCRE2
    // reports an offset beyond that as an error.
    if (from > text.size()) return std::nullopt;
    thread_local MatchData data;
    if (!data.md) throw std::bad_alloc();
    const int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                               data.md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        // Only resource limits can fail here; losing matches silently would be worse.
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw std::runtime_error(std::string("regular expression: ") + reinterpret_cast<char*>(message));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    return RegexMatch{ov[0], ov[1]};
}

std::optional<std::vector<RegexMatch>> FixedRegex::find_groups(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    // Sized from the pattern to hold every group, and freed by the destructor on each way out,
    // including the throws.
    struct Data {
        pcre2_match_data* md;
        ~Data() { pcre2_match_data_free(md); }
    } data{pcre2_match_data_create_from_pattern(code_of(code_), nullptr)};
    if (!data.md) throw std::bad_alloc();
    const int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                               data.md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw std::runtime_error(std::string("regular expression: ") + reinterpret_cast<char*>(message));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    const std::uint32_t pairs = pcre2_get_ovector_count(data.md);
    std::vector<RegexMatch> groups(pairs);
    for (std::uint32_t g = 0; g < pairs; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) groups[g] = {std::string_view::npos, std::string_view::npos};
        else groups[g] = {ov[2 * g], ov[2 * g + 1]};
    }
    return groups;
}

std::string FixedRegex::replace_all(std::string_view text, std::string_view with) const {
    std::string out;
    std::size_t copied = 0;
    bool any = false;
    // Replacing `\d+` by "#" in "a1b22" appends "a#", then "b#", leaving `copied` at 5 and an
    // empty tail.
    for_each(text, [&](RegexMatch m) {
        if (!any) out.reserve(text.size());
        any = true;
        out.append(text, copied, m.start - copied);
        out += with;
        copied = m.end;
    });
    if (!any) return std::string(text);
    out.append(text, copied);
    return out;
}

std::size_t FixedRegex::next_char(std::string_view text, std::size_t at) {
    // One past the size ends the callers' `from <= size` loops; returning the size would find the
    // same empty match again.
    if (at >= text.size()) return text.size() + 1;
    const std::size_t n = core::utf8_sequence_length(text, at);
    // A length of 0 still advances one byte, so the loops always progress.
    return at + (n ? n : 1);
}

}  // namespace corvane::text
