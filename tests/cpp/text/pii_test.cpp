#include <gtest/gtest.h>

#include <thread>

#include "text/pii.hpp"

using namespace corvane::text;

namespace {

struct Expected {
    std::string kind;
    std::string original;
    std::size_t start;
};

void expect_scrub(const PiiScrubber& s, const std::string& input, const std::string& text,
                  const std::vector<Expected>& found) {
    const PiiScrubbed out = s.scrub(input);
    EXPECT_EQ(out.text, text) << input;
    ASSERT_EQ(out.replacements.size(), found.size()) << input;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(out.replacements[i].kind, found[i].kind) << input;
        EXPECT_EQ(out.replacements[i].original, found[i].original) << input;
        EXPECT_EQ(out.replacements[i].redacted, "<" + found[i].kind + ">") << input;
        EXPECT_EQ(out.replacements[i].start, found[i].start) << input;
    }
}

PiiPatternPtr custom(const char* pattern) {
    auto p = compile_pii_pattern(pattern);
    if (!p) throw std::runtime_error(p.error());
    return *p;
}

TEST(Pii, BuiltInDetectors) {
    const PiiScrubber s;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
    const struct {
        std::string input, text;
        std::vector<Expected> found;
    } cases[] = {
        {"Mail john.doe@example.com or call 415-555-0123.",
         "Mail <EMAIL> or call <PHONE>.",
         {{"EMAIL", "john.doe@example.com", 5}, {"PHONE", "415-555-0123", 34}}},
        // The card's four groups also hold a phone number; the earlier pattern keeps the stretch.
        {"card 4111 1111 1111 1111 ok", "card <CREDIT_CARD> ok", {{"CREDIT_CARD", "4111 1111 1111 1111", 5}}},
        {"n 1234567812345678 x", "n 1234567812345678 x", {}},  // fails the Luhn test
        {"ssn 123-45-6789.", "ssn <SSN>.", {{"SSN", "123-45-6789", 4}}},
        {"key AKIAIOSFODNN7EXAMPLE, cert ASCAIOSFODNN7EXAMPLE, pub APKAIOSFODNN7EXAMPLE",
         "key <AWS_ACCESS_KEY>, cert <AWS_ACCESS_KEY>, pub APKAIOSFODNN7EXAMPLE",
         {{"AWS_ACCESS_KEY", "AKIAIOSFODNN7EXAMPLE", 4}, {"AWS_ACCESS_KEY", "ASCAIOSFODNN7EXAMPLE", 31}}},
        {"Bearer " + jwt, "Bearer <JWT>", {{"JWT", jwt, 7}}},
        {"from 10.0.0.255 and 2001:db8:0:0:1:0:0:1", "from <IPV4> and <IPV6>",
         {{"IPV4", "10.0.0.255", 5}, {"IPV6", "2001:db8:0:0:1:0:0:1", 20}}},
        {"at 12:34:56 sharp", "at <IPV6> sharp", {{"IPV6", "12:34:56", 3}}},  // a clock time looks like IPv6
        {"tel 415 555 0123", "tel <PHONE>", {{"PHONE", "415 555 0123", 4}}},
        // "\b" before "+" needs a word character in front, so the country code rarely matches.
        {"call +1 (415) 555 0123", "call +1 (<PHONE>", {{"PHONE", "415) 555 0123", 9}}},
        {"x+44 20 7946 0958", "x<PHONE>", {{"PHONE", "+44 20 7946 0958", 1}}},
        // Offsets count bytes: "é" is two.
        {"é x@y.io", "é <EMAIL>", {{"EMAIL", "x@y.io", 3}}},
        // Unicode digits are digits; a combining mark is a word character, so no boundary before "1".
        {"id \u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "id <SSN>",
         {{"SSN", "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", 3}}},
        {"x\u0301123-45-6789", "x\u0301123-45-6789", {}},
        {"no personal data here", "no personal data here", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) expect_scrub(s, c.input, c.text, c.found);
}

TEST(Pii, LuhnSwitchAndCustomCardPatterns) {
    PiiScrubber off;
    off.validate_luhn = false;
    expect_scrub(off, "n 1234567812345678 x", "n <CREDIT_CARD> x", {{"CREDIT_CARD", "1234567812345678", 2}});
    // The check goes by the kind's name, so a caller's CREDIT_CARD pattern is checked too.
    PiiScrubber mine = PiiScrubber().clear_patterns().with_pattern("CREDIT_CARD", custom(R"(\d{16})"));
    expect_scrub(mine, "1234567812345678 4111111111111111", "1234567812345678 <CREDIT_CARD>",
                 {{"CREDIT_CARD", "4111111111111111", 17}});
}

TEST(Pii, EarlierPatternsWinOverlapsWhateverTheirLength) {
    PiiScrubber s = PiiScrubber().clear_patterns().with_pattern("A", custom("bc")).with_pattern("B", custom("abcd"));
    expect_scrub(s, "abcd abcd", "a<A>d a<A>d", {{"A", "bc", 1}, {"A", "bc", 6}});
    // A caller's pattern after the built-in ones adds nothing where they already matched.
    PiiScrubber more = PiiScrubber().with_pattern("NAME", custom("john")).with_pattern("WORD", custom(R"(\w+)"));
    expect_scrub(more, "john@x.io john", "<EMAIL> <NAME>", {{"EMAIL", "john@x.io", 0}, {"NAME", "john", 10}});
    // The kept findings come out in text order, whichever pattern found them.
    PiiScrubber order = PiiScrubber().clear_patterns().with_pattern("Z", custom("zz")).with_pattern("A", custom("aa"));
    expect_scrub(order, "aa zz aa", "<A> <Z> <A>", {{"A", "aa", 0}, {"Z", "zz", 3}, {"A", "aa", 6}});
}

TEST(Pii, ClearedScrubberAndCustomPatterns) {
    const PiiScrubber none = PiiScrubber().clear_patterns();
    EXPECT_TRUE(none.patterns.empty());
    EXPECT_TRUE(none.validate_luhn);
    expect_scrub(none, "john@x.io 123-45-6789", "john@x.io 123-45-6789", {});
    // Callers' patterns get Unicode \d, \s and \w.
    PiiScrubber digits = PiiScrubber().clear_patterns().with_pattern("NUM", custom(R"(\d+\s\w+)"));
    expect_scrub(digits, "a \u0663\u0664\u3000\u00e9t\u00e9 b", "a <NUM> b",
                 {{"NUM", "\u0663\u0664\u3000\u00e9t\u00e9", 2}});
    // Empty matches: never where the previous match ended, and no crash when they sit at a
    // longer finding's start.
    PiiScrubber empty = PiiScrubber().clear_patterns().with_pattern("E", custom("x*"));
    expect_scrub(empty, "xab", "<E>a<E>b<E>", {{"E", "x", 0}, {"E", "", 2}, {"E", "", 3}});
    PiiScrubber both = PiiScrubber().clear_patterns().with_pattern("L", custom("ab")).with_pattern("E", custom("^"));
    expect_scrub(both, "abc", "<L><E>c", {{"L", "ab", 0}, {"E", "", 0}});
    auto bad = compile_pii_pattern("(unclosed");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
}

TEST(Pii, LongRunsWithoutFindingsStayLinear) {
    // A backtracking engine that rescans a run from every word boundary in it would take hours
    // on these; they must come back unchanged at once.
    const PiiScrubber s;
    for (std::string unit : {"a.", "eyJ-", "1-", "ab:"}) {
        std::string text;
        while (text.size() < (1u << 19)) text += unit;
        text += "!";
        const PiiScrubbed out = s.scrub(text);
        if (unit == "ab:") continue;  // every "ab:ab:ab" is an IPv6-looking finding
        EXPECT_EQ(out.text, text) << unit;
        EXPECT_TRUE(out.replacements.empty()) << unit;
    }
}

TEST(Pii, LuhnValid) {
    const std::pair<const char*, bool> cases[] = {
        {"4111111111111111", true},
        {"4111-1111 1111-1111", true},  // separators ignored
        {"4111111111111112", false},
        {"079927398713", false},           // a valid checksum, but only 12 digits
        {"4222222222222", true},           // 13 digits
        {"5555555555554444000", true},     // 19 digits
        {"55555555555544440000", false},   // 20 digits
        {"\u0664\u0661\u0661\u0661 4111111111111111", true},  // other scripts' digits are ignored
        {"\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(luhn_valid(text), want) << text;
}

TEST(Pii, TableIsSharedAndScrubbingIsConcurrent) {
    EXPECT_EQ(&builtin_pii_detectors(), &builtin_pii_detectors());
    const PiiScrubber a, b;
    ASSERT_EQ(a.patterns.size(), 8u);
    EXPECT_EQ(a.patterns[0].pattern, b.patterns[0].pattern);  // one compiled pattern, shared
    const char* kinds[] = {"AWS_ACCESS_KEY", "JWT", "EMAIL", "SSN", "CREDIT_CARD", "PHONE", "IPV4", "IPV6"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a.patterns[i].kind, kinds[i]);

    std::string input;
    for (int i = 0; i < 200; ++i) input += "user" + std::to_string(i) + "@example.com 4111 1111 1111 1111 10.0.0." + std::to_string(i) + "\n";
    const PiiScrubbed expected = a.scrub(input);
    EXPECT_EQ(expected.replacements.size(), 600u);
    std::vector<std::thread> threads;
    std::vector<int> same(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { same[t] = a.scrub(input).text == expected.text; });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(same[t]);
}

}  // namespace
