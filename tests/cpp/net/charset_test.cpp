// Body text in any charset: WHATWG labels, the Content-Type parameter, and one U+FFFD per bad
// sequence whichever decoder runs.
#include <gtest/gtest.h>

#include "net/charset.hpp"

namespace corvane::net {
namespace {

using namespace std::string_view_literals;

TEST(Charset, Labels) {
    struct Case {
        std::string_view label, encoding;
    } cases[] = {
        {"latin1", "windows-1252"}, {" ISO-8859-1 ", "windows-1252"}, {"US-ASCII", "windows-1252"},
        {"utf8", "UTF-8"},          {"gb2312", "GBK"},                {"x-sjis", "Shift_JIS"},
        {"iso-8859-9", "windows-1254"}, {"utf-16", "UTF-16LE"},       {"hz-gb-2312", "replacement"},
        {"x-unknown", ""},          {"", ""},                         {"utf-8x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(Charset, ContentTypeParameter) {
    EXPECT_EQ(charset_param("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
    EXPECT_EQ(charset_param("text/html;CHARSET=utf-8 ; q=1"), "utf-8");
    EXPECT_EQ(charset_param("text/html; format=flowed; charset = koi8-r"), "koi8-r");
    EXPECT_EQ(charset_param("text/html"), "");
    EXPECT_EQ(charset_param("text/html; xcharset=utf-16"), "");
}

TEST(Charset, Decoding) {
    struct Case {
        std::string_view bytes, label, text;
    } cases[] = {
        {"caf\xe9 \x80 \x81", "latin1", "caf\u00e9 \u20ac \u0081"},           // windows-1252, C1 kept
        {"A\xE2\x82" "B", "", "A\uFFFD" "B"},                                 // a cut sequence: one U+FFFD
        {"\xF0\x80\x80", "utf-8", "\uFFFD\uFFFD\uFFFD"},                      // overlong: each byte
        {"\xED\xA0\x80", "utf-8", "\uFFFD\uFFFD\uFFFD"},                      // a surrogate
        {"\xF0\x9F\x98\x80", "utf-8", "\U0001F600"},
        {"\xEF\xBB\xBFx", "latin1", "x"},                                     // a BOM beats the label
        {"\xFF\xFEh\x00i\x00"sv, "latin1", "hi"},
        {"h\x00\x00\xD8i\x00"sv, "utf-16le", "h\uFFFDi"},                       // a lone surrogate
        {"\x00h\x00"sv, "utf-16be", "h\uFFFD"},                                 // an odd byte at the end
        {"\xc1\xc2", "koi8-r", "\u0430\u0431"},
        {"\x82\xa0\x82", "shift_jis", "\u3042\uFFFD"},                        // cut off at the end
        {"a\xff" "b", "euc-kr", "a\uFFFD" "b"},
        {"anything", "iso-2022-kr", "\uFFFD"},
        {"", "iso-2022-kr", ""},
        {"\x80\xff", "x-user-defined", "\uF780\uF7FF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label << " " << c.bytes;
    const std::string ct = "text/plain; charset=windows-1251";
    EXPECT_EQ(decode_body("\xcf", &ct), "\u041f");
    EXPECT_EQ(decode_body("\xcf", nullptr), "\uFFFD");
}

}  // namespace
}  // namespace corvane::net
