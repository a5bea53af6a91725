/*
 * Turns the raw bytes of PDF content streams and CMaps into tokens, and turns character codes and
 * glyph names into UTF-8. The tokenizer yields one operand or operator at a time, calling itself
 * for arrays and dictionaries. The CMap reader receives operators with their collected operands
 * and paints code ranges into an ordered set of disjoint segments, where a later mapping replaces
 * an earlier one and lookup is a single ordered search. Glyph names resolve through a table built
 * on first use, then through the uni and u hexadecimal forms. The base encodings are 256-entry
 * tables of UTF-8 strings, in part built from those same glyph names, in which an empty entry
 * means the code has no text.
 */
#include "loaders/pdf_content.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <iconv.h>
#include <unicode/normalizer2.h>
#include <unicode/unorm2.h>

#include "core/utf8.hpp"

namespace corvane::loaders::pdf {
namespace {

// NUL counts as white space in PDF syntax, so it separates tokens just as a blank does.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
// These characters end a name, number or keyword even without white space, so "/F1[" reads as the
// name F1 followed by an array.
bool is_delim(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}
// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Arrays and dictionaries are read by recursion in next(), so this limit bounds the stack that
// nested input can use. Both kinds share one depth counter.
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxOperands = 4096;  // per array and per operator

}  // namespace

// A comment counts as white space up to its line end. Strings never come through here while they
// are being read, so a percent sign inside one stays data.
void Tokenizer::skip_space() {
    while (pos_ < s_.size()) {
        if (is_space(s_[pos_])) {
            ++pos_;
        } else if (s_[pos_] == '%') {
            while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
        } else {
            break;
        }
    }
}

// Fills out for Operand and keyword for Operator; the other kinds carry no value. ArrayEnd and
// DictEnd are meant for the recursive call that opened the container, which treats the wrong
// closer, or the end of input, as an error.
Tokenizer::Kind Tokenizer::next(Operand& out, std::string& keyword) {
    skip_space();
    if (pos_ >= s_.size()) return Kind::End;
    const char c = s_[pos_];
    if (c == '(') {
        ++pos_;
        std::string data;
        // Unescaped parentheses may appear in a string when they balance. For "(a(b)c)" the count
        // goes 1, 2, 1, 0 and the data is "a(b)c"; the last parenthesis returns before it can be
        // stored.
        int nest = 1;
        while (pos_ < s_.size()) {
            char ch = s_[pos_++];
            if (ch == '\\') {
                if (pos_ >= s_.size()) break;
                char e = s_[pos_++];
                switch (e) {
                    case 'n': data.push_back('\n'); break;
                    case 'r': data.push_back('\r'); break;
                    case 't': data.push_back('\t'); break;
                    case 'b': data.push_back('\b'); break;
                    case 'f': data.push_back('\f'); break;
                    case '\r':
                        // A backslash before a line end continues the string on the next line and
                        // adds nothing. CR LF is one line end, so the LF must be consumed too or
                        // it would land in the data.
                        if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
                        break;
                    case '\n': break;
                    default:
                        if (e >= '0' && e <= '7') {
                            int v = e - '0';
                            // An octal escape takes at most three digits, the first already in v.
                            // "\101" gives 65, the letter A, while "\0053" gives byte 5 and then
                            // the character 3.
                            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                                v = v * 8 + (s_[pos_++] - '0');
                            // Three octal digits can reach 511, so the high bit is dropped: "\777"
                            // becomes byte 255.
                            data.push_back(static_cast<char>(v & 0xFF));
                        } else {
                            // Any other escaped character stands for itself. This is how a
                            // backslash or an unbalanced parenthesis gets into a string.
                            data.push_back(e);
                        }
                }
                // Skips the parenthesis counting below, so an escaped parenthesis does not change
                // the nesting.
                continue;
            }
            if (ch == '(') ++nest;
            if (ch == ')' && --nest == 0) {
                out.value = Bytes{std::move(data)};
                return Kind::Operand;
            }
            data.push_back(ch);
        }
        return Kind::Error;  // unterminated string
    }
    if (c == '<') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
            pos_ += 2;
            if (++depth_ > kMaxNesting) return Kind::Error;
            // The contents of a dictionary are read only to find its matching end, then thrown
            // away. The caller still gets one empty operand, so the operands around it keep their
            // positions.
            Operand item;
            std::string kw;
            for (;;) {
                const Kind k = next(item, kw);
                if (k == Kind::DictEnd) break;
                if (k == Kind::End || k == Kind::Error || k == Kind::ArrayEnd) return Kind::Error;
            }
            --depth_;
            out.value = std::monostate{};
            return Kind::Operand;
        }
        ++pos_;
        std::string data;
        // Holds the first digit of a pair, or -1 between pairs. White space may split a pair,
        // since it leaves this state alone.
        int hi = -1;
        while (pos_ < s_.size() && s_[pos_] != '>') {
            const char h = s_[pos_++];
            if (is_space(h)) continue;
            const int v = hex_value(h);
            if (v < 0) return Kind::Error;
            if (hi < 0) {
                hi = v;
            } else {
                data.push_back(static_cast<char>(hi * 16 + v));
                hi = -1;
            }
        }
        if (pos_ >= s_.size()) return Kind::Error;
        ++pos_;
        // A missing last digit counts as zero: <901FA> gives the bytes 90, 1F and A0.
        if (hi >= 0) data.push_back(static_cast<char>(hi * 16));
        out.value = Bytes{std::move(data)};
        return Kind::Operand;
    }
    if (c == '>') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
            pos_ += 2;
            return Kind::DictEnd;
        }
        // The position stays on the lone bracket, so another call would return the same error;
        // callers have to stop at Error.
        return Kind::Error;
    }
    if (c == '[') {
        ++pos_;
        if (++depth_ > kMaxNesting) return Kind::Error;
        OperandList items;
        Operand item;
        std::string kw;
        for (;;) {
            const Kind k = next(item, kw);
            if (k == Kind::ArrayEnd) break;
            if (k == Kind::End || k == Kind::Error || k == Kind::DictEnd) return Kind::Error;
            // Past the limit, items are still parsed but dropped, so the closing bracket is found
            // and reading goes on after the array.
            if (k == Kind::Operand && items.size() < kMaxOperands) items.push_back(std::move(item));
            // A bare word inside an array, such as null or true, becomes an empty item, so the
            // items after it keep their index.
            if (k == Kind::Operator && items.size() < kMaxOperands) items.push_back(Operand{std::monostate{}});
        }
        --depth_;
        out.value = std::move(items);
        return Kind::Operand;
    }
    if (c == ']') {
        ++pos_;
        return Kind::ArrayEnd;
    }
    if (c == '/') {
        ++pos_;
        std::string name;
        while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delim(s_[pos_])) {
            char ch = s_[pos_++];
            // In a name, # and two hex digits stand for one byte, so "A#42" is the name AB. A #
            // without two hex digits after it is kept as it is.
            if (ch == '#' && pos_ + 1 < s_.size() && hex_value(s_[pos_]) >= 0 && hex_value(s_[pos_ + 1]) >= 0) {
                ch = static_cast<char>(hex_value(s_[pos_]) * 16 + hex_value(s_[pos_ + 1]));
                pos_ += 2;
            }
            name.push_back(ch);
        }
        out.value = Name{std::move(name)};
        return Kind::Operand;
    }
    // These have no token form of their own here, so each is returned as a one-character operator.
    // Consuming it matters: the word loop below stops at delimiters and would make no progress on
    // one.
    if (c == '{' || c == '}' || c == ')') {
        ++pos_;
        keyword.assign(1, c);
        return Kind::Operator;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delim(s_[pos_])) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    // The word has at least one character, because white space, comments and each delimiter were
    // dealt with above; indexing it relies on that.
    const char first = word[0];
    if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
        std::string w(word);
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        // The whole word must parse as a number. A malformed one such as "12abc" or "--5" becomes
        // 0 rather than an error, so its operator still gets the expected count of operands.
        out.value = (end && *end == '\0') ? v : 0.0;
        return Kind::Operand;
    }
    keyword.assign(word);
    return Kind::Operator;
}

// Moves past the binary data of an inline image, which must not be read as tokens. One white-space
// character is dropped first, then the search looks for EI as a separate word, since the two
// letters can also occur within the data. Returns false, without moving to the end, when there is
// none.
bool Tokenizer::skip_inline_image() {
    if (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    for (std::size_t i = pos_; i + 1 < s_.size(); ++i) {
        // Looking one byte back may reach the white space skipped above, which lets an image with
        // no data end at once.
        if (s_[i] == 'E' && s_[i + 1] == 'I' && (i == 0 || is_space(s_[i - 1])) &&
            (i + 2 >= s_.size() || is_space(s_[i + 2]) || is_delim(s_[i + 2]))) {
            pos_ = i + 2;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------------------------------ CMaps

namespace {

// Reads the bytes as a big-endian number, so <0102> is 0x102. Leading zeros are lost, which is why
// the byte length travels beside the code: <41> and <0041> are different codes with the same
// value.
std::uint32_t code_of(const std::string& bytes) {
    std::uint32_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

// Decodes big-endian UTF-16. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A surrogate
// without its partner becomes U+FFFD, and an odd last byte is ignored.
std::string utf16be_to_utf8(std::string_view b) {
    std::string out;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        char32_t u = (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
            const char32_t lo = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        core::utf8_append(out, u);
    }
    return out;
}

const Bytes* as_bytes(const Operand& o) { return std::get_if<Bytes>(&o.value); }

}  // namespace

// Works on the closing operators, because by then the operands hold the entries of the block as a
// flat list: pairs for code spaces and bfchar, triples for bfrange. Incomplete groups at the end
// and entries of the wrong type are skipped.
void CodeMap::read_cmap(std::string_view cmap) {
    for_each_operator(cmap, [&](std::string_view op, OperandList& args) {
        if (op == "endcodespacerange") {
            for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
                if (const Bytes* lo = as_bytes(args[i]); lo && !lo->data.empty() && lo->data.size() <= 4) {
                    const int len = static_cast<int>(lo->data.size());
                    // Each code length is kept once, in the order in which it is first met.
                    if (std::find(lengths_.begin(), lengths_.end(), len) == lengths_.end()) lengths_.push_back(len);
                }
            }
        } else if (op == "endbfchar") {
            for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
                const Bytes* src = as_bytes(args[i]);
                const Bytes* dst = as_bytes(args[i + 1]);
                if (src && dst && !src->data.empty() && src->data.size() <= 4)
                    set(code_of(src->data), static_cast<int>(src->data.size()), utf16be_to_utf8(dst->data));
            }
        } else if (op == "endbfrange") {
            for (std::size_t i = 0; i + 2 < args.size(); i += 3) {
                const Bytes* lo = as_bytes(args[i]);
                const Bytes* hi = as_bytes(args[i + 1]);
                if (!lo || !hi || lo->data.empty() || lo->data.size() > 4) continue;
                const int len = static_cast<int>(lo->data.size());
                const std::uint32_t a = code_of(lo->data), b = code_of(hi->data);
                // The order of the tests matters, since the unsigned difference would wrap if b
                // were below a. The cap also bounds how many codes one range can cover.
                if (b < a || b - a > 0xFFFF) continue;
                if (const Bytes* dst = as_bytes(args[i + 2]); dst && dst->data.size() >= 2) {
                    // The destination stays in UTF-16 here, since find() has to count in its last
                    // unit; the two-byte minimum tested above is what makes that indexing valid.
                    // One segment serves the whole range: with <0010> <0012> <0041>, code 0x12 is
                    // 2 past the base and gives 0x43, the letter C.
                    texts_.push_back(dst->data);
                    paint(a, len, Segment{b, a, texts_.size() - 1, true});
                } else if (auto* list = std::get_if<OperandList>(&args[i + 2].value)) {
                    // A list gives each code its own text, in order. The shorter of range and list
                    // ends the loop, and an item that is not a string leaves its code as it was.
                    for (std::uint32_t c = a, k = 0; c <= b && k < list->size(); ++c, ++k)
                        if (const Bytes* dst = as_bytes((*list)[k])) set(c, len, utf16be_to_utf8(dst->data));
                }
            }
        }
    });
}

// Stores text that is already UTF-8, as a segment of one code with counting off, so find() returns
// it unchanged.
void CodeMap::set(std::uint32_t code, int len, std::string text) {
    texts_.push_back(std::move(text));
    paint(code, len, Segment{code, code, texts_.size() - 1, false});
}

// Puts a segment in place and cuts away whatever it overlaps, so segments of one code length stay
// disjoint and the newest mapping wins. Painting 14 to 15 over 10 to 20 leaves 10 to 13, 14 to 15
// and 16 to 20.
void CodeMap::paint(std::uint32_t first, int len, Segment segment) {
    // The code length sits in the upper 32 bits of the key, so codes of different lengths sort
    // apart and never overlap.
    const std::uint64_t lo = key(first, len), hi = key(segment.last, len);
    auto it = segments_.lower_bound(lo);
    // A segment starting before `first` that reaches into it keeps only its part before `first`
    // (and its part after `last`, when it spans the whole new one).
    if (it != segments_.begin()) {
        auto prev = std::prev(it);
        if ((prev->first >> 32) == std::uint64_t(len) && prev->second.last >= first) {
            if (prev->second.last > segment.last) {
                // The tail is a copy with its base unchanged, so a counting range still counts
                // from its original first code after the cut. The key after hi is free because the
                // old segment covered it.
                Segment tail = prev->second;
                segments_.emplace(hi + 1, tail);
            }
            // Cannot wrap below zero: the previous segment has the same length and starts before
            // first.
            prev->second.last = first - 1;
        }
    }
    // Segments starting inside the new range go away. Only the last of them can reach beyond it,
    // so the loop ends once its tail has been put back.
    while (it != segments_.end() && it->first <= hi) {
        if (it->second.last > segment.last) {
            Segment tail = it->second;
            it = segments_.erase(it);
            segments_.emplace(hi + 1, tail);
            break;
        }
        it = segments_.erase(it);
    }
    // Must come after the removals, since emplace leaves an existing entry with the same key
    // untouched.
    segments_.emplace(lo, segment);
}

// Takes the last segment that starts at or before the code, then checks that it has the same code
// length and reaches the code. As segments are disjoint, no other one could match.
std::optional<std::string> CodeMap::find(std::uint32_t code, int len) const {
    auto it = segments_.upper_bound(key(code, len));
    if (it == segments_.begin()) return std::nullopt;
    --it;
    if ((it->first >> 32) != std::uint64_t(len) || it->second.last < code) return std::nullopt;
    const Segment& s = it->second;
    if (!s.counting) return texts_[s.text];
    // Works on a copy, because the stored text is shared by all codes of the range.
    std::string d = texts_[s.text];
    // The last UTF-16 unit counts up along the range, wrapping within 16 bits.
    std::uint32_t unit = (static_cast<unsigned char>(d[d.size() - 2]) << 8) | static_cast<unsigned char>(d[d.size() - 1]);
    unit += code - s.base;
    d[d.size() - 2] = static_cast<char>((unit >> 8) & 0xFF);
    d[d.size() - 1] = static_cast<char>(unit & 0xFF);
    return utf16be_to_utf8(d);
}

// ------------------------------------------------------------------------------- glyph names

namespace {

// Built once, on the first call, and read-only afterwards.
const std::unordered_map<std::string, char32_t>& glyph_table() {
    static const std::unordered_map<std::string, char32_t> table = [] {
        std::unordered_map<std::string, char32_t> t;
        const char* ascii[] = {"space",  "exclam",  "quotedbl", "numbersign", "dollar", "percent", "ampersand",
                               "quotesingle", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen",
                               "period", "slash", "zero", "one", "two", "three", "four", "five", "six", "seven",
                               "eight", "nine", "colon", "semicolon", "less", "equal", "greater", "question", "at"};
        // The position in the list gives the code point, starting at 0x20, so the order must not
        // change: "zero" is item 16 and becomes 0x30.
        for (std::size_t i = 0; i < std::size(ascii); ++i) t[ascii[i]] = static_cast<char32_t>(0x20 + i);
        for (char c = 'A'; c <= 'Z'; ++c) t[std::string(1, c)] = static_cast<char32_t>(c);
        for (char c = 'a'; c <= 'z'; ++c) t[std::string(1, c)] = static_cast<char32_t>(c);
        const std::pair<const char*, char32_t> named[] = {
            {"bracketleft", '['}, {"backslash", '\\'}, {"bracketright", ']'}, {"asciicircum", '^'},
            {"underscore", '_'}, {"grave", '`'}, {"braceleft", '{'}, {"bar", '|'}, {"braceright", '}'},
            {"asciitilde", '~'}, {"quoteright", 0x2019}, {"quoteleft", 0x2018}, {"exclamdown", 0xA1}, {"cent", 0xA2},
            {"sterling", 0xA3}, {"fraction", 0x2044}, {"yen", 0xA5}, {"florin", 0x192}, {"section", 0xA7},
            {"currency", 0xA4}, {"quotedblleft", 0x201C}, {"guillemotleft", 0xAB}, {"guilsinglleft", 0x2039},
            {"guilsinglright", 0x203A}, {"fi", 0xFB01}, {"fl", 0xFB02}, {"endash", 0x2013}, {"dagger", 0x2020},
            {"daggerdbl", 0x2021}, {"periodcentered", 0xB7}, {"paragraph", 0xB6}, {"bullet", 0x2022},
            {"quotesinglbase", 0x201A}, {"quotedblbase", 0x201E}, {"quotedblright", 0x201D}, {"guillemotright", 0xBB},
            {"ellipsis", 0x2026}, {"perthousand", 0x2030}, {"questiondown", 0xBF}, {"acute", 0xB4},
            {"circumflex", 0x2C6}, {"tilde", 0x2DC}, {"macron", 0xAF}, {"breve", 0x2D8}, {"dotaccent", 0x2D9},
            {"dieresis", 0xA8}, {"ring", 0x2DA}, {"cedilla", 0xB8}, {"hungarumlaut", 0x2DD}, {"ogonek", 0x2DB},
            {"caron", 0x2C7}, {"emdash", 0x2014}, {"AE", 0xC6}, {"ordfeminine", 0xAA}, {"Lslash", 0x141},
            {"Oslash", 0xD8}, {"OE", 0x152}, {"ordmasculine", 0xBA}, {"ae", 0xE6}, {"dotlessi", 0x131},
            {"lslash", 0x142}, {"oslash", 0xF8}, {"oe", 0x153}, {"germandbls", 0xDF}, {"Euro", 0x20AC},
            {"trademark", 0x2122}, {"copyright", 0xA9}, {"registered", 0xAE}, {"degree", 0xB0}, {"plusminus", 0xB1},
            {"multiply", 0xD7}, {"divide", 0xF7}, {"mu", 0xB5}, {"onehalf", 0xBD}, {"onequarter", 0xBC},
            {"threequarters", 0xBE}, {"onesuperior", 0xB9}, {"twosuperior", 0xB2}, {"threesuperior", 0xB3},
            {"brokenbar", 0xA6}, {"logicalnot", 0xAC}, {"Eth", 0xD0}, {"eth", 0xF0}, {"Thorn", 0xDE},
            {"thorn", 0xFE}, {"minus", 0x2212}, {"nbspace", 0xA0}, {"sfthyphen", 0xAD}, {"nonbreakingspace", 0xA0},
        };
        for (const auto& [name, cp] : named) t[name] = cp;
        // Accented letters: base letter + accent name, where the pair composes to one character.
        const std::pair<const char*, UChar32> accents[] = {
            {"acute", 0x301}, {"grave", 0x300}, {"circumflex", 0x302}, {"tilde", 0x303}, {"dieresis", 0x308},
            {"ring", 0x30A},  {"cedilla", 0x327}, {"caron", 0x30C}, {"breve", 0x306}, {"macron", 0x304},
            {"ogonek", 0x328}, {"dotaccent", 0x307}, {"hungarumlaut", 0x30B}, {"commaaccent", 0x326}};
        UErrorCode status = U_ZERO_ERROR;
        // If the normalizer is unavailable, the table is still returned, only without the accented
        // names.
        const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
        if (U_SUCCESS(status)) {
            for (const auto& [accent, mark] : accents) {
                for (char c = 'A'; c <= 'z'; ++c) {
                    if (c > 'Z' && c < 'a') continue;
                    const UChar32 composed = unorm2_composePair(nfc, c, mark);
                    // A negative result means the letter and the mark have no single composed
                    // character, so no name is added. "eacute" is e with U+0301 and becomes
                    // U+00E9.
                    if (composed >= 0) t[std::string(1, c) + accent] = static_cast<char32_t>(composed);
                }
            }
        }
        return t;
    }();
    return table;
}

std::optional<std::uint32_t> hex_number(std::string_view s) {
    // Six digits are enough for the highest Unicode code point and cannot overflow 32 bits.
    if (s.empty() || s.size() > 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        const int h = hex_value(c);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
}

// Surrogates are not characters and have no valid UTF-8 form, so names that spell them are
// rejected.
bool scalar_value(std::uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

}  // namespace

// Tries the table first, then the hexadecimal forms. Returns no value, rather than an empty
// string, for a name it cannot resolve.
std::optional<std::string> glyph_text(std::string_view name) {
    const auto& t = glyph_table();
    if (auto it = t.find(std::string(name)); it != t.end()) {
        std::string out;
        core::utf8_append(out, it->second);
        return out;
    }
    // uniXXXX (one or more four-digit groups) and uXXXX to uXXXXXX.
    if (name.starts_with("uni") && name.size() >= 7 && (name.size() - 3) % 4 == 0) {
        std::string out;
        for (std::size_t i = 3; i < name.size(); i += 4) {
            auto v = hex_number(name.substr(i, 4));
            if (!v || !scalar_value(*v)) return std::nullopt;
            core::utf8_append(out, static_cast<char32_t>(*v));
        }
        return out;
    }
    // Takes four to six digits after the u, so "u1F600" is the single character U+1F600.
    if (name.starts_with("u") && name.size() >= 5 && name.size() <= 7) {
        auto v = hex_number(name.substr(1));
        if (!v || !scalar_value(*v)) return std::nullopt;
        std::string out;
        core::utf8_append(out, static_cast<char32_t>(*v));
        return out;
    }
    return std::nullopt;
}

// -------------------------------------------------------------------------------- encodings

namespace {

// Fills the printable ASCII range and leaves the other codes empty. With standard set, 0x27 and
// 0x60 are the curly quotes instead of the straight quote and the grave accent.
std::vector<std::string> ascii_base(bool standard) {
    std::vector<std::string> t(256);
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = std::string(1, static_cast<char>(c));
    if (standard) {
        t[0x27] = *glyph_text("quoteright");
        t[0x60] = *glyph_text("quoteleft");
    }
    return t;
}

std::vector<std::string> standard_encoding() {
    auto t = ascii_base(true);
    const std::pair<int, const char*> upper[] = {
        {0xA1, "exclamdown"},   {0xA2, "cent"},           {0xA3, "sterling"},      {0xA4, "fraction"},
        {0xA5, "yen"},          {0xA6, "florin"},         {0xA7, "section"},       {0xA8, "currency"},
        {0xA9, "quotesingle"},  {0xAA, "quotedblleft"},   {0xAB, "guillemotleft"}, {0xAC, "guilsinglleft"},
        {0xAD, "guilsinglright"}, {0xAE, "fi"},           {0xAF, "fl"},            {0xB1, "endash"},
        {0xB2, "dagger"},       {0xB3, "daggerdbl"},      {0xB4, "periodcentered"}, {0xB6, "paragraph"},
        {0xB7, "bullet"},       {0xB8, "quotesinglbase"}, {0xB9, "quotedblbase"},  {0xBA, "quotedblright"},
        {0xBB, "guillemotright"}, {0xBC, "ellipsis"},     {0xBD, "perthousand"},   {0xBF, "questiondown"},
        {0xC1, "grave"},        {0xC2, "acute"},          {0xC3, "circumflex"},    {0xC4, "tilde"},
        {0xC5, "macron"},       {0xC6, "breve"},          {0xC7, "dotaccent"},     {0xC8, "dieresis"},
        {0xCA, "ring"},         {0xCB, "cedilla"},        {0xCD, "hungarumlaut"},  {0xCE, "ogonek"},
        {0xCF, "caron"},        {0xD0, "emdash"},         {0xE1, "AE"},            {0xE3, "ordfeminine"},
        {0xE8, "Lslash"},       {0xE9, "Oslash"},         {0xEA, "OE"},            {0xEB, "ordmasculine"},
        {0xF1, "ae"},           {0xF5, "dotlessi"},       {0xF8, "lslash"},        {0xF9, "oslash"},
        {0xFA, "oe"},           {0xFB, "germandbls"}};
    // The result is dereferenced without a check, so every name in the list above must be one that
    // glyph_text() knows.
    for (const auto& [code, name] : upper) t[static_cast<std::size_t>(code)] = *glyph_text(name);
    return t;
}

// Replaces the entry, so of two calls for the same code the later one counts. The code must lie
// within 0 to 255.
void set_cp(std::vector<std::string>& t, int code, char32_t cp) {
    std::string s;
    core::utf8_append(s, cp);
    t[static_cast<std::size_t>(code)] = std::move(s);
}

std::vector<std::string> win_ansi_encoding() {
    auto t = ascii_base(false);
    const std::pair<int, char32_t> high[] = {
        {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x192}, {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020},
        {0x87, 0x2021}, {0x88, 0x2C6}, {0x89, 0x2030}, {0x8A, 0x160}, {0x8B, 0x2039}, {0x8C, 0x152},
        {0x8E, 0x17D}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
        {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x2DC}, {0x99, 0x2122}, {0x9A, 0x161}, {0x9B, 0x203A},
        {0x9C, 0x153}, {0x9E, 0x17E}, {0x9F, 0x178}};
    for (const auto& [code, cp] : high) set_cp(t, code, cp);
    // From 0xA0 up, the code equals the Unicode code point. Codes below that and not in the list,
    // such as 0x81, stay empty.
    for (int c = 0xA0; c <= 0xFF; ++c) set_cp(t, c, static_cast<char32_t>(c));
    return t;
}

std::vector<std::string> mac_roman_encoding() {
    auto t = ascii_base(false);
    iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
    // Without the converter the table still serves ASCII text; the upper half stays empty.
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    for (int c = 0x80; c <= 0xFF; ++c) {
        char in = static_cast<char>(c);
        char out[8];
        char* ip = &in;
        char* op = out;
        std::size_t il = 1, ol = sizeof out;
        // Each byte is converted on its own, and ol holds the space left in the buffer, so the
        // difference is the length of the UTF-8 result. A byte that fails leaves its entry empty.
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1))
            t[static_cast<std::size_t>(c)] = std::string(out, sizeof out - ol);
    }
    iconv_close(cd);
    return t;
}

std::vector<std::string> pdf_doc_encoding() {
    auto t = ascii_base(false);
    const std::pair<int, char32_t> special[] = {
        {0x18, 0x2D8}, {0x19, 0x2C7}, {0x1A, 0x2C6}, {0x1B, 0x2D9}, {0x1C, 0x2DD}, {0x1D, 0x2DB}, {0x1E, 0x2DA},
        {0x1F, 0x2DC}, {0x80, 0x2022}, {0x81, 0x2020}, {0x82, 0x2021}, {0x83, 0x2026}, {0x84, 0x2014},
        {0x85, 0x2013}, {0x86, 0x192}, {0x87, 0x2044}, {0x88, 0x2039}, {0x89, 0x203A}, {0x8A, 0x2212},
        {0x8B, 0x2030}, {0x8C, 0x201E}, {0x8D, 0x201C}, {0x8E, 0x201D}, {0x8F, 0x2018}, {0x90, 0x2019},
        {0x91, 0x201A}, {0x92, 0x2122}, {0x93, 0xFB01}, {0x94, 0xFB02}, {0x95, 0x141}, {0x96, 0x152},
        {0x97, 0x160}, {0x98, 0x178}, {0x99, 0x17D}, {0x9A, 0x131}, {0x9B, 0x142}, {0x9C, 0x153},
        {0x9D, 0x161}, {0x9E, 0x17E}, {0xA0, 0x20AC}};
    for (int c = 0xA1; c <= 0xFF; ++c) set_cp(t, c, static_cast<char32_t>(c));
    for (const auto& [code, cp] : special) set_cp(t, code, cp);
    // The loop above gave this code a soft hyphen, but it is undefined in this encoding, so it has
    // to be emptied after the loop.
    t[0xAD].clear();
    return t;
}

}  // namespace

// The first call builds all four tables, and the returned references stay valid until the program
// ends. A name that is not one of the three tested, an empty one included, gets the standard
// encoding, so callers cannot tell an unknown name from that choice.
const std::vector<std::string>& base_encoding(std::string_view name) {
    static const std::vector<std::string> standard = standard_encoding();
    static const std::vector<std::string> win = win_ansi_encoding();
    static const std::vector<std::string> mac = mac_roman_encoding();
    static const std::vector<std::string> doc = pdf_doc_encoding();
    if (name == "WinAnsiEncoding") return win;
    if (name == "MacRomanEncoding") return mac;
    if (name == "PDFDocEncoding") return doc;
    return standard;
}

}  // namespace corvane::loaders::pdf
