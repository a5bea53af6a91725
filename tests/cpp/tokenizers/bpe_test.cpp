/*
 * Checks the BPE encodings against stored token ids, against splits computed separately with
 * PCRE2, and against properties such as pieces that cover the whole input. Encodings come through
 * enc, which turns a failed load into an exception, except where threads ask for one directly. The
 * split test runs regular expressions and the encoding's own splitter over the same fixed and
 * seeded random texts and compares the pieces. The rank table tests write small tables as text and
 * parse them, so their expected ranks follow from the order of the lines.
 */
#include <gtest/gtest.h>

// Must come before pcre2.h: it selects the 8-bit library for the unsuffixed names used below,
// which fits the UTF-8 bytes held in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tokenizers/bpe.hpp"
#include "tokenizers/rank_table.hpp"

using namespace corvane::tokenizers;

namespace {

// The result holds a pointer, so the returned reference is to the encoding behind it and not to
// the local e. Throwing makes the running test fail with the load error, where dereferencing a
// failed result would be undefined.
const BpeEncoding& enc(EncodingId id) {
    auto e = bpe_encoding(id);
    if (!e) throw std::runtime_error(e.error());
    return **e;
}

// The position in this array is the index into Fixture::ids, so reordering it means reordering the
// id lists of each fixture.
constexpr EncodingId kAll[] = {EncodingId::O200kBase, EncodingId::Cl100kBase, EncodingId::P50kBase,
                               EncodingId::P50kEdit, EncodingId::R50kBase};

struct Fixture {
    std::string text;
    std::vector<std::vector<uint32_t>> ids;  // per encoding, in kAll order
};

// Token ids from the reference implementation (tiktoken) over the same tables. The last two
// have pieces long enough for the heap-based merge, with runs of equal-rank pairs.
const std::vector<Fixture> kFixtures = {
    {"hello world",
     {{24912, 2375},
      {15339, 1917},
      {31373, 995},
      {31373, 995},
      {31373, 995}}},
    {"I'LL don't  \n\n x",
     {{40, 6, 7454, 4128, 11691, 1215},
      {40, 6, 4178, 1541, 956, 19124, 865},
      {40, 6, 3069, 836, 470, 50257, 628, 2124},
      {40, 6, 3069, 836, 470, 50257, 628, 2124},
      {40, 6, 3069, 836, 470, 220, 220, 628, 2124}}},
    {"<|endoftext|>a<|fim_prefix|> <|endofprompt|>",
     {{199999, 64, 27, 91, 103473, 33197, 91, 29, 220, 200018},
      {100257, 64, 100258, 220, 100276},
      {50256, 64, 27, 91, 69, 320, 62, 40290, 91, 29, 1279, 91, 437, 1659, 16963, 457, 91, 29},
      {50256, 64, 50281, 1279, 91, 437, 1659, 16963, 457, 91, 29},
      {50256, 64, 27, 91, 69, 320, 62, 40290, 91, 29, 1279, 91, 437, 1659, 16963, 457, 91, 29}}},
    {"\u4f60\u597d\uff0c 1234567 \U0001f600",
     {{177519, 979, 220, 7633, 19354, 22, 88038},
      {57668, 53901, 3922, 220, 4513, 10961, 22, 91416},
      {19526, 254, 25001, 121, 171, 120, 234, 17031, 2231, 3134, 30325, 222},
      {19526, 254, 25001, 121, 171, 120, 234, 17031, 2231, 3134, 30325, 222},
      {19526, 254, 25001, 121, 171, 120, 234, 17031, 2231, 3134, 30325, 222}}},
    {"'\u017f e\u0301X \u00a0a//\r\n",
     {{6, 70067, 319, 13430, 55, 220, 5310, 64, 74335},
      {6, 129, 123, 384, 54939, 55, 220, 4194, 64, 14342},
      {6, 129, 123, 304, 136, 223, 55, 220, 1849, 64, 1003, 201, 198},
      {6, 129, 123, 304, 136, 223, 55, 220, 1849, 64, 1003, 201, 198},
      {6, 129, 123, 304, 136, 223, 55, 220, 1849, 64, 1003, 201, 198}}},
    {"thequickbrownfoxjumpsoverthelazydogthequickbrownfoxjumpsoverthelazydogthequickbrownfoxjumpsoverthelazydogthequickbrownfoxjumpsoverthelazydog",
     {{3086, 46003, 152168, 19947, 79879, 786, 2339, 4161, 1071, 3859, 479, 3086, 46003, 152168, 19947, 79879, 786, 2339, 4161, 1071, 3859, 479, 3086, 46003, 152168, 19947, 79879, 786, 2339, 4161, 1071, 3859, 479, 3086, 46003, 152168, 19947, 79879, 786, 2339, 4161, 1071, 3859, 479},
      {1820, 28863, 65561, 15361, 44396, 708, 424, 339, 301, 13933, 18964, 1820, 28863, 65561, 15361, 44396, 708, 424, 339, 301, 13933, 18964, 1820, 28863, 65561, 15361, 44396, 708, 424, 339, 301, 13933, 18964, 1820, 28863, 65561, 15361, 44396, 708, 424, 339, 301, 13933, 18964},
      {1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519},
      {1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519},
      {1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519, 1169, 24209, 33282, 12792, 43327, 568, 332, 37274, 1031, 5173, 519}}},
    {"abababababababababababababababababababababababababababababababababababababababab aabaabaabaabaabaabaabaabaabaabaabaabaab",
     {{68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 68822, 261, 4216, 4216, 4216, 4216, 4216, 4216, 4216, 4216, 4216, 4216, 4216, 99646},
      {370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 370, 264, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 12273, 370},
      {397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 257, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 397},
      {397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 257, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 397},
      {397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 397, 257, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 15498, 397}}},
};

// Both paths are compared with the same stored ids: encode must return them and count must return
// their number. For "hello world" that is 2 in all five encodings, though the ids differ.
TEST(Bpe, TokenIdsEqualTheReference) {
    for (const Fixture& f : kFixtures)
        for (std::size_t e = 0; e < 5; ++e) {
            // EXPECT lets the loop go on after a mismatch, so one run shows which encodings and
            // texts disagree.
            EXPECT_EQ(enc(kAll[e]).encode(f.text), f.ids[e]) << encoding_name(kAll[e]) << ": " << f.text;
            EXPECT_EQ(enc(kAll[e]).count(f.text), f.ids[e].size()) << encoding_name(kAll[e]) << ": " << f.text;
        }
}

// The published pre-tokeniser patterns, with \s spelled out as the White_Space property (PCRE2's
// own \s also takes U+180E).
constexpr const char* kWs =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Replaces each "WS" with the member list kWs. The list has no brackets of its own, so the
// placeholder has to stand inside a class: [^WS\p{L}] becomes one negated class of white space and
// letters. The loop ends because kWs does not itself contain "WS".
std::string with_ws(std::string pattern) {
    for (std::size_t at; (at = pattern.find("WS")) != std::string::npos;) pattern.replace(at, 2, kWs);
    return pattern;
}

// Alternatives are tried from left to right. The first letter branch needs a lowercase, modifier
// or uncased letter or a mark at its end, and the second takes what is left, such as a run of
// capitals. " iPhone" gives " i" and "Phone", because capitals may only come before the small
// letters. A contraction stays with its word, so "Donald's" is one piece. Digits go in threes:
// "12345678" gives "123", "456" and "78".
const std::string kO200kPattern = with_ws(
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^WS\p{L}\p{N}]+[\r\n/]*|[WS]*[\r\n]+|[WS]+(?![^WS])|[WS]+)");
// Contractions stand first here and become pieces of their own, in either case. In the white-space
// branches, [WS]*[\r\n] runs up to the last line break of a blank run. The lookahead then leaves
// one blank for the next word: "  x" gives " " and " x", while blanks at the end of the text stay
// together.
const std::string kCl100kPattern = with_ws(
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}+|\p{N}{1,3}| ?[^WS\p{L}\p{N}]++[\r\n]*)"
    R"(|[WS]*[\r\n]|[WS]+(?![^WS])|[WS]+)");
// Contractions are matched in lowercase only, so "'LL" splits into "'" and "LL". Digit runs have
// no length limit and may take a leading space.
const std::string kGpt2Pattern =
    with_ws(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^WS\p{L}\p{N}]+|[WS]+(?![^WS])|[WS]+)");

// Splits with PCRE2 (backtracking, as the patterns were written for); a gap between matches
// shows up as a piece "<gap>".
std::vector<std::string> reference_split(const std::string& pattern, const std::string& text) {
    int err;
    PCRE2_SIZE err_at;
    // PCRE2_UTF makes the pattern work on code points while offsets stay in bytes, which the
    // substr below relies on. Caseless matching then follows Unicode, so (?i:'s) also accepts an
    // apostrophe followed by U+017F.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &err, &err_at, nullptr);
    if (!code) throw std::runtime_error("pattern does not compile");
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        // The whole text is passed with a start offset, so lookaheads see what follows. PCRE2
        // checks the subject as UTF-8, and an invalid text gives a negative result and ends as a
        // gap; callers should pass valid UTF-8.
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr);
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        // The search is not anchored, so a match may begin after the current position, and that
        // means a character no alternative takes. An empty match would never advance the loop.
        // Both cases stop with the marker, which makes the comparison fail instead of hanging. A
        // negative rc is tested first, before the offsets are read.
        if (rc < 0 || ov[0] != at || ov[1] == at) {
            pieces.push_back("<gap>");
            break;
        }
        pieces.push_back(text.substr(at, ov[1] - at));
        at = ov[1];
    }
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    return pieces;
}

// Copies the views into strings so that the result has the same type as that of reference_split
// and can be compared directly.
std::vector<std::string> our_split(EncodingId id, const std::string& text) {
    std::vector<std::string> out;
    for (std::string_view p : enc(id).split(text)) out.emplace_back(p);
    return out;
}

// Writes one code point as one to four bytes: U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98
// 80. Surrogates and values above U+10FFFF are not checked for; the tables in random_text contain
// neither.
void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}

// Text mixing what the patterns tell apart: contraction letters and apostrophes, cased and
// uncased letters, marks, numbers of every kind, Unicode white space, line breaks and slashes,
// taken from blocks whose properties PCRE2's and ICU's Unicode versions agree on.
std::string random_text(std::mt19937& rng, std::size_t chars) {
    // Repeated characters raise their odds: apostrophes, blanks and line breaks appear several
    // times so that contractions and mixed blank runs come up often. U+017F is here because it
    // folds to "s".
    static const std::u32string ascii = U"aAbBsStTmMdDlLvVeErRxX'''   \t\n\r\r\n//.,!-_0123456789\u017f";
    // The last two, U+180E and U+200B, are not in kWs. They check that both splitters treat these
    // blank-looking characters as ordinary ones.
    static const std::u32string spaces =
        U"\u00a0\u1680\u2000\u2003\u200a\u2028\u2029\u202f\u205f\u3000\u0085\u000b\u000c\u180e\u200b";
    // Both ends are inclusive. A range is drawn first and a character inside it second, so a small
    // block comes up as often as the large CJK one.
    static const std::pair<char32_t, char32_t> ranges[] = {
        {0x00, 0x7F},     {0x80, 0x24F},    {0x250, 0x36F},   {0x370, 0x3FF},   {0x400, 0x4FF},
        {0x590, 0x5FF},   {0x600, 0x6FF},   {0x900, 0x97F},   {0xE00, 0xE7F},   {0x1680, 0x169F},
        {0x1800, 0x18AF}, {0x2000, 0x206F}, {0x2070, 0x209F}, {0x2100, 0x218F}, {0x2460, 0x24FF},
        {0x3000, 0x30FF}, {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3}, {0xFF00, 0xFFEF}, {0x1D400, 0x1D7FF},
        {0x1F300, 0x1F64F}};
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) {
        // Out of ten picks on average, five come from the ASCII set, one from the spaces and four
        // from the Unicode ranges.
        const unsigned pick = rng() % 10;
        char32_t c;
        if (pick < 5) {
            c = ascii[rng() % ascii.size()];
        } else if (pick < 6) {
            c = spaces[rng() % spaces.size()];
        } else {
            const auto [lo, hi] = ranges[rng() % std::size(ranges)];
            // Draws again until ICU knows the character, since a code point unassigned in one
            // Unicode version may have a category in another and split differently. The bound hi -
            // lo + 1 keeps hi reachable: 0x00 to 0x7F gives 128 values.
            do c = lo + rng() % (hi - lo + 1);
            while (u_charType(UChar32(c)) == U_UNASSIGNED);
        }
        append_utf8(s, c);
    }
    return s;
}

// The fixed texts aim at single rules: case changes, title-case and modifier letters, blanks
// around line breaks, digit groups, slashes after punctuation, and blanks at the very end, where
// the lookahead decides.
TEST(Pretokenizer, SplitsLikeThePublishedPatterns) {
    std::vector<std::string> texts = {
        "HTTPServer iPhone McDonald's I'M 'll 'LL '\u017f 's'S x'Re",
        "e\u0301\u0301X \u0300a \u0300\u0300 \u01c5emal \u01c8ubav \u02b0\u02b0a \u30fc\u30ab\u30bf\u30ab\u30ca",
        "  \n\n  x \n \t\r\n\r\n   \u00a0\u00a0a\u3000\u3000",
        "12345678 \u00b9\u00b2\u00b3 \u216b\u2163 \u0663\u0664\u0665\u0666 a1b22c333",
        "a//b///\n\n/ ..\r\n !!\n x",
        "\u180e\u200bx\u180e \u180e",
        "tail spaces   ",
        "tail newline \n  ",
        "'",
        " ",
        "\n",
    };
    // The seed is fixed and values are reduced with % instead of a library distribution, whose
    // results differ between standard libraries. With the same ICU data, a failing text therefore
    // comes back on the next run. Lengths go from 1 to 200 characters.
    std::mt19937 rng(42);
    for (int i = 0; i < 400; ++i) texts.push_back(random_text(rng, 1 + rng() % 200));
    const std::pair<EncodingId, const std::string*> rules[] = {{EncodingId::O200kBase, &kO200kPattern},
                                                                {EncodingId::Cl100kBase, &kCl100kPattern},
                                                                {EncodingId::R50kBase, &kGpt2Pattern}};
    for (const auto& [id, pattern] : rules)
        for (const std::string& t : texts)
            ASSERT_EQ(our_split(id, t), reference_split(*pattern, t)) << encoding_name(id) << ": " << t;
}

// Text is cut at special tokens before it is split into pieces. In "x  <|endoftext|>" the two
// blanks therefore form one piece; if the splitter saw the "<", it would break them up as it does
// before ordinary text.
TEST(Bpe, SpecialTokensEndSegments) {
    const BpeEncoding& o200k = enc(EncodingId::O200kBase);
    // Blanks before a special token end their segment like blanks at the end of the text.
    EXPECT_EQ(o200k.count("x  <|endoftext|>"), o200k.count("x  ") + 1);
    // The empty stretch between two adjacent markers must add no id.
    EXPECT_EQ(o200k.encode("<|endoftext|><|endofprompt|>"), (std::vector<uint32_t>{199999, 200018}));
    // Unknown or unterminated markers are ordinary text.
    EXPECT_GT(o200k.count("<|endoftext"), 1u);
    // A recognised marker counts as exactly 1, so a higher count shows that the text went through
    // the ordinary merge.
    EXPECT_GT(o200k.count("<|unknown|>"), 1u);
    // The fill-in-the-middle tokens are p50k_edit's, not p50k_base's.
    EXPECT_EQ(enc(EncodingId::P50kEdit).encode("<|fim_suffix|>"), (std::vector<uint32_t>{50283}));
    EXPECT_GT(enc(EncodingId::P50kBase).count("<|fim_suffix|>"), 1u);
}

TEST(Bpe, InvalidUtf8IsCountedNotSkipped) {
    // In order: a byte that never occurs in UTF-8, two truncated sequences, an encoded surrogate,
    // an overlong form with a lead byte beyond U+10FFFF, and stray continuation bytes. The two
    // zero bytes need an explicit length, because a plain literal would end at the first one.
    const std::string bad[] = {"\xff", "ab\xc3", "\xe4\xbd", "x\xed\xa0\x80y", "\xc0\xaf \xf5\x80", "a\x80\x80\x80 b",
                               std::string("\0\0", 2)};
    for (EncodingId id : kAll) {
        const BpeEncoding& e = enc(id);
        for (const std::string& s : bad) {
            std::size_t covered = 0;
            for (std::string_view p : e.split(s)) covered += p.size();
            EXPECT_EQ(covered, s.size()) << encoding_name(id);  // the pieces tile the text
            // A token stands for at least one byte, so the count cannot exceed the byte length,
            // and a text that is not empty must give at least one token.
            const std::size_t n = e.count(s);
            EXPECT_EQ(n, e.encode(s).size());
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, s.size());
        }
    }
}

TEST(Bpe, ConcurrentFirstUseBuildsOneEncoding) {
    std::vector<std::thread> threads;
    // Both vectors get their full size before a thread starts. Each thread writes only element i,
    // so there is no reallocation and no shared element, and no lock is needed. The results are
    // read after the joins.
    std::vector<const BpeEncoding*> seen(8);
    std::vector<std::size_t> counts(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto e = bpe_encoding(EncodingId::R50kBase);
            // A failed load is stored as a null pointer and a zero count. Calling enc here could
            // throw, and an exception that leaves a thread function ends the whole process.
            seen[i] = e ? *e : nullptr;
            counts[i] = e ? (*e)->count("Counting from several threads at once.") : 0;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(seen[i], nullptr);
        // Equal addresses show that the threads were all given the same object and not equal
        // copies.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(counts[i], counts[0]);
    }
    EXPECT_EQ(counts[0], enc(EncodingId::R50kBase).encode("Counting from several threads at once.").size());
}

// Turns three bytes into four characters and pads the last group with "=". For "ab", v is
// 0x616200, its six-bit parts are 24, 22 and 8, and the result is "YWI=". The uint8_t casts keep
// bytes from 0x80 up from being sign-extended into the other bits.
std::string base64(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// A small table: every byte, then the given tokens.
std::string table_with(const std::vector<std::string>& tokens) {
    std::string t;
    // Ranks follow the line order: byte b gets rank b, and tokens[i] gets 256 + i. With "ab" as
    // the first token, the line after the bytes is "YWI= 256".
    uint32_t rank = 0;
    for (int b = 0; b < 256; ++b) t += base64(std::string(1, char(b))) + " " + std::to_string(rank++) + "\n";
    for (const std::string& tok : tokens) t += base64(tok) + " " + std::to_string(rank++) + "\n";
    return t;
}

TEST(RankTable, LooksUpEveryLengthClass) {
    // Lengths run from 2 to 17 bytes. The tokens made only of zero bytes differ in nothing but
    // length, so a lookup that padded short keys with zeros and ignored the length would mix them
    // up.
    const std::vector<std::string> tokens = {"ab", "abc", "abcd", "abcde", "abcdefgh", "abcdefghi",
                                             "abcdefghijklmnopq", std::string("\0\0\0", 3), std::string("\0\0", 2)};
    auto t = RankTable::parse(table_with(tokens));
    ASSERT_TRUE(t) << t.error();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(tokens[i].data());
        // rank and token must be inverses: the bytes lead to 256 + i, and that rank leads back to
        // the same bytes.
        EXPECT_EQ(t->rank(p, tokens[i].size()), 256 + i) << i;
        EXPECT_EQ(t->token(uint32_t(256 + i)), tokens[i]);
    }
    // Near misses: a byte changed, a prefix, a zero byte appended or prepended.
    const std::string misses[] = {"abce", "abcdefgx", "abcdefghj", "abcdefghijklmnopr", "bcd", "abcdefg",
                                  std::string("abc\0", 4), std::string("\0\0\0\0", 4), std::string("\0ab", 3)};
    for (const std::string& s : misses)
        EXPECT_EQ(t->rank(reinterpret_cast<const uint8_t*>(s.data()), s.size()), kNoRank) << s;
}

TEST(RankTable, RejectsMalformedTables) {
    // A valid table of the 256 single bytes. Most rows below change one thing in it, so each error
    // has one cause. "YWJj" is "abc", rank 5 already belongs to byte 5, and "YQ==" is "a", which
    // the table has. Cutting the first line removes byte 0.
    const std::string ok = table_with({});
    const std::pair<std::string, std::string> bad[] = {
        {ok + "YWJj\n", "no rank"},
        {ok + "YW!j 300\n", "bad base64"},
        {ok + "YWJ 300\n", "bad base64"},
        {ok + "YWJj 3x\n", "bad rank"},
        {ok + "YWJj 5\n", "duplicate rank 5"},
        {ok + "YQ== 300\n", "duplicate token"},
        {ok + "YWJj 99999999\n", "too large"},
        {ok.substr(ok.find('\n') + 1), "byte 0 has no rank"},
        {"", "empty rank table"},
    };
    for (const auto& [text, want] : bad) {
        auto t = RankTable::parse(text);
        // Has to be an ASSERT, because error() has a meaning only when parsing failed. The message
        // is then searched for the wanted words, so it may carry further detail around them.
        ASSERT_FALSE(t) << want;
        EXPECT_NE(t.error().find(want), std::string::npos) << t.error();
    }
}

}  // namespace
