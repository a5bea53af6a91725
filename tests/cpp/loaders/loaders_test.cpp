// Native checks the Python tests cannot reach: the file loaders refuse a path holding a NUL byte
// (the binding refuses it first); a loader that throws under load_concurrent fills only its own slot; the paging guard's rules; ToUnicode ranges kept as ranges resolve like codes
// stored one by one; the one-pass HTML patterns find what their written forms find; sitemap
// <loc> values are read in one pass.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "loaders/directory.hpp"
#include "loaders/docx.hpp"
#include "loaders/file_loaders.hpp"
#include "loaders/html_loader.hpp"
#include "loaders/html_markdown.hpp"
#include "loaders/loader.hpp"
#include "loaders/notebook.hpp"
#include "loaders/pdf.hpp"
#include "loaders/net_common.hpp"
#include "loaders/pdf_content.hpp"
#include "loaders/web.hpp"
#include "text/fixed_regex.hpp"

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

// The system would read each path only up to its NUL: the file and the folder before it exist.
TEST(FileLoaders, PathsHoldingANulByteAreRefused) {
    const std::string dir = testing::TempDir() + "corvane-nul-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/secret") << "{\"content\": \"secret\"}\n";
    const std::string nul(1, '\0');
    const std::string path = dir + "/secret" + nul + ".txt";
    const std::pair<const char*, LoaderResult<Documents>> results[] = {
        {"text", TextLoader(path).load()},
        {"markdown", MarkdownLoader(path).load()},
        {"json", JsonLoader(path, std::nullopt, std::nullopt).load()},
        {"json lines", JsonLinesLoader(path, "content").load()},
        {"csv", CsvLoader(path, std::nullopt, ',', std::nullopt).load()},
        {"html", HtmlLoader(path, std::nullopt, true).load()},
        {"pdf", load_pdf(path, true)},
        {"docx", load_docx(path)},
        {"notebook", load_notebook(NotebookOptions{path})},
        {"directory", load_directory(DirectoryOptions{dir + nul + "x"})},
    };
    for (const auto& [name, result] : results) {
        ASSERT_FALSE(result) << name;
        EXPECT_NE(result.error().to_string().find(kNulInPath), std::string::npos) << name << ": " << result.error().to_string();
    }
    std::filesystem::remove_all(dir);
}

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

// A document's address keeps all but user info that holds a password; every other URL, and text no
// URL reader takes, stays byte for byte.
TEST(AddressWithoutPassword, DropsOnlyUserInfoThatHoldsAPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://bot:S3cretPw9@jira.example/browse/X-1", "https://jira.example/browse/X-1"},
        {"http://bot:P%40ss%2Fw%3Frd@127.0.0.1:8080/a?b=c#d", "http://127.0.0.1:8080/a?b=c#d"},
        {"http://bot:Pw@[::1]:8080/x", "http://[::1]:8080/x"},
        {"HTTP://:onlyPw9@host", "HTTP://host"},
        {"http:///bot:S3cretPw9@host.example/x", "http:///host.example/x"},
        // Pasted unencoded where curl reads no URL (nothing is fetched): read as the error texts read it.
        {"http://app:P@ss@w0rd@127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"http://app:Pw?9@x@127.0.0.1:8080", "http://127.0.0.1:8080"},
        // Where curl reads one, it is what was fetched: the host app, port 2024, and a fragment.
        {"http://app:2024#Winter/Pass@host.example/x", "http://app:2024#Winter/Pass@host.example/x"},
        // A bare-word host with a port: a later '@' is the path's, query's or fragment's.
        {"http://web:8080/page?to=a@b.com", "http://web:8080/page?to=a@b.com"},
        {"http://web:8080/users/alice@corp.example/posts", "http://web:8080/users/alice@corp.example/posts"},
        {"http://verdaccio:4873/@scope/pkg", "http://verdaccio:4873/@scope/pkg"},
        {"http://bob@web:8080/page?ref=x@y.example", "http://bob@web:8080/page?ref=x@y.example"},
        {"http://bot:S3cretPw9@web:8080/a@b.example:99/c?to=a@b.com#see@other.example/z",
         "http://web:8080/a@b.example:99/c?to=a@b.com#see@other.example/z"},
        // A '@' in the path, query or fragment of a URL whose host reads as one is theirs.
        {"http://user:Pw12Xy@127.0.0.1:8080/-/v1/search?text=@scope/name",
         "http://127.0.0.1:8080/-/v1/search?text=@scope/name"},
        {"https://u:p@[::1]/x?next=/@alice/post#see@other.example/z",
         "https://[::1]/x?next=/@alice/post#see@other.example/z"},
        {"http://bob@127.0.0.1:8080/@scope/name?text=@scope/name", "http://bob@127.0.0.1:8080/@scope/name?text=@scope/name"},
        {"http://bob@localhost:8080/a?x=@y/z", "http://bob@localhost:8080/a?x=@y/z"},
        {"http://127.0.0.1:8080?x=@a/b", "http://127.0.0.1:8080?x=@a/b"},
        {"http://files.example:8080/a?u=http://bob:pw@files.example.com/a",
         "http://files.example:8080/a?u=http://bob:pw@files.example.com/a"},
        // No password: kept as written.
        {"http://bob@127.0.0.1:8080/x", "http://bob@127.0.0.1:8080/x"},
        {"http://bob:@127.0.0.1:8080/x", "http://bob:@127.0.0.1:8080/x"},
        {"https://jira.example:8443/browse/X-1", "https://jira.example:8443/browse/X-1"},
        {"https://host.example/x?to=a@b.example&k=v:w#f@g", "https://host.example/x?to=a@b.example&k=v:w#f@g"},
        {"https://host.example/@scope/pkg", "https://host.example/@scope/pkg"},
        // No user info as fetched: a ':' port and a later '@' before a dotted name are the URL's own.
        {"http://127.0.0.1:8080/users/alice@corp.example", "http://127.0.0.1:8080/users/alice@corp.example"},
        {"https://docs.example:8443/doc#see@other.example/z", "https://docs.example:8443/doc#see@other.example/z"},
        {"http://localhost:8000/a/b@[::1]:9/c", "http://localhost:8000/a/b@[::1]:9/c"},
        {"http://bot:S3cretPw9@127.0.0.1:8080/users/alice@corp.example", "http://127.0.0.1:8080/users/alice@corp.example"},
        {"not a url: bot:pw@host", "not a url: bot:pw@host"},
        {"", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(address_without_password(url), want) << url;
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

namespace {

// Every match with its groups, left to right and not overlapping, as the conversion steps take them.
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> all_matches(const text::FixedRegex& re,
                                                                           std::string_view s) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> out;
    std::size_t from = 0;
    while (from <= s.size()) {
        auto m = re.find_groups(s, from);
        if (!m) break;
        auto& groups = out.emplace_back();
        for (const auto& g : *m) groups.emplace_back(g.start, g.end);
        from = (*m)[0].end > (*m)[0].start ? (*m)[0].end : (*m)[0].end + 1;
    }
    return out;
}

}  // namespace

TEST(HtmlOnePassPatterns, FindWhatTheWrittenFormsFind) {
    // Random texts from pieces: attribute text, Unicode blanks (NBSP, em space), letters that match
    // 's' and 'k' ignoring case (long s, Kelvin sign), bytes that are not UTF-8 (nothing may match
    // across them), and the opening and closing tags of the names the pattern mentions.
    const std::vector<std::string> common = {
        "<", ">", "/", "/>", " ", "\t", "\n", "=", "\"", "'", "-", "--", "!", "x", "A", "1", "\xC3\xA9", "\xC2\xA0",
        "\xE2\x80\x83", "\xC5\xBF", "\xE2\x84\xAA", "\xFF", "\xC3", "\x80", "href", "HREF", "hre", "href=",
        " href='u'", "href=\"", " HREF = 'v' ", "src", "alt", "<!--", "-->", "<abbr", "</\xC5\xBF" "cript", "</bloc\xE2\x84\xAA" "quote"};
    const std::vector<std::string> names = {"a",  "b",    "strong", "i",    "em",    "h1", "h2", "h3", "h4", "h5", "h6",     "pre",
                                            "code", "ol", "ul",     "li",   "title", "script", "style",  "nav",
                                            "header", "footer", "aside", "blockquote", "img", "br", "hr", "p",
                                            "div", "span"};
    std::mt19937 rnd(48);
    const auto& forms = html_one_pass_patterns();
    ASSERT_GE(forms.size(), 30u);
    for (const auto& [plain, one_pass] : forms) {
        std::vector<std::string> pieces = common;
        for (const auto& name : names) {
            if (plain.find(name) == std::string::npos) continue;
            std::string upper = name;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            for (const char* form : {"<{}", "</{}", "<{} ", "</{}>", "<{}>", "</{} >", "<{}>"})
                pieces.push_back(fmt::format(fmt::runtime(form), name));
            pieces.push_back("<" + upper);
            pieces.push_back("</" + upper + ">");
        }
        if (plain.find("href") != std::string::npos)
            for (const char* piece : {"<a href='u'>", "<a x href=\"v\" y>", "<a href=\"", "<a  href=u>", "<a\thref = '"})
                pieces.push_back(piece);
        const text::FixedRegex written(plain), compiled(one_pass);
        std::size_t matched = 0;
        for (int round = 0; round < 4000; ++round) {
            std::string s;
            const std::size_t n = 1 + rnd() % 40;
            for (std::size_t k = 0; k < n; ++k) s += pieces[rnd() % pieces.size()];
            const auto want = all_matches(written, s);
            ASSERT_EQ(all_matches(compiled, s), want) << plain << "\n" << s;
            matched += want.size();
        }
        EXPECT_GE(matched, 200u) << plain;  // the texts reach every pattern
    }
}

namespace {

// The <loc> values as read by trying every "<loc" in turn (undecoded, untrimmed).
std::vector<std::string> locs_trying_every_start(std::string_view body) {
    std::string lower(body);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> locs;
    for (std::size_t at = lower.find("<loc"); at != std::string::npos; at = lower.find("<loc", at + 4)) {
        const std::size_t gt = lower.find('>', at + 4);
        if (gt == std::string::npos) break;
        const std::size_t lt = lower.find('<', gt + 1);
        if (lt == std::string::npos) break;
        if (lower.compare(lt, 6, "</loc>") != 0) continue;
        locs.emplace_back(body.substr(gt + 1, lt - gt - 1));
        at = lt + 6 - 4;
    }
    return locs;
}

}  // namespace

TEST(SitemapXml, LocsAsByTryingEveryStart) {
    const std::vector<std::string> pieces = {"<loc", "<LOC", "<loc>", "</loc>", "</LOC>", "<loc a='>'>", ">", "<", "u",
                                             "v", "<url>", "</url>", "</lo", "c>", "<locx>"};
    std::mt19937 rnd(48);
    std::size_t found = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string body;
        for (std::size_t k = 1 + rnd() % 30; k > 0; --k) body += pieces[rnd() % pieces.size()];
        std::vector<std::string> want;
        for (const auto& loc : locs_trying_every_start(body))
            if (!loc.empty()) want.push_back(loc);  // no blanks or references among the pieces
        ASSERT_EQ(parse_sitemap_xml(body).pages, want) << body;
        found += want.size();
    }
    EXPECT_GT(found, 1000u);
    // Each "<loc" once searched the rest of the body for its '>': hours for these 5 MB.
    std::string hostile;
    for (int i = 0; i < 1'000'000; ++i) hostile += "<loc ";
    hostile += "><";
    EXPECT_TRUE(parse_sitemap_xml(hostile).pages.empty());
}
