#include <gtest/gtest.h>

#include <string>

#include "text/html_text.hpp"

using namespace corvane::text;

namespace {

TEST(HtmlText, RemovesInvisibleContentAndOptionallyPageChrome) {
    const std::string page =
        "<html><head><TITLE>T</TITLE><Style type=\"text/css\">p { color: red }</STYLE >"
        "<script src=x.js></script><script>\nvar secret = 1;\n</script\n></head>"
        "<body><nav class=top>Home | About</nav><header>Site</header>"
        "<p>Hello <b>bold</b> <a href='#'>link</a>.</p><!-- hidden\ncomment -->"
        "<aside>Ads</aside><footer>(c) 2024</footer></body></html>";
    EXPECT_EQ(html_to_text(page, false), "T Home | About Site\nHello bold link .\nAds (c) 2024");
    EXPECT_EQ(html_to_text(page, true), "T\nHello bold link .");
}

TEST(HtmlText, ElementsEndAtTheFirstClosingTagAndUnclosedOnesStay) {
    // Nested elements of one name: removal stops at the first closing tag.
    EXPECT_EQ(html_to_text("a<nav>b<nav>c</nav>d</nav>e", true), "a d e");
    // Never closed: only the tags go, the content stays.
    EXPECT_EQ(html_to_text("a<script>var x = 1; b", false), "a var x = 1; b");
    EXPECT_EQ(html_to_text("x<!-->y-->z", false), "x z");  // the comment's end comes after "<!--"
    EXPECT_EQ(html_to_text("x<!--->y", false), "x y");  // not a comment, but a tag
    // "scripts" is another element; a word boundary follows the name.
    EXPECT_EQ(html_to_text("<scripts>keep</scripts>", false), "keep");
}

TEST(HtmlText, BlockTagsBreakLinesInlineTagsBecomeSpaces) {
    EXPECT_EQ(html_to_text("<div>One</div><div>Two<br/>Three<BR>Four</div><ul><li>a</li><li>b</li></ul>", false),
              "One\n\nTwo\nThree\nFour\n\na\n\nb");
    EXPECT_EQ(html_to_text("<h1>Title</h1><p>para</p><table><tr><td>c1</td><td>c2</td></tr></table>", false),
              "Title\n\npara\n\nc1 c2");
    // "p" is not "pre" or "param", "li" is not "link".
    EXPECT_EQ(html_to_text("x<pre>code</pre>y<link rel=a>z<param>w", false), "x code y z w");
    EXPECT_EQ(html_to_text("<span>joined</span><strong>by</strong><a>inline</a>", false), "joined by inline");
    // Stray markup: a less-than sign with a greater-than sign after it is a tag.
    EXPECT_EQ(html_to_text("if a < b and c > d then", false), "if a d then");
    EXPECT_EQ(html_to_text("a < b", false), "a < b");
}

TEST(HtmlText, NormalisesWhiteSpace) {
    EXPECT_EQ(html_to_text("<p>  a  </p>\n\n\n\n<p>\tb\t</p>", false), "a\n\nb");
    EXPECT_EQ(normalize_text_whitespace("  plain \t text  \r\nnext\t line\n\n\n\nlast\n"),
              "plain text\nnext line\n\nlast");
    EXPECT_EQ(normalize_text_whitespace("a\tb  c"), "a\tb c");  // a single tab stays
    EXPECT_EQ(normalize_text_whitespace("\u3000wide\u00a0\u3000\n\u2003x"), "wide\nx");
    EXPECT_EQ(normalize_text_whitespace("a\n\nb"), "a\n\nb");
    EXPECT_EQ(normalize_text_whitespace(" \n \n "), "");
    EXPECT_EQ(normalize_text_whitespace(""), "");
}

TEST(HtmlText, EntitiesAreLeftToDecodeHtmlEntities) {
    EXPECT_EQ(html_to_text("<p>fish &amp; chips &lt;3</p>", false), "fish &amp; chips &lt;3");
    const std::pair<const char*, const char*> cases[] = {
        {"fish &amp; chips", "fish & chips"},
        {"&lt;b&gt; &quot;q&quot; &apos;a&apos; x&nbsp;y", "<b> \"q\" 'a' x y"},
        {"&amp;lt;", "<"},           // decoded twice by design
        {"&amp;#65;", "A"},
        {"&#65;&#x41;&#x1F600;", "AA\xf0\x9f\x98\x80"},
        {"&#X41; &#xD800; &#x110000; &#99999999999; &copy; &#;", "&#X41; &#xD800; &#x110000; &#99999999999; &copy; &#;"},
        {"&#\u0664\u0665;", "&#\u0664\u0665;"},  // digits of another script are not read
        {"&#0065;", "A"},
        {"no entities", "no entities"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decode_html_entities(in), want) << in;
}

TEST(HtmlText, AnyBytesAreAccepted) {
    EXPECT_EQ(html_to_text("<p>\xff\xfe</p><div>ok</div>", false), "\xff\xfe\n\nok");
    EXPECT_EQ(html_to_text("", true), "");
    // Many unclosed tags and elements: nothing matches, and the work stays linear.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "<p <script <!-- x";
    EXPECT_EQ(html_to_text(many, true), many);
    // With one '>' at the very end, the first "<p" tag runs up to it.
    EXPECT_EQ(html_to_text(many + ">", true), "");
}

}  // namespace
