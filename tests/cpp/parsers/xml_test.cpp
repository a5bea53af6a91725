/*
 * Checks lenient XML helpers for model replies: entity decoding, lookup of named tags, conversion
 * of nested elements to JSON, and the instructions that ask for such tags. Both extractors decode
 * entities in the text they return. Their results are plain values, so broken markup shows up as
 * leftover text or an absent key, not as an error.
 */
#include <gtest/gtest.h>

#include "parsers/xml.hpp"

using namespace corvane::parsers;
using nlohmann::json;

namespace {

TEST(DecodeXmlEntities, Table) {
    // An unknown entity is copied whole, which is why the &amp; inside "&&amp;" is not decoded. In
    // the accented case the semicolon is 9 characters but 13 bytes after the first ampersand.
    // Counting bytes would put it out of reach, and the inner &amp; would then be decoded.
    // Surrogates, values above 0x10FFFF and numbers too large for 32 bits stay as text.
    const std::pair<std::string, std::string> cases[] = {
        {"&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
        {"&#65;&#x42;&#X43;&#+68;&#x+45;", "ABCDE"},
        {"&#x1F600; &#233;", "\U0001F600 \u00e9"},
        {"&nbsp; &AMP; &#xD800; &#x110000; &#; &#x; &#-1; &#4294967296;",
         "&nbsp; &AMP; &#xD800; &#x110000; &#; &#x; &#-1; &#4294967296;"},
        {"a & b; c", "a & b; c"},                    // an unknown entity stays whole
        {"&&amp;", "&&amp;"},                        // one unknown entity up to the ';'
        {"&verylongname;&amp;", "&verylongname;&"},  // no ';' within reach: the '&' stays
        {"&0123456789;", "&0123456789;"},            // ';' exactly 11 characters on
        {"&\u00e9\u00e9\u00e9\u00e9&amp;", "&\u00e9\u00e9\u00e9\u00e9&amp;"},  // reach counts characters
        {"tail &amp", "tail &amp"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_xml_entities(in), out) << in;
}

TEST(ParseXmlTags, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        std::vector<std::string> tags;
        Map expected;
    };
    // Tags match without regard to case, but the key keeps the caller's spelling. The first match
    // wins, and a tag that is not found gets no key, unlike an empty element, which maps to an
    // empty string.
    const Case cases[] = {
        {"<thinking>Let me work this out</thinking>\n<answer> 42 </answer>", {"thinking", "answer"},
         {{"thinking", "Let me work this out"}, {"answer", "42"}}},
        {"<answer>\n  x &lt; y \n</ANSWER>", {"Answer"}, {{"Answer", "x < y"}}},
        {"<a>1</a><a>2</a>", {"a", "a", "b"}, {{"a", "1"}}},
        {"<a x=\"1\">no</a>", {"a"}, {}},                         // attributes are not allowed
        {"<a>open only", {"a"}, {}},
        {"</a> before <a>", {"a"}, {}},                            // the closing tag must follow
        {"<a><a>inner</a></a>", {"a"}, {{"a", "<a>inner"}}},       // nesting is not counted
        {"<a></a>", {"a"}, {{"a", ""}}},
        {"<a>x</a>", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_xml_tags(c.text, c.tags), c.expected) << c.text;
}

TEST(ParseNestedXml, Table) {
    // Repeated siblings turn into an array, and loose text beside child elements is dropped. A
    // closing tag that does not match is kept as text, and an unclosed element runs to the end of
    // the input. Names are case-sensitive here, so x and X are separate keys.
    const std::pair<std::string, json> cases[] = {
        {"<root><item>1</item><item> 2 </item><name><first>foo</first></name></root>",
         {{"root", {{"item", {"1", "2"}}, {"name", {{"first", "foo"}}}}}}},
        {"Here: <a>loose <b>child</b> text</a> after", {{"a", {{"b", "child"}}}}},
        {"<a>text</a  \t>rest", {{"a", "text"}}},
        {"<outer><inner>never closed</outer> tail", {{"outer", {{"inner", "never closed</outer> tail"}}}}},
        {"<!-- c --><?xml v?><a>x</b>y</a>", {{"a", "x</b>y"}}},
        {"no elements < here", json::object()},
        {"", json::object()},
        {"<a></a><B/>tail", {{"a", ""}, {"B", "tail"}}},            // no self-closing form
        {"<r><k>1</k><k><x>2</x></k><k>3</k></r>", {{"r", {{"k", {"1", {{"x", "2"}}, "3"}}}}}},
        {"<a attr=\"1\">&amp;&#33;</a><a:b>x</a:b>", {{"a", {"&!", "x</a:b>"}}}},  // ':' ends a name
        {"<x>1</x><X>2</X>", {{"X", "2"}, {"x", "1"}}},
        {"<a", json::object()},
        {"<a>unclosed", {{"a", "unclosed"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_nested_xml(text), expected) << text;
}

// A parser that recursed once per element could exhaust the thread's stack at this depth.
TEST(ParseNestedXml, DeepNestingUsesNoThreadStack) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "<e>";
    json value = parse_nested_xml(text);
    int depth = 0;
    // The innermost element holds an empty string, which ends the walk. Indexing a const json
    // needs the key to exist, so each level must contain "e".
    for (const json* v = &value; v->is_object(); v = &(*v)["e"]) ++depth;
    EXPECT_EQ(depth, 200000);
}

TEST(XmlFormatInstructions, Texts) {
    const std::string head = "Format your response using XML tags. Wrap each section in its matching tag:\n";
    const std::string tail =
        "\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape literal "
        "angle brackets and ampersands inside content.";
    EXPECT_EQ(xml_format_instructions({"thinking", "answer"}),
              head + "<thinking>...</thinking>\n<answer>...</answer>" + tail);
    // With no tags the two newlines meet and leave a blank line; the surrounding text does not
    // change.
    EXPECT_EQ(xml_format_instructions({}), head + tail);
}

}  // namespace
