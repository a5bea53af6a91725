/*
 * Implements text helpers for UTF-8 strings: validation, code point counting, stripping,
 * splitting, case conversion, and formatting of strings, floats and 128-bit integers in Python's
 * style. Apart from the byte-level validation, counting and ASCII tests, the text functions walk
 * their input through next_cp, which decodes one character and moves a byte position that the
 * caller holds. Case functions take an ASCII shortcut where they can and otherwise convert through
 * UTF-16 for ICU. Strip and split results are views into the argument, so the original text must
 * outlive them, while case conversions build new strings and the formatters append to a caller's
 * buffer. No state is shared between calls.
 */
#include "template/pystr.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace corvane::tmpl {

// Loops here call this only while pos is below s.size(), and depend on pos having moved past the
// character when it returns.
char32_t next_cp(std::string_view s, std::size_t& pos) { return core::utf8_next(s, pos); }

// The number of bytes follows from the size of c, with six payload bits in each trailing byte. For
// example 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. No range check is made, so c must
// already be a valid code point.
void append_cp(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Checks structure byte by byte without next_cp, so it does not depend on how that decoder treats
// malformed input. Empty input is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // len is the sequence length announced by the lead byte, and min is the smallest code
        // point that needs that many bytes. A stray continuation byte matches no lead pattern and
        // is rejected.
        int len;
        char32_t min;
        if ((b & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((b & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((b & 0xF8) == 0xF0) len = 4, min = 0x10000;
        else return false;
        // Must come before the inner loop, which reads up to s[i + len - 1].
        if (i + len > n) return false;
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        char32_t c = b & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        // Comparing with min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
        // Surrogates and values above 0x10FFFF are refused too.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::size_t cp_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes, which equals the number of characters when
    // the text is well-formed.
    for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

// Turns a character index into a byte offset by decoding from the start, so the cost grows with
// index. An index past the last character stops at the end of the string.
std::size_t cp_offset(std::string_view s, std::size_t index) {
    std::size_t pos = 0;
    while (index > 0 && pos < s.size()) {
        next_cp(s, pos);
        --index;
    }
    return pos;
}

bool is_py_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
        case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Beyond ASCII, letters and numbers of any Unicode category count, but combining marks do not;
// underscore is accepted explicitly because it is punctuation in Unicode.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Space is the one separator treated as printable, through the ASCII branch. Others, such as
// U+00A0, fall under the ZS mask and make py_repr_str escape them.
bool is_py_printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                    U_GC_ZP_MASK | U_GC_ZS_MASK)) == 0;
}

static bool in_chars(char32_t c, std::string_view chars) {
    std::size_t p = 0;
    while (p < chars.size())
        if (next_cp(chars, p) == c) return true;
    return false;
}

// A null chars means strip white space; otherwise *chars is a set of characters, not a prefix or
// suffix. A set that is empty matches nothing and leaves s whole.
std::string_view py_strip(std::string_view s, StripMode mode, const std::string_view* chars) {
    auto match = [&](char32_t c) { return chars ? in_chars(c, *chars) : is_py_space(c); };
    std::size_t begin = 0, end = s.size();
    if (mode != StripMode::Right) {
        while (begin < end) {
            std::size_t p = begin;
            if (!match(next_cp(s, p))) break;
            begin = p;
        }
    }
    if (mode != StripMode::Left) {
        while (end > begin) {
            // Going backwards, step over continuation bytes to the lead byte so that a whole
            // character is decoded. The bound at begin keeps the scan out of the part already
            // stripped.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            std::size_t p = start;
            if (!match(next_cp(s, p))) break;
            end = start;
        }
    }
    return s.substr(begin, end - begin);
}

namespace {

bool ascii_only(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

enum class CaseOp { Upper, Lower, Title };

// Full Unicode case mapping through ICU's root locale (what Python's str methods use).
std::string icu_case(std::string_view s, CaseOp op) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &err);
    // The sizing call with no buffer reports an overflow error by design. ICU functions do nothing
    // when entered with a failure code, so err has to be cleared before the real conversion.
    err = U_ZERO_ERROR;
    std::u16string src(static_cast<std::size_t>(len16), u'\0');
    u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), len16, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
    // Case mapping can lengthen text: one UTF-16 unit may become up to three, as when U+0390 is
    // upper-cased. Hence the threefold size, with a little slack.
    std::u16string dst(src.size() * 3 + 4, u'\0');
    err = U_ZERO_ERROR;
    int32_t out_len = 0;
    auto* d = reinterpret_cast<UChar*>(dst.data());
    auto* sp = reinterpret_cast<const UChar*>(src.data());
    auto cap = static_cast<int32_t>(dst.size());
    if (op == CaseOp::Upper) out_len = u_strToUpper(d, cap, sp, len16, "", &err);
    else if (op == CaseOp::Lower) out_len = u_strToLower(d, cap, sp, len16, "", &err);
    else out_len = u_strToTitle(d, cap, sp, len16, nullptr, "", &err);
    // If the mapping fails, the caller gets the text back unchanged.
    if (U_FAILURE(err)) return std::string(s);
    std::string out;
    int32_t len8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len8, d, out_len, &err);
    out.resize(static_cast<std::size_t>(len8));
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len8, nullptr, d, out_len, &err);
    return out;
}

std::string ascii_map(std::string_view s, bool upper) {
    std::string out(s);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

}  // namespace

std::string py_upper(std::string_view s) { return ascii_only(s) ? ascii_map(s, true) : icu_case(s, CaseOp::Upper); }
std::string py_lower(std::string_view s) { return ascii_only(s) ? ascii_map(s, false) : icu_case(s, CaseOp::Lower); }

// The first character uses title case rather than upper case, which differs for some characters:
// U+01C6 becomes U+01C5, not U+01C4. The rest is lower-cased as one string, so ICU can see the
// context around each character.
std::string py_capitalize(std::string_view s) {
    if (s.empty()) return {};
    std::size_t p = 0;
    char32_t first = next_cp(s, p);
    std::string out = first < 0x80 ? ascii_map(s.substr(0, p), true) : icu_case(s.substr(0, p), CaseOp::Title);
    out += py_lower(s.substr(p));
    return out;
}

std::string jinja_title(std::string_view s) {
    // Words begin after runs of white space, '-', '(', '{', '[' or '<'; each word's first
    // character is upper-cased and the rest lower-cased.
    auto is_sep = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || is_py_space(c); };
    std::string out;
    out.reserve(s.size());
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t start = p;
        char32_t c = next_cp(s, p);
        if (is_sep(c)) {
            out.append(s.substr(start, p - start));
            continue;
        }
        // Uses the full upper-case mapping, unlike py_str_title, so a leading "ß" becomes "SS".
        out += py_upper(s.substr(start, p - start));
        std::size_t word_end = p;
        while (word_end < s.size()) {
            std::size_t q = word_end;
            if (is_sep(next_cp(s, q))) break;
            word_end = q;
        }
        out += py_lower(s.substr(p, word_end - p));
        p = word_end;
    }
    return out;
}

// A character is title-cased when the one before it is not cased, and lower-cased otherwise. Any
// uncased character therefore starts a new word: "it's" gives "It'S", whereas jinja_title gives
// "It's".
std::string py_str_title(std::string_view s) {
    std::string out;
    bool prev_cased = false;
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t start = p;
        char32_t c = next_cp(s, p);
        std::string_view one = s.substr(start, p - start);
        if (c < 0x80) {
            char ch = static_cast<char>(c);
            bool cased = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
            // ASCII letters differ between cases only in bit 0x20, so setting it lowers and
            // clearing it raises.
            if (cased) ch = prev_cased ? static_cast<char>(ch | 0x20) : static_cast<char>(ch & ~0x20);
            out.push_back(ch);
            prev_cased = cased;
        } else {
            out += prev_cased ? icu_case(one, CaseOp::Lower) : icu_case(one, CaseOp::Title);
            prev_cased = is_cased(c);
        }
    }
    return out;
}

// One lower-case or title-case character decides against the string, and at least one upper-case
// character is required. "A1" passes, while "1" and the empty string do not.
bool py_is_upper(std::string_view s) {
    bool cased = false;
    std::size_t p = 0;
    while (p < s.size()) {
        char32_t c = next_cp(s, p);
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) || u_istitle(static_cast<UChar32>(c))) return false;
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) cased = true;
    }
    return cased;
}

bool py_is_lower(std::string_view s) {
    bool cased = false;
    std::size_t p = 0;
    while (p < s.size()) {
        char32_t c = next_cp(s, p);
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) || u_istitle(static_cast<UChar32>(c))) return false;
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE)) cased = true;
    }
    return cased;
}

// Line breaks are left out of the results, and a final break adds no empty line: "a\n\nb\n" yields
// "a", "" and "b".
std::vector<std::string_view> py_splitlines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t line_start = 0, p = 0;
    while (p < s.size()) {
        std::size_t at = p;
        char32_t c = next_cp(s, p);
        bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                   c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) continue;
        out.push_back(s.substr(line_start, at - line_start));
        // Consumes the "\n" of a "\r\n" pair, which would otherwise produce an extra empty line.
        if (c == '\r' && p < s.size() && s[p] == '\n') ++p;
        line_start = p;
    }
    if (line_start < s.size()) out.push_back(s.substr(line_start));
    return out;
}

// A negative maxsplit means no limit. Runs of white space act as one separator, so no piece is
// empty, and blank input gives an empty list.
std::vector<std::string_view> py_split_ws(std::string_view s, long long maxsplit) {
    std::vector<std::string_view> out;
    std::size_t p = 0;
    auto skip_ws = [&] {
        while (p < s.size()) {
            std::size_t q = p;
            if (!is_py_space(next_cp(s, q))) break;
            p = q;
        }
    };
    skip_ws();
    while (p < s.size()) {
        if (maxsplit >= 0 && static_cast<long long>(out.size()) == maxsplit) {
            // Once the limit is reached the remainder is kept as it is, trailing white space
            // included: "a b  c " with maxsplit 1 gives "a" and "b  c ".
            out.push_back(s.substr(p));
            return out;
        }
        std::size_t start = p;
        while (p < s.size()) {
            std::size_t q = p;
            if (is_py_space(next_cp(s, q))) break;
            p = q;
        }
        out.push_back(s.substr(start, p - start));
        skip_ws();
    }
    return out;
}

void py_repr_str(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double quote. If it
    // has both, single quotes are used and the inner ones are escaped.
    char quote = has_single && !has_double ? '"' : '\'';
    out.push_back(quote);
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t start = p;
        char32_t c = next_cp(s, p);
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_py_printable(c)) {
            out.append(s.substr(start, p - start));
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
            out += c < 0x100 ? "\\x" : c < 0x10000 ? "\\u" : "\\U";
            for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(c >> (i * 4)) & 0xF]);
        }
    }
    out.push_back(quote);
}

void py_float_repr(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // so the code below only has to rearrange them.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool neg = false;
    if (sci.front() == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left for
    // it to parse.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    // decpt is the position of the decimal point counted from the start of digits. 1234.5 arrives
    // as 1.2345e+03, so digits is "12345", decpt is 4 and the result is "1234" + "." + "5".
    int decpt = exp + 1;
    if (neg) out.push_back('-');
    int nd = static_cast<int>(digits.size());
    // Fixed notation covers 0.0001 (decpt -3) up to values below 1e16 (decpt 16). 0.00001 has
    // decpt -4 and becomes 1e-05, and 1e16 has decpt 17 and becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= nd) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - nd), '0');
            // Whole numbers keep a ".0" so that they still read as floats; zero comes out as
            // "0.0".
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int ae = exp < 0 ? -exp : exp;
        // The exponent has at least two digits.
        if (ae < 10) out.push_back('0');
        out += std::to_string(ae);
    }
}

void int128_str(std::string& out, __int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        out.append(buf, r.ptr);
        return;
    }
    bool neg = v < 0;
    // Negating in unsigned arithmetic is well defined even for the lowest __int128, whose
    // magnitude has no signed counterpart.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                              : static_cast<unsigned __int128>(v);
    char buf[48];
    int i = 48;
    // Digits are written from the end of the buffer backwards. u cannot be zero at the start,
    // because zero took the 64-bit path above; the largest magnitude has 39 digits, which fits in
    // 48 bytes with the sign.
    while (u) {
        buf[--i] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    }
    if (neg) buf[--i] = '-';
    out.append(buf + i, static_cast<std::size_t>(48 - i));
}

}  // namespace corvane::tmpl
