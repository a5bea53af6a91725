// The IDNA spellings the masking gives a misread value are ICU's spellings of the whole name, though
// it converts a long name a run of labels at a time; and a label no spelling can hold is spelt by no
// library, nor given to ICU.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "net/curl_host.hpp"
#include "net/detail/idna.hpp"
#include "net/limits.hpp"

namespace corvane::net::detail {
namespace {

// ICU's spelling of `name` whole, with the converter made by `options`, or nullopt where it refuses it;
// `errors`, where given, gets the faults it found in a name it spelt.
std::optional<std::string> whole_name(uint32_t options, const std::string& name, uint32_t* errors = nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    static UIDNA* const nontransitional = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    static UIDNA* const transitional = uidna_openUTS46(UIDNA_DEFAULT, &status);
    const UIDNA* idna = options == UIDNA_DEFAULT ? transitional : nontransitional;
    std::string ace(name.size() * 4 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), ace.data(),
                                             static_cast<int32_t>(ace.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    if (errors) *errors = info.errors;
    ace.resize(static_cast<std::size_t>(n));
    return ace;
}

// The spellings idna_spellings gives `name` where it spells ICU's, in either mode: each different
// from the name, once.
std::vector<std::string> icus_spellings(const std::string& name) {
    std::vector<std::string> out;
    for (const uint32_t options : {uint32_t(UIDNA_NONTRANSITIONAL_TO_ASCII), uint32_t(UIDNA_DEFAULT)})
        if (const auto ace = whole_name(options, name);
            ace && *ace != name && std::find(out.begin(), out.end(), *ace) == out.end())
            out.push_back(*ace);
    return out;
}

// Whether no library spells `name`: ICU refuses it or finds it faulty in both modes, and curl looks up no
// spelling of it.
bool spelt_by_no_library(const std::string& name) {
    for (const uint32_t options : {uint32_t(UIDNA_NONTRANSITIONAL_TO_ASCII), uint32_t(UIDNA_DEFAULT)}) {
        uint32_t errors = 0;
        if (whole_name(options, name, &errors) && errors == 0) return false;
    }
    return !curl_host(name, CURLUPART_HOST);
}

// Names made of pieces that test where a label ends and what its spelling depends on: the four
// separators ('.', U+3002, U+FF0E, U+FF61), combining marks after a separator, characters UTS #46
// maps (capitals, "ﬁ", "Ⅻ", "⒈"), deviations ("ß", "ς", joiners), right-to-left letters and
// digits, "xn--" labels valid and not, bytes that are no UTF-8, and labels long (past 63 bytes, and
// past what ICU converts at all) and many (past one run).
TEST(IdnaSpellings, AreIcusSpellingsOfTheWholeName) {
    const char* pool[] = {"ü", "a", "Z", "ß", "ς", "\u200d", "\u200c", ".", "\u3002", "\uFF0E", "\uFF61", "\u0308",
                          "xn--", "xn--tda", "xn--zz", "-", "א", "١", "\uFFFD", "⒈", "Ⅻ", "ﬁ", "\xe3", "\x80", "\xf0\x9f",
                          "%", "_", "Ω", "ǅ", "1", "@", "/", ":", " ", "\u00AD", "\u0301", "\u200B", "\uFE00", "٣",
                          "אב", "😀", "\u2024", "\u3000", "一"};
    // Marks of several classes (U+0F73 and U+FF9E are not marks as written, but map to some), and
    // characters UTS #46 maps to nothing.
    const char* marks[] = {"\u0301", "\u0316", "\u0308", "\u0345", "\u05B0", "\u0F73", "\uFF9E", "\u302A", "\u0300",
                           "\u00AD", "\uFE0F", "\u034F", "\u1161"};
    std::mt19937_64 rng(91);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    int refused = 0;
    int too_long = 0;
    int many = 0;
    for (int n = 0; n < 20'000; ++n) {
        std::string name;
        const std::size_t pieces = n % 50 == 0 ? 600 + pick(600) : pick(40);  // some past one run
        for (std::size_t k = 0; k < pieces; ++k) {
            if (pick(400) == 0) {  // a run of marks around the most a label may hold, ignorable ones among them
                name += pool[pick(std::size(pool))];
                for (std::size_t j = kIdnaLabelCodePoints - 8 + pick(24); j > 0; --j) name += marks[pick(std::size(marks))];
            } else if (pick(60) == 0) {  // a long label
                for (std::size_t j = 30 + pick(300); j > 0; --j) name += pool[pick(std::size(pool))];
                if (pick(3) == 0) name += std::string(pick(2) ? 250 : 1200, 'x') + "ü";
            } else {
                name += pool[pick(std::size(pool))];
            }
        }
        std::vector<std::string> expected;
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            refused += !whole_name(UIDNA_DEFAULT, name);
            if (label_too_long(name)) {
                ASSERT_TRUE(spelt_by_no_library(name)) << name;
                ++too_long;
            } else {
                expected = icus_spellings(name);
            }
        }
        many += pieces >= 600;
        ASSERT_EQ(idna_spellings(name), expected) << name;
    }
    EXPECT_GT(refused, 0);  // the table holds names ICU refuses
    EXPECT_GT(too_long, 0);
    EXPECT_GT(many, 0);
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    while (times-- > 0) out += piece;
    return out;
}

// A label holding more than kIdnaLabelCodePoints code points that neither mode maps to nothing is
// spelt by no library (ICU refuses it or finds it faulty in both modes, curl looks up nothing), and
// one such code point fewer it is spelt as ICU spells it: labels of marks, letters (fullwidth ones,
// and those that map to two), digits and deviations, with those either mode maps to nothing (the
// joiners among them) never, now and then, or between each, which neither count nor cut a run of
// marks. And such a label costs time linear in its length, where ICU takes time quadratic in a run
// of marks (a run cut by joiners too: the transitional mode drops them and normalizes again).
TEST(IdnaSpellings, ALabelNoSpellingCanHoldIsSpeltByNoLibrary) {
    const char* counted[] = {"\u0301", "\u0316", "\u0308", "\u05B0", "\u0F73", "\uFF9E", "\u302A", "\u0300", "\u1161",
                             "\u0342", "\u0313", "a", "Z", "7", "-", "\u00FC", "\u03B1", "\u1100", "\uFF41", "\u00DF",
                             "\u03C2", "\uFB01", "\u4E00"};
    const char* nothing[] = {"\u200D", "\u200C", "\u00AD", "\uFE0F", "\u034F", "\u200B", "\u2060", "\uFEFF", "\u180B",
                             "\U000E0100"};
    const char* bases[] = {"", "a", "\u03B1", "\u1100", "e", "\u0F40", "x.", "\u00FC"};
    std::mt19937_64 rng(95);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int n = 0; n < 2'000; ++n) {
        std::vector<std::string> pieces = {bases[pick(std::size(bases))]};
        const std::size_t kinds = 1 + pick(std::size(counted));  // the marks first
        // How many counted pieces stand between two mapped to nothing (none such at 0).
        const std::size_t gap = std::array<std::size_t, 5>{0, 1, 2, 8, 250}[pick(5)];
        for (std::size_t k = 1; k < 2 * kIdnaLabelCodePoints; ++k) {
            pieces.push_back(counted[pick(kinds)]);
            if (gap && k % gap == 0) pieces.push_back(nothing[pick(std::size(nothing))]);
        }
        // The fewest pieces that make a label too long.
        const auto label_of = [&](std::size_t count) {
            std::string out;
            for (std::size_t k = 0; k < count; ++k) out += pieces[k];
            return out;
        };
        std::size_t low = 0, high = pieces.size();
        ASSERT_TRUE(label_too_long(label_of(high)));
        while (high - low > 1) (label_too_long(label_of((low + high) / 2)) ? high : low) = (low + high) / 2;
        const std::string label = label_of(high);
        const std::string twin = label_of(high - 1);
        ASSERT_TRUE(spelt_by_no_library(label)) << label;
        ASSERT_TRUE(idna_spellings(label).empty()) << label;
        ASSERT_TRUE(idna_spellings("host." + label + ".example").empty()) << label;
        ASSERT_EQ(idna_spellings("host." + twin + ".example\u00FC"), icus_spellings("host." + twin + ".example\u00FC")) << twin;
    }
    // A joiner after every 250 marks (below and above in turn): each run is short to the
    // nontransitional mode, and all one run to the transitional one.
    for (const char* joiner : {"\u200D", "\u200C"}) {
        const std::string marks = "a" + repeated(repeated("\u0301\u0316", 125) + joiner, 2);
        ASSERT_TRUE(spelt_by_no_library(marks)) << marks;
        EXPECT_TRUE(idna_spellings(marks + ".zx").empty());
        // A megabyte of them, one label: no spelling, in time linear in it.
        EXPECT_TRUE(idna_spellings(repeated(marks, (1u << 20) / marks.size()) + ".zx").empty());
    }
    std::string run = "a";
    while (run.size() < (1u << 20)) run += "\u0301\u0316";
    EXPECT_TRUE(idna_spellings(run + ".zx").empty());
    // Names that shrink when spelt, however long as written: spelt as ICU spells them, and curl's
    // spelling among them.
    const std::string shrinking[] = {
        "\uFF41\uFF42\uFF43" + repeated("\uFF44", 50) + "\u00FC.example",
        "\uFF41\uFF42\uFF43" + repeated("\u00AD", 2'000) + "\u00FC.example",
        "m\u00FCn" + repeated("\u200D", 600) + "chen",
        repeated("\uFE0F\u200C", 400) + "b\u00FCcher" + repeated("\U000E0100", 300),
        repeated("e\u034F\u0301\u2060", 40) + ".example",  // "é" forty times
    };
    for (const std::string& name : shrinking) {
        EXPECT_FALSE(label_too_long(name)) << name;
        const auto spelt = idna_spellings(name);
        EXPECT_EQ(spelt, icus_spellings(name)) << name;
        const auto looked_up = curl_host(name, CURLUPART_HOST);
        ASSERT_TRUE(looked_up) << name;
        EXPECT_NE(std::find(spelt.begin(), spelt.end(), *looked_up), spelt.end()) << name << " " << *looked_up;
    }
}

// idna_maps_to_nothing is what ICU drops in either mode, over every code point; no code point but the
// separators maps to anything holding a '.' (so that a label's spelling is the spelling of that label
// alone); and no code point ICU's spelling may hold decomposes into more than kIdnaLabelCodePoints / 63
// (so that more than kIdnaLabelCodePoints leave more than 63).
TEST(IdnaSpellings, WhatEitherModeDropsIsWhatIcuDrops) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* uts46 = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    int dropped = 0;
    std::size_t longest = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        std::string label = "a";
        char bytes[U8_MAX_LENGTH];
        int32_t size = 0;
        U8_APPEND_UNSAFE(bytes, size, c);
        label.append(bytes, static_cast<std::size_t>(size)) += "b";
        const std::vector<std::string> spelt = {whole_name(UIDNA_NONTRANSITIONAL_TO_ASCII, label).value_or("?"),
                                                whole_name(UIDNA_DEFAULT, label).value_or("?")};
        const bool drops = std::find(spelt.begin(), spelt.end(), "ab") != spelt.end();
        ASSERT_EQ(idna_maps_to_nothing(c), drops) << std::hex << c;
        dropped += drops;
        const bool separator = c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
        ASSERT_EQ(spelt[0].find('.') != std::string::npos || spelt[1].find('.') != std::string::npos, separator) << std::hex << c;
        UChar one[2];
        int32_t units = 0;
        U16_APPEND_UNSAFE(one, units, c);
        status = U_ZERO_ERROR;
        if (!unorm2_isNormalized(uts46, one, units, &status)) continue;
        UChar parts[64];
        const int32_t length = unorm2_getDecomposition(uts46, c, parts, 64, &status);
        longest = std::max<std::size_t>(longest, length < 0 ? 1 : static_cast<std::size_t>(u_countChar32(parts, length)));
    }
    EXPECT_GT(dropped, 200);
    EXPECT_LE(longest * 63, kIdnaLabelCodePoints);
}

}  // namespace
}  // namespace corvane::net::detail
