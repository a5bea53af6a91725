// Native checks the Python tests cannot reach: a loader that throws under load_concurrent fills
// only its own slot; the paging guard's rules; ToUnicode ranges kept as ranges resolve like codes
// stored one by one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <stdexcept>

#include "loaders/loader.hpp"
#include "loaders/net_common.hpp"
#include "loaders/pdf_content.hpp"

using namespace corvane;
using namespace corvane::loaders;

namespace {

struct Fixed final : Loader {
    std::string text;
    explicit Fixed(std::string t) : text(std::move(t)) {}
    LoaderResult<Documents> load() const override {
        core::Document d;
        d.content = text;
        return Documents{d};
    }
};

struct Throwing final : Loader {
    LoaderResult<Documents> load() const override { throw std::runtime_error("boom"); }
};

struct Failing final : Loader {
    LoaderResult<Documents> load() const override { return std::unexpected(LoaderError::io("gone")); }
};

}  // namespace

TEST(LoadConcurrent, FaultsStayInTheirOwnSlot) {
    std::vector<LoaderPtr> loaders{std::make_shared<Fixed>("a"), std::make_shared<Throwing>(),
                                   std::make_shared<Failing>(), std::make_shared<Fixed>("d")};
    for (std::size_t limit : {0u, 1u, 2u, 8u}) {
        auto results = load_concurrent(loaders, limit);
        ASSERT_EQ(results.size(), 4u);
        ASSERT_TRUE(results[0].has_value());
        EXPECT_EQ((*results[0])[0].content, "a");
        ASSERT_FALSE(results[1].has_value());
        EXPECT_EQ(results[1].error().to_string(), "loader task panicked: task panicked: boom");
        ASSERT_FALSE(results[2].has_value());
        EXPECT_EQ(results[2].error().to_string(), "io: gone");
        ASSERT_TRUE(results[3].has_value());
        EXPECT_EQ((*results[3])[0].content, "d");
    }
    EXPECT_TRUE(load_concurrent({}, 4).empty());
}

TEST(PagingGuard, BarrenPagesEndTheLoad) {
    PagingGuard guard("svc");
    for (std::size_t i = 1; i < kMaxBarrenPages; ++i) ASSERT_TRUE(guard.next_page(0)) << i;
    auto last = guard.next_page(0);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_string(), "svc: paging did not end: 100 pages in a row added no document");
    // A page that adds a document starts the count again.
    PagingGuard again("svc");
    for (std::size_t i = 1; i < 3 * kMaxBarrenPages; ++i) ASSERT_TRUE(again.next_page(i / 50)) << i;
}

TEST(PagingGuard, PagesFarAboveTheLimitEndTheLoad) {
    PagingGuard guard("svc", 1000, 100);  // needs 11 pages at full pages
    const std::size_t allowed = 11 * kPageSlackFactor + kMaxBarrenPages;
    for (std::size_t i = 1; i < allowed; ++i) ASSERT_TRUE(guard.next_page(i)) << i;
    auto last = guard.next_page(allowed);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_string(), fmt::format("svc: paging did not end: {} pages for {} documents", allowed, allowed));
    PagingGuard unlimited("svc");
    for (std::size_t i = 1; i < 10 * allowed; ++i) ASSERT_TRUE(unlimited.next_page(i));
}

TEST(PagingGuard, CursorsLongOrRepeated) {
    PagingGuard guard("svc");
    EXPECT_TRUE(guard.use_cursor(std::string(kMaxCursorBytes, 'c')));
    auto long_cursor = guard.use_cursor(std::string(kMaxCursorBytes + 1, 'c'));
    ASSERT_FALSE(long_cursor);
    EXPECT_EQ(long_cursor.error().to_string(), "svc: page cursor longer than 65536 bytes");
    PagingGuard ring("svc");
    for (std::size_t i = 0; i < kRememberedCursors; ++i) ASSERT_TRUE(ring.use_cursor(std::to_string(i)));
    auto repeated = ring.use_cursor("0");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().to_string(), "svc: page cursor repeated");
    ASSERT_TRUE(ring.use_cursor("new"));  // pushes "0" out of the remembered few
    EXPECT_TRUE(ring.use_cursor("0"));
}

TEST(CodeMap, OverlappingEntriesResolveAsIfStoredCodeByCode) {
    std::mt19937 rnd(7);
    for (int round = 0; round < 200; ++round) {
        std::string cmap;
        std::map<std::uint32_t, std::string> expected;  // the codes of length 2, stored one by one
        const auto hex4 = [](std::uint32_t v) { return fmt::format("{:04X}", v); };
        for (int entry = 0; entry < 6; ++entry) {
            const std::uint32_t a = rnd() % 200, b = a + rnd() % 60;
            const std::uint32_t unit = 0x41 + rnd() % 20;
            if (rnd() % 3 == 0) {
                cmap += fmt::format("1 beginbfchar <{}> <{}> endbfchar\n", hex4(a), hex4(unit));
                expected[a] = std::string(1, char(unit));
            } else {
                // A destination of two units, the last one counting along the range.
                cmap += fmt::format("1 beginbfrange <{}> <{}> <0078{}> endbfrange\n", hex4(a), hex4(b), hex4(unit));
                for (std::uint32_t c = a; c <= b; ++c) {
                    std::string text = "x";
                    const std::uint32_t u = (unit + (c - a)) & 0xFFFF;
                    if (u < 0x80) text += char(u);
                    else text += fmt::format("{}{}", char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F)));
                    expected[c] = text;
                }
            }
        }
        pdf::CodeMap map;
        map.read_cmap(cmap);
        for (std::uint32_t c = 0; c < 300; ++c) {
            auto got = map.find(c, 2);
            auto want = expected.find(c);
            if (want == expected.end()) {
                EXPECT_FALSE(got) << cmap << c;
            } else {
                ASSERT_TRUE(got) << cmap << c;
                EXPECT_EQ(*got, want->second) << cmap << c;
            }
            EXPECT_FALSE(map.find(c, 1)) << c;  // another code length
        }
    }
}
