#include "tokenizers/pretokenizer.hpp"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicode/uchar.h>

namespace corvane::tokenizers {
namespace {

// Character class bits. "Other" (punctuation, symbols, controls, marks, invalid bytes) is a
// character with none of kWs, kL, kN.
enum : uint8_t {
    kWs = 1,     // White_Space
    kL = 2,      // \p{L}
    kN = 4,      // \p{N}
    kUpper = 8,  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
    kLower = 16, // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
    kCrLf = 32,  // \r or \n
};

uint8_t class_of(UChar32 cp) {
    uint8_t c = u_isUWhiteSpace(cp) ? kWs : 0;
    switch (u_charType(cp)) {
        case U_UPPERCASE_LETTER:
        case U_TITLECASE_LETTER: c |= kL | kUpper; break;
        case U_LOWERCASE_LETTER: c |= kL | kLower; break;
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: c |= kL | kUpper | kLower; break;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK: c |= kUpper | kLower; break;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: c |= kN; break;
        default: break;
    }
    if (cp == '\r' || cp == '\n') c |= kCrLf;
    return c;
}

// Two-stage table over all code points: block index per 256 code points, then the shared blocks.
struct ClassTable {
    std::array<uint16_t, 0x1100> block_of{};
    std::vector<uint8_t> blocks;
    std::array<uint8_t, 128> ascii{};

    ClassTable() {
        std::unordered_map<std::string, uint16_t> seen;
        std::string block(256, '\0');
        for (UChar32 b = 0; b < 0x1100; ++b) {
            for (int i = 0; i < 256; ++i) block[std::size_t(i)] = char(class_of(b * 256 + i));
            auto [it, fresh] = seen.try_emplace(block, uint16_t(seen.size()));
            if (fresh) blocks.insert(blocks.end(), block.begin(), block.end());
            block_of[std::size_t(b)] = it->second;
        }
        for (int i = 0; i < 128; ++i) ascii[std::size_t(i)] = class_of(i);
    }
    uint8_t operator()(uint32_t cp) const {
        return blocks[std::size_t(block_of[cp >> 8]) * 256 + (cp & 255)];
    }
};

const ClassTable& classes() {
    static const ClassTable table;
    return table;
}

struct Ch {
    uint8_t cls;
    uint8_t len;
};

// Strict UTF-8 decoding of one character; an invalid byte is one "other" character.
Ch peek_multibyte(const ClassTable& t, const uint8_t* p, const uint8_t* end) {
    const uint8_t b0 = p[0];
    const std::size_t avail = std::size_t(end - p);
    auto cont = [&](std::size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
        return i < avail && p[i] >= lo && p[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1)) return {t((uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {t((uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {t((uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                      (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
                    4};
    }
    return {0, 1};
}

class Scanner {
public:
    Scanner(const uint8_t* end) : t_(classes()), end_(end) {}

    Ch peek(const uint8_t* p) const {
        if (*p < 0x80) return {t_.ascii[*p], 1};
        return peek_multibyte(t_, p, end_);
    }
    // End of the run of characters whose class has any bit of `mask` (or, with `none`, no bit).
    template <bool None = false>
    const uint8_t* run(const uint8_t* p, uint8_t mask) const {
        while (p < end_) {
            const Ch c = peek(p);
            if (None ? (c.cls & mask) != 0 : (c.cls & mask) == 0) break;
            p += c.len;
        }
        return p;
    }
    const uint8_t* run_other(const uint8_t* p) const { return run<true>(p, kWs | kL | kN); }
    const uint8_t* run_crlf(const uint8_t* p) const {
        while (p < end_ && (*p == '\r' || *p == '\n')) ++p;
        return p;
    }
    // Up to three characters of \p{N}.
    const uint8_t* digits3(const uint8_t* p) const {
        for (int i = 0; i < 3 && p < end_; ++i) {
            const Ch c = peek(p);
            if (!(c.cls & kN)) break;
            p += c.len;
        }
        return p;
    }

    // The whitespace alternatives at a whitespace character `p`:
    //   [\s*[\r\n]] then \s+(?!\S) then \s+   (crlf_rule: include the first one)
    const uint8_t* whitespace(const uint8_t* p, bool crlf_rule) const {
        const uint8_t* last = p;   // start of the last character of the run
        const uint8_t* crlf = nullptr;
        const uint8_t* q = p;
        while (q < end_) {
            const Ch c = peek(q);
            if (!(c.cls & kWs)) break;
            if (c.cls & kCrLf) crlf = q;
            last = q;
            q += c.len;
        }
        if (crlf_rule && crlf) return crlf + 1;
        if (q == end_) return q;          // \s+(?!\S) at the end of the segment
        if (last != p) return last;       // \s+(?!\S): the run less its last character
        return q;                         // \s+: a single character before a non-space
    }

    // (?i:'s|'t|'re|'ve|'m|'ll|'d) at p, with Unicode simple case folding (ſ folds to s).
    const uint8_t* contraction(const uint8_t* p) const {
        if (p >= end_ || *p != '\'' || p + 1 >= end_) return nullptr;
        const uint8_t c1 = p[1] | 0x20;
        if (p[1] < 0x80) {
            if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return p + 2;
            if (p + 2 < end_ && p[2] < 0x80) {
                const uint8_t c2 = p[2] | 0x20;
                if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l'))
                    return p + 3;
            }
        } else if (p[1] == 0xC5 && p + 2 < end_ && p[2] == 0xBF) {
            return p + 3;  // 'ſ
        }
        return nullptr;
    }

    const uint8_t* end() const { return end_; }

private:
    const ClassTable& t_;
    const uint8_t* end_;
};

bool is_letter_byte(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

std::size_t gpt2_piece(const Scanner& s, const uint8_t* p) {
    const uint8_t* end = s.end();
    if (*p == '\'' && p + 1 < end) {
        const uint8_t c1 = p[1];
        if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
        if (p + 2 < end) {
            const uint8_t c2 = p[2];
            if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
        }
    }
    const Ch c = s.peek(p);
    const uint8_t* q = p;
    uint8_t cls = c.cls;
    if (*p == ' ' && p + 1 < end) {
        const Ch n = s.peek(p + 1);
        if (!(n.cls & kWs)) {  // " ?" takes the space before a letter, number or other run
            q = p + 1;
            cls = n.cls;
        }
    }
    if (cls & kL) return std::size_t(s.run(q, kL) - p);
    if (cls & kN) return std::size_t(s.run(q, kN) - p);
    if (!(cls & kWs)) return std::size_t(s.run_other(q) - p);
    return std::size_t(s.whitespace(p, false) - p);
}

std::size_t cl100k_piece(const Scanner& s, const uint8_t* p) {
    if (const uint8_t* e = s.contraction(p)) return std::size_t(e - p);
    const uint8_t* end = s.end();
    // ASCII letters and a space before them are most of ordinary text.
    if (is_letter_byte(*p)) {
        const uint8_t* q = p + 1;
        while (q < end && is_letter_byte(*q)) ++q;
        if (q == end || *q < 0x80) return std::size_t(q - p);
        return std::size_t(s.run(q, kL) - p);
    }
    const Ch c = s.peek(p);
    if (c.cls & kL) return std::size_t(s.run(p, kL) - p);
    if (c.cls & kN) return std::size_t(s.digits3(p) - p);
    // [^\r\n\p{L}\p{N}]?+\p{L}+ with the optional character present.
    if (!(c.cls & kCrLf) && p + c.len < end) {
        const Ch n = s.peek(p + c.len);
        if (n.cls & kL) return std::size_t(s.run(p + c.len, kL) - p);
        if (*p == ' ' && !(n.cls & (kWs | kN))) return std::size_t(s.run_crlf(s.run_other(p + 1)) - p);
    }
    if (!(c.cls & kWs)) return std::size_t(s.run_crlf(s.run_other(p)) - p);
    return std::size_t(s.whitespace(p, true) - p);
}

// One try of  P? A* B+ C?  (lower_required) or  P? A+ B* C?  from `i`, where P was consumed or
// not before `i`. A = kUpper, B = kLower. Returns the end of the match or nullptr.
const uint8_t* o200k_word(const Scanner& s, const uint8_t* i, bool lower_required) {
    const uint8_t* end = s.end();
    const uint8_t* a_end = i;
    const uint8_t* last_both = nullptr;  // last character of the A run that is also in B
    uint8_t last_len = 0;
    while (a_end < end) {
        const Ch c = s.peek(a_end);
        if (!(c.cls & kUpper)) break;
        if (c.cls & kLower) {
            last_both = a_end;
            last_len = c.len;
        }
        a_end += c.len;
    }
    const uint8_t* b_end;
    if (lower_required) {
        // A* gives back characters until B+ can match at least one.
        if (a_end < end && (s.peek(a_end).cls & kLower)) {
            b_end = s.run(a_end, kLower);
        } else if (last_both) {
            b_end = last_both + last_len;
        } else {
            return nullptr;
        }
    } else {
        if (a_end == i) return nullptr;
        b_end = s.run(a_end, kLower);
    }
    if (const uint8_t* e = s.contraction(b_end)) return e;
    return b_end;
}

std::size_t o200k_piece(const Scanner& s, const uint8_t* p) {
    const uint8_t* end = s.end();
    // Lower-case ASCII words (with an optional leading space or capital) are most of ordinary
    // text: [ A-Z]?[a-z]+ followed by neither a letter, mark nor apostrophe resolves at once.
    {
        const uint8_t* q = p;
        if (*q == ' ' || (*q >= 'A' && *q <= 'Z')) ++q;
        const uint8_t* w = q;
        while (w < end && *w >= 'a' && *w <= 'z') ++w;
        if (w > q && (w == end || (*w < 0x80 && !is_letter_byte(*w) && *w != '\'')))
            return std::size_t(w - p);
    }
    const Ch c = s.peek(p);
    const bool prefix = !(c.cls & (kCrLf | kL | kN)) && p + c.len < end;
    for (bool lower_required : {true, false}) {
        if (prefix)
            if (const uint8_t* e = o200k_word(s, p + c.len, lower_required)) return std::size_t(e - p);
        if (c.cls & (kUpper | kLower))
            if (const uint8_t* e = o200k_word(s, p, lower_required)) return std::size_t(e - p);
    }
    if (c.cls & kN) return std::size_t(s.digits3(p) - p);
    auto slashes = [&](const uint8_t* q) {
        while (q < end && (*q == '\r' || *q == '\n' || *q == '/')) ++q;
        return q;
    };
    if (*p == ' ' && p + 1 < end && !(s.peek(p + 1).cls & (kWs | kL | kN)))
        return std::size_t(slashes(s.run_other(p + 1)) - p);
    if (!(c.cls & kWs)) return std::size_t(slashes(s.run_other(p)) - p);
    return std::size_t(s.whitespace(p, true) - p);
}

}  // namespace

void load_character_classes() { classes(); }

std::size_t next_piece(PieceRule rule, const uint8_t* p, const uint8_t* end) {
    const Scanner s(end);
    switch (rule) {
        case PieceRule::Gpt2: return gpt2_piece(s, p);
        case PieceRule::Cl100k: return cl100k_piece(s, p);
        case PieceRule::O200k: return o200k_piece(s, p);
    }
    return 1;
}

}  // namespace corvane::tokenizers
