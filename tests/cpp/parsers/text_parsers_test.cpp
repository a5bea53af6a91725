/*
 * Pins how loose model output is turned into lists, booleans and table rows, together with the
 * quoting style seen in parse error text. Most tests walk a table of inputs and expected values
 * and print the input when a case fails. Finding nothing gives an empty list from the list and
 * table parsers, whereas parse_boolean returns an error. The cases share no state, so new ones can
 * be added in any order.
 */
#include <gtest/gtest.h>

#include "core/quoted.hpp"
#include "parsers/text_parsers.hpp"

using namespace corvane::parsers;
using corvane::core::Error;
using Items = std::vector<std::string>;

namespace {

struct ListCase {
    std::string text;
    Items expected;
};

TEST(CleanListItem, TrimsAndDropsOnePairOfMatchingQuotes) {
    // Trimming comes first, then at most one pair of equal quotes is removed, so the inner spaces
    // of ' x ' survive. A pair needs two characters, which is why a lone quote stays. Unicode
    // spaces such as U+00A0 are trimmed as well.
    const std::pair<std::string, std::string> cases[] = {
        {"  apple ", "apple"},
        {"'apple'", "apple"},
        {"\"apple\"", "apple"},
        {"''apple''", "'apple'"},        // one pair only
        {"'apple\"", "'apple\""},        // mixed quotes stay
        {"\"", "\""},                    // a lone quote is one character
        {"\"\"", ""},
        {" ' x ' ", " x "},              // nothing trimmed after the quotes go
        {"\u00a0caf\u00e9\u2003", "caf\u00e9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_list_item(in), out) << in;
}

// The line with the most commas is used, and the later one on a tie. For "x: y: a, b? c" the
// pieces are "x: y: a" and " b? c": the first keeps what follows its last colon, the last stops at
// the question mark, giving a and b. A line without commas still loses its closing full stops and
// exclamation marks.
TEST(ParseCommaList, Table) {
    const ListCase cases[] = {
        {"Here are some fruits\nFruits: apple, banana, cherry.", {"apple", "banana", "cherry"}},
        {"Here you go: apple, banana, cherry.", {"apple", "banana", "cherry"}},
        {"Wow!!", {"Wow"}},
        {"", {}},
        {"   \n \t", {}},
        {"first line\nsecond line", {"second line"}},  // no comma: the last line
        {"a, b\nc, d", {"c", "d"}},                    // a tie goes to the later line
        {"a, b, c\nd, e", {"a", "b", "c"}},
        {"'a', \"b\", 'c\"", {"a", "b", "'c\""}},
        {"a,, b, ,c", {"a", "b", "c"}},               // empty pieces dropped
        {"x: y: a, b? c", {"a", "b"}},                 // the last ':' of the first piece
        {"Done?", {"Done?"}},                          // '?' stays without commas
        {"a, b. c, d", {"a", "b. c", "d"}},            // only the last piece is cut
        {"ok.!.", {"ok"}},
        {"a,b\r\n", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_comma_list(c.text), c.expected) << c.text;
}

// A bullet needs a space after its mark, so "-\ttab" and "-nospace" are skipped. Other lines are
// passed over without ending the list. A bullet with nothing after it gives no item, but one
// holding an empty pair of quotes does, so emptiness is judged before the quotes go.
TEST(ParseMarkdownList, Table) {
    const ListCase cases[] = {
        {"- apple\n* banana\n+ cherry\n\u2022 date", {"apple", "banana", "cherry", "date"}},
        {"  - nested\n\t* tabbed", {"nested", "tabbed"}},
        {"-\ttab\n-nospace\n- ", {}},
        {"- ''\n- \"x\"\n- 'y\"", {"", "x", "'y\""}},  // a pair of quotes gives an empty item
        {"intro\n- one\nmore prose\n-  two  \r\n", {"one", "two"}},
        {"1. not a bullet", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_markdown_list(c.text), c.expected) << c.text;
}

// The digits may be followed directly by a point, bracket or colon, or by a space and then a
// hyphen or en dash. This makes "1 -x" an item but not "3-4". The number's value plays no part:
// items keep their order in the text, and a run of thirty digits is accepted.
TEST(ParseNumberedList, Table) {
    const ListCase cases[] = {
        {"1. apple\n2) banana\n3: cherry\n4 - date\n5 \u2013 fig", {"apple", "banana", "cherry", "date", "fig"}},
        {"a. letter\n42\n7b nope\n8 x", {}},
        {"  10. indented\n3. out of order", {"indented", "out of order"}},
        {"3.14 is pi", {"14 is pi"}},  // a decimal number starts an item at its point
        {"123456789012345678901234567890. long run", {"long run"}},
        {"1.\n2.   \n3. 'q'\n4. \"\"", {"q", ""}},
        {"1 -x\n2 \u2014 em dash\n3-4", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_numbered_list(c.text), c.expected) << c.text;
}

TEST(ParseBoolean, FirstDecidingWordWins) {
    // Matching ignores case and takes whole words, so "yesterday" decides nothing and the final
    // "n" gives false. An underscore belongs to a word: "y_n" is a single undecided word, and the
    // "yes" after it decides.
    const std::pair<std::string, bool> cases[] = {
        {"Yes, that's right.", true},  {"no way", false},       {"No, not yes", false},
        {"TRUE", true},                {"answer: 1", true},     {"0", false},
        {"yesterday was nice, n", false}, {"It is Correct", true}, {"y_n yes", true},
        {"\u00e9no yes", false},  // non-ASCII separates words: "no" after "é" is a word
        {"affirmative_ no", false},
    };
    for (const auto& [text, expected] : cases) {
        auto r = parse_boolean(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(*r, expected) << text;
    }
}

TEST(ParseBoolean, NoWordFailsWithTheQuotedInput) {
    const std::pair<std::string, std::string> cases[] = {
        {"?!...", R"("?!...")"},
        {"", R"("")"},
        {"maybe \"so\"\n\\ \t\r\x01\x7f", R"("maybe \"so\"\n\\ \t\r\u{1}\u{7f}")"},
        {"yess nope", R"("yess nope")"},
    };
    for (const auto& [text, quoted] : cases) {
        auto r = parse_boolean(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), Error::Kind::Parse);
        EXPECT_EQ(r.error().to_string(), "parse error: parse_boolean: no yes/no token found in " + quoted);
    }
}

TEST(Quoted, NulFormsAndInvalidBytes) {
    namespace c = corvane::core;
    // The length is passed explicitly because building from a plain C string would stop at the
    // NUL.
    EXPECT_EQ(c::quoted(std::string("a\0b", 3)), R"("a\u{0}b")");
    EXPECT_EQ(c::quoted(std::string("a\0b", 3), {.nul_as_backslash_zero = true}), R"("a\0b")");
    // Control characters beyond ASCII are escaped while printable letters stay. The next check
    // shows that a byte that is not valid UTF-8 is copied as it is.
    EXPECT_EQ(c::quoted("\u0085caf\u00e9"), R"("\u{85}café")");
    EXPECT_EQ(c::quoted("\xff"), "\"\xff\"");
}

TEST(SplitTableRow, Table) {
    // The row is trimmed, loses one pipe at each end, and is then split at pipes outside
    // backticks. Thus "||" becomes an empty string and gives one empty cell, not none.
    const ListCase cases[] = {
        {"| a | b |", {"a", "b"}},
        {"a | b", {"a", "b"}},
        {"|", {""}},
        {"", {""}},
        {"||", {""}},
        {"| a || b |", {"a", "", "b"}},
        {"| `x | y` | z |", {"`x | y`", "z"}},
        {"| a \\| b |", {"a \\", "b"}},  // a backslash does not escape
        {"  | a |  b  |  ", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_table_row(c.text), c.expected) << c.text;
}

using Row = std::map<std::string, std::string>;

TEST(ParseMarkdownTables, ShapesAndRaggedRows) {
    // The prose line has no pipe, so it ends the first table, and the second shows that outer
    // pipes are optional. Short rows are padded with empty strings. In the last row the fourth
    // value has no header and is dropped.
    auto tables = parse_markdown_tables(
        "Scores:\n| name | score |\n|:---|---:|\n| alice | 95 |\n| bob |\nsome prose\n"
        "a | b | a\n--- | :-: | -\n1 | 2 | 3 | 4\n");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].headers, (Items{"name", "score"}));
    EXPECT_EQ(tables[0].rows, (std::vector<Row>{{{"name", "alice"}, {"score", "95"}}, {{"name", "bob"}, {"score", ""}}}));
    EXPECT_EQ(tables[1].headers, (Items{"a", "b", "a"}));
    EXPECT_EQ(tables[1].rows, (std::vector<Row>{{{"a", "3"}, {"b", "2"}}}));  // the later column wins
}

// A table needs a header with a pipe outside code, followed at once by a line in which each cell
// is a separator.
TEST(ParseMarkdownTables, WhatIsNotATable) {
    const std::string texts[] = {
        "| a | b |\n| not | separator |\n| 1 | 2 |",  // header without separator
        "| a | b |",                                  // header on the last line
        "`a | b`\n---\n",                             // pipe only inside code
        "no tables here",
        "| a |\n|  |\n",                              // an empty separator cell
    };
    for (const auto& t : texts) EXPECT_TRUE(parse_markdown_tables(t).empty()) << t;
}

TEST(ParseMarkdownTables, EdgeForms) {
    // A table without rows; a separator needs no pipe nor the header's cell count; a table line
    // right after the header's rows is one more row, even when it looks like a separator.
    auto tables = parse_markdown_tables("| h |\n---\nprose\nx | y | z\n:-:|--\n| 1 | 2 |\n--|--");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].headers, (Items{"h"}));
    EXPECT_TRUE(tables[0].rows.empty());
    EXPECT_EQ(tables[1].headers, (Items{"x", "y", "z"}));
    // The separator has two cells for three headers. The headers set the width, so z is present
    // and empty in both rows.
    EXPECT_EQ(tables[1].rows, (std::vector<Row>{{{"x", "1"}, {"y", "2"}, {"z", ""}}, {{"x", "--"}, {"y", "--"}, {"z", ""}}}));

    // The blank line closes the first table, so the next pipe line is read as a new header and not
    // as a row.
    tables = parse_markdown_tables("| h | i |\n|---|---|\n\n| k |\n| - |");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_TRUE(tables[0].rows.empty());
    EXPECT_EQ(tables[1].headers, (Items{"k"}));
    EXPECT_TRUE(tables[1].rows.empty());

    // Pipes inside backticks do not split cells, in headers or in rows, and the backticks stay in
    // both keys and values.
    tables = parse_markdown_tables("| c `|` d | e |\n| - | - |\n| `1|2` | 3 |");
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].headers, (Items{"c `|` d", "e"}));
    EXPECT_EQ(tables[0].rows[0], (Row{{"c `|` d", "`1|2`"}, {"e", "3"}}));
}

}  // namespace
