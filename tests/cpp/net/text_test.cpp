// Status texts, header checks and the scrubbing of credentials from error texts.
#include <gtest/gtest.h>

#include "net/detail/engine.hpp"
#include "net/headers.hpp"
#include "net/status.hpp"
#include "net/url.hpp"

namespace corvane::net {
namespace {

TEST(StatusText, CodeAndStandardPhrase) {
    struct Case {
        unsigned code;
        const char* text;
    };
    for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{429, "429 Too Many Requests"},
                          Case{500, "500 Internal Server Error"}, Case{503, "503 Service Unavailable"},
                          Case{504, "504 Gateway Timeout"}, Case{422, "422 Unprocessable Content"},
                          Case{299, "299 <unknown status code>"}, Case{999, "999 <unknown status code>"}})
        EXPECT_EQ(status_text(c.code), c.text);
}

TEST(Headers, ValuesThatCouldEndALineAreRejected) {
    for (std::string_view ok : std::initializer_list<std::string_view>{"", "Bearer ", "Bearer sk-abc", "a\tb", "caf\xC3\xA9", "!#$%&'()*+,-./:;<=>?@[]^_`{|}~"})
        EXPECT_TRUE(valid_header_value(ok)) << ok;
    for (std::string_view bad : std::initializer_list<std::string_view>{"a\r\nb: c", "a\nb", "a\rb", std::string_view("a\0b", 3), "a\x01", "a\x7f", "\x1b[0m"})
        EXPECT_FALSE(valid_header_value(bad));
    for (std::string_view ok : {"Authorization", "x-api-key", "anthropic-version", "X_Odd!~"})
        EXPECT_TRUE(valid_header_name(ok)) << ok;
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "X Key", "X:Key", "X\r\n", "caf\xC3\xA9", "(x)"})
        EXPECT_FALSE(valid_header_name(bad)) << bad;
    EXPECT_TRUE(is_credential_header("AUTHORIZATION"));
    EXPECT_TRUE(is_credential_header("X-Api-Key"));
    EXPECT_FALSE(is_credential_header("anthropic-version"));
}

TEST(Redaction, UrlsLoseTheirSecretsButKeepTheirPlace) {
    EXPECT_EQ(detail::redact_url("https://u:p@Example.com:8443/v1beta/models/g:generate?key=abc#frag"),
              "https://Example.com:8443/v1beta/models/g:generate");
    EXPECT_EQ(detail::redact_url("http://127.0.0.1/a//b"), "http://127.0.0.1/a//b");
    EXPECT_EQ(detail::redact_url("::"), "<invalid URL>");
    EXPECT_EQ(detail::scrub("bad token sk-12345 in sk-12345", {"sk-12345", "ab"}),
              "bad token [redacted] in [redacted]");
}

TEST(Redaction, MaskedUrlsKeepTheirTextWithoutCredentials) {
    // Text no parser accepts too: it is what error texts about a malformed URL quote.
    struct Case {
        const char* url;
        const char* masked;
    };
    for (const Case& c : {Case{"postgresql://u:pw@[::1:1/db", "postgresql://***@[::1:1/db"},
                          Case{"redis://u:p@ss@host:1/0", "redis://***@host:1/0"},  // the last '@' ends it
                          Case{"https://host/p@th?token=abc#frag", "https://host/p@th?***"},
                          Case{"https://host/a#k=v", "https://host/a#***"},
                          Case{"http://127.0.0.1:4318/v1", "http://127.0.0.1:4318/v1"},
                          Case{"host=x password=pw", "***"}})
        EXPECT_EQ(masked_url(c.url), c.masked) << c.url;
}

}  // namespace
}  // namespace corvane::net
