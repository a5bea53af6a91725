// The IDNA spellings the masking gives a misread value are ICU's spellings of the whole name, though
// it converts a long name a run of labels at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unicode/uidna.h>

#include "net/detail/idna.hpp"
#include "net/limits.hpp"

namespace corvane::net::detail {
namespace {

// ICU's spelling of `name` whole, with the converter made by `options`, or nullopt where it refuses it.
std::optional<std::string> whole_name(uint32_t options, const std::string& name) {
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
    ace.resize(static_cast<std::size_t>(n));
    return ace;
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
    int many = 0;
    for (int n = 0; n < 20'000; ++n) {
        std::string name;
        const std::size_t pieces = n % 50 == 0 ? 600 + pick(600) : pick(40);  // some past one run
        for (std::size_t k = 0; k < pieces; ++k) {
            if (pick(400) == 0) {  // a run of marks around the longest spelt, ignorable ones among them
                name += pool[pick(std::size(pool))];
                for (std::size_t j = kIdnaMarkRun - 8 + pick(24); j > 0; --j) name += marks[pick(std::size(marks))];
            } else if (pick(60) == 0) {  // a long label
                for (std::size_t j = 30 + pick(300); j > 0; --j) name += pool[pick(std::size(pool))];
                if (pick(3) == 0) name += std::string(pick(2) ? 250 : 1200, 'x') + "ü";
            } else {
                name += pool[pick(std::size(pool))];
            }
        }
        std::vector<std::string> expected;
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
            && !mark_run_too_long(name))
            for (const uint32_t options : {uint32_t(UIDNA_NONTRANSITIONAL_TO_ASCII), uint32_t(UIDNA_DEFAULT)}) {
                const auto ace = whole_name(options, name);
                refused += !ace;
                if (ace && *ace != name && std::find(expected.begin(), expected.end(), *ace) == expected.end())
                    expected.push_back(*ace);
            }
        many += pieces >= 600;
        ASSERT_EQ(idna_spellings(name), expected) << name;
    }
    EXPECT_GT(refused, 0);  // the table holds names ICU refuses
    EXPECT_GT(many, 0);
}

// A label with a run of marks longer than kIdnaMarkRun is spelt by no library: ICU refuses it or finds
// it faulty (too long, or led by a mark), whatever the marks and what stands before them. And such a
// run costs time linear in its length, where ICU takes time quadratic in it.
TEST(IdnaSpellings, ALabelWithALongerRunOfMarksIsSpeltByNoLibrary) {
    const char* marks[] = {"\u0301", "\u0316", "\u0308", "\u05B0", "\u0F73", "\uFF9E", "\u302A", "\u0300", "\u00AD",
                           "\uFE0F", "\u1161", "\u0342", "\u0313"};
    const char* bases[] = {"", "a", "\u03B1", "\u1100", "e", "\u0F40", "x.", "\u00FC"};
    std::mt19937_64 rng(95);
    int faulty = 0;
    for (int n = 0; n < 2'000; ++n) {
        std::string label = bases[rng() % std::size(bases)];
        const std::size_t kinds = 1 + rng() % std::size(marks);
        while (!mark_run_too_long(label)) label += marks[rng() % kinds];
        for (const uint32_t options : {uint32_t(UIDNA_NONTRANSITIONAL_TO_ASCII), uint32_t(UIDNA_DEFAULT)}) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNA* idna = uidna_openUTS46(options, &status);
            std::string ace(label.size() * 4 + 16, '\0');
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            uidna_nameToASCII_UTF8(idna, label.data(), static_cast<int32_t>(label.size()), ace.data(),
                                   static_cast<int32_t>(ace.size()), &info, &status);
            uidna_close(idna);
            ASSERT_TRUE(U_FAILURE(status) || info.errors != 0) << label;
            faulty += U_SUCCESS(status);
        }
        ASSERT_TRUE(idna_spellings(label).empty()) << label;
        ASSERT_TRUE(idna_spellings("host." + label + ".example").empty()) << label;
    }
    EXPECT_GT(faulty, 0);  // not only those ICU refuses outright
    // A megabyte run of marks, one label: no spelling, in time linear in it.
    std::string run = "a";
    while (run.size() < (1u << 20)) run += "\u0301\u0316";
    EXPECT_TRUE(idna_spellings(run + ".zx").empty());
}

}  // namespace
}  // namespace corvane::net::detail
