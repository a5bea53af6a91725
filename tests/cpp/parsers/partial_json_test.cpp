#include <gtest/gtest.h>

#include "parsers/partial_json.hpp"

using namespace corvane::parsers;
using nlohmann::json;

namespace {

struct Case {
    std::string text;
    std::optional<std::string> repaired;
    std::optional<json> parsed;
};

TEST(PartialJson, Table) {
    const Case cases[] = {
        // A complete pair, then a comma and the start of a second key.
        {R"({"a": "x", "b)", R"({"a": "x"})", json{{"a", "x"}}},
        // A cut value string is closed and kept.
        {R"({"a": "hel)", R"({"a": "hel"})", json{{"a", "hel"}}},
        // A key and its colon: both go.
        {R"({"a": )", R"({})", json::object()},
        {R"({"a": 1, "b":)", R"({"a": 1})", json{{"a", 1}}},
        {R"({"k": {"n")", R"({"k": {}})", json{{"k", json::object()}}},
        {"[1, 2, ", "[1, 2]", json::array({1, 2})},
        {R"([{"a": [true, {"b": ["x)", R"([{"a": [true, {"b": ["x"]}]}])",
         json::array({{{"a", json::array({true, {{"b", {"x"}}}})}}})},
        // Unfinished literals and numbers stay, and do not read.
        {R"({"a": tr)", R"({"a": tr})", std::nullopt},
        {R"({"a": 1.)", R"({"a": 1.})", std::nullopt},
        // Prose and a fence line before the document are dropped; a closing fence after it fails.
        {"Sure! Here it is:\n```json\n{\"a\": [1]}", "{\"a\": [1]}", json{{"a", {1}}}},
        {"```json\n{\"a\": 1}\n```", "{\"a\": 1}\n```", std::nullopt},
        // Brackets and escaped quotes inside strings change nothing.
        {R"({"a": "[{\"}", "b": ["])", R"({"a": "[{\"}", "b": ["]"]})", json{{"a", "[{\"}"}, {"b", {"]"}}}},
        // An escaped backslash at the end is closed by a quote; a dangling one is replaced.
        {R"(["x\\)", R"(["x\\"])", json::array({"x\\"})},
        {R"(["x\)", R"(["x"])", json::array({"x"})},
        {R"(["x\\\)", R"(["x\\\"])", std::nullopt},  // only the last two characters are looked at
        // A complete document comes back as it was, less trailing white space.
        {"[1, {\"a\": null}] \n\t", "[1, {\"a\": null}]", json::array({1, {{"a", nullptr}}})},
        {"no document", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"{", "{}", json::object()},
        // Closers are matched by count only.
        {R"({"a": [1]]}, "b": 2)", R"({"a": [1]]}, "b": 2)", std::nullopt},
        {R"({"a": 1} {"b")", R"({"a": 1} {})", std::nullopt},
        // A cut \u escape or half of a surrogate pair does not read.
        {R"(["\u00)", R"(["\u00"])", std::nullopt},
        {R"(["\ud83d)", R"(["\ud83d"])", std::nullopt},
        {R"(["\ud83d\ude00)", R"(["\ud83d\ude00"])", json::array({"\U0001F600"})},
        // Trailing white space goes before a ',' is dropped, not after it; the reader takes only JSON's.
        {"{\"a\": \"b\" , ", "{\"a\": \"b\" }", json{{"a", "b"}}},
        {"{\"a\": \"b\"\u3000,\u3000", "{\"a\": \"b\"\u3000}", std::nullopt},
        {"{\"k\": \"v\",\u3000\"x\"", "{\"k\": \"v\"}", json{{"k", "v"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_partial_json(c.text), c.repaired) << c.text;
        EXPECT_EQ(parse_partial_json(c.text), c.parsed) << c.text;
    }
}

TEST(PartialJson, NumberAtTheEndIsUnfinished) {
    // The repaired text reads, but the number may still grow: "[1, 2, 3" can go on to "34".
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2, 3", "[1, 2, 3]"},
        {R"({"a": 12)", R"({"a": 12})"},
        {R"({"a": -0.5e10)", R"({"a": -0.5e10})"},
    };
    for (const auto& [text, repaired] : cases) {
        EXPECT_EQ(repair_partial_json(text), repaired) << text;
        EXPECT_EQ(parse_partial_json(text), std::nullopt) << text;
    }
    // Once anything follows the number, it is finished.
    EXPECT_EQ(parse_partial_json("[1, 2, 3 "), (json::array({1, 2, 3})));
    EXPECT_EQ(parse_partial_json("[1, 2, 3,"), (json::array({1, 2, 3})));
    EXPECT_EQ(parse_partial_json(R"({"a": "12)"), (json{{"a", "12"}}));
}

TEST(PartialJson, CloseGivesEmptyForEmpty) {
    EXPECT_EQ(close_partial_json(""), "");
    EXPECT_EQ(close_partial_json("[[{"), "[[{}]]");
}

}  // namespace
