// Status texts, header checks and the scrubbing of credentials from error texts.
#include <gtest/gtest.h>

#include "net/detail/engine.hpp"
#include "net/headers.hpp"
#include "net/masking.hpp"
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
                          Case{"host=x password=pw", "***"},
                          // A password pasted unencoded: the user info ends at the last '@'.
                          Case{"postgresql://app:p@ssw0rdXYZ@127.0.0.1:5432/db", "postgresql://***@127.0.0.1:5432/db"},
                          Case{"http://app:hunter2/abcXYZ@collector.invalid:badport/", "http://***@collector.invalid:badport/"},
                          Case{"postgresql://app:Secr3t?Pw99@h/db?sslmode=disable", "postgresql://***@h/db?***"},
                          Case{"postgresql://app:Secr3t#Pw99@h/db", "postgresql://***@h/db"},
                          Case{"http://:k3y+/base64==@h:1/x", "http://***@h:1/x"},
                          Case{"http://app:4711/Secr3tPw@h:1/x", "http://***@h:1/x"},
                          Case{"postgresql://app:p@ss/word@h/db", "postgresql://***@h/db"},
                          Case{"http://me@x.com:pa/ss@h/", "http://***@h/"},
                          // A '@' that starts a path segment or sits in the query ends no user info.
                          Case{"https://medium.com/@author/post", "https://medium.com/@author/post"},
                          Case{"http://localhost:4873/@scope/pkg", "http://localhost:4873/@scope/pkg"},
                          Case{"https://api.example.com:8443/search?q=a@b.com", "https://api.example.com:8443/search?***"},
                          Case{"postgresql://u:pw@127.0.0.1:5432/db?application_name=a@b", "postgresql://***@127.0.0.1:5432/db?***"},
                          // With a bare-word host, a ':' and a later '@' it reads as a pasted password too.
                          Case{"https://host:8443/search?q=a@b.com", "https://***@b.com"},
                          Case{"postgresql://u:pw@h:5432/db?application_name=a@b", "postgresql://***@b"},
                          Case{"http://[::1]:8080/@scope/pkg", "http://[::1]:8080/@scope/pkg"},
                          Case{"http://host:badport/", "http://host:badport/"}})
        EXPECT_EQ(masked_url(c.url), c.masked) << c.url;
    EXPECT_EQ(without_user_info("http://u:pw/x@host/p?q=1"), "http://***@host/p?q=1");
    EXPECT_EQ(without_user_info("http://host/p?q=1"), "http://host/p?q=1");
    EXPECT_EQ(url_password("redis://alice:p@ss/w0rd@host:1"), "p@ss/w0rd");
    EXPECT_EQ(url_password("redis://token@host"), std::nullopt);
    EXPECT_EQ(url_password("host=x password=pw"), std::nullopt);
}

TEST(Redaction, ThePasswordOfAUrlIsMaskedInItsErrors) {
    // curl reads "app" as the host and "1234" as the port: the text shows what a person reads, and
    // the port curl misread is masked; "app", the user name meant, stays.
    const std::string url = "http://app:1234/abcd@127.0.0.1:1/v1?key=k";
    EXPECT_EQ(detail::redact_url(url), "http://***@127.0.0.1:1/v1");
    EXPECT_EQ(detail::scrub("Failed to connect to app port 1234 after 0 ms", {}, url_masks(url)),
              "Failed to connect to app port *** after 0 ms");
    // Written and decoded; an ordinary URL adds nothing curl misread.
    EXPECT_EQ(url_secrets("http://u:ab%20cd@h:1/x"), (std::vector<std::string>{"ab%20cd", "ab cd"}));
    EXPECT_EQ(url_secrets("https://u:pw@Example.COM:8443/a/b?q=1#f"), (std::vector<std::string>{"pw"}));
    EXPECT_EQ(url_secrets("https://example.com/@scope/pkg"), (std::vector<std::string>{}));
}

TEST(Redaction, SecretsAreMaskedWhereTheyStandWhole) {
    struct Case {
        const char* text;
        std::vector<std::string> secrets;
        const char* masked;
    };
    const Case cases[] = {
        // libpq reads pieces of a pasted password into other parts and quotes them: the surface
        // passes the values it misread.
        {R"(could not translate host name "ssw0rdXYZ@127.0.0.1" to address)", {"p@ssw0rdXYZ", "p", "ssw0rdXYZ@127.0.0.1"},
         R"(could not translate host name "***" to address)"},
        {R"(invalid integer value "ab" for connection option "port")", {"ab/Secr3tPw", "ab"},
         R"(invalid integer value "***" for connection option "port")"},
        {"FATAL: password S3CRETPW is wrong", {"S3CRETPW"}, "FATAL: password *** is wrong"},
        // Short secrets outside quotes look like ordinary text; an ordinary text keeps its words.
        {"password ab is wrong", {"ab"}, "password ab is wrong"},
        {"connection to server at \"h\", port 5432 failed", {"S3CRETPW"}, "connection to server at \"h\", port 5432 failed"},
        // Pieces a password shares with the message are the message's own words.
        {R"(FATAL:  password authentication failed for user "postgres")", {"password1", "postgres123"},
         R"(FATAL:  password authentication failed for user "postgres")"},
        {"WRONGPASS invalid username-password pair or user is disabled.", {"dbpass", "pass1234"},
         "WRONGPASS invalid username-password pair or user is disabled."},
        {R"(database "appdb" does not exist)", {"appdb2024", "db"}, R"(database "appdb" does not exist)"},
        // A password that is a word of the message is masked where it stands.
        {R"(password authentication failed for user "admin")", {"admin"}, R"(password authentication failed for user "***")"},
        // Whole characters only.
        {"x\xC3\xA9t\xC3\xA9s y", {"\xA9t\xC3\xA9"}, "x***s y"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_secrets(c.text, c.secrets), c.masked) << c.text;
    // Overlapping occurrences: a long secret of one repeated byte in a longer run of it, a piece of a
    // run repeated, are found in one pass (a search and a mark per occurrence took minutes here).
    const std::string run(4 << 20, 'a');
    EXPECT_EQ(masked_secrets("x " + run + " y", {run.substr(0, run.size() / 2)}), "x *** y");
    std::string periodic;
    for (int i = 0; i < (1 << 18); ++i) periodic += "ab";
    const std::string half = periodic.substr(0, periodic.size() / 2);
    EXPECT_EQ(masked_secrets(periodic + "c", {half + "c"}), half + "***");
}

TEST(Redaction, AnEchoedArgumentCutFromAPasswordIsMasked) {
    struct Case {
        const char* text;
        std::vector<std::string> secrets;
        const char* masked;
    };
    const Case cases[] = {
        // Redis 7 cuts each echoed argument, Redis 6 quotes with backticks; short passwords where quoted.
        {"ERR unknown command 'AUTH', with args beginning with: 'alice' 'Zq9' ", {"Zq9"},
         "ERR unknown command 'AUTH', with args beginning with: 'alice' '***' "},
        {"ERR unknown command 'AUTH', with args beginning with: 'abcdefghij' ", {"abcdefghijklmnop"},
         "ERR unknown command 'AUTH', with args beginning with: '***' "},
        {"ERR unknown command `AUTH`, with args beginning with: `alice`, `xy`, ", {"xy"},
         "ERR unknown command `AUTH`, with args beginning with: `alice`, `***`, "},
        // The command's own name is no argument.
        {"ERR unknown command 'AUTH', with args beginning with: 'myAUTHkey' ", {"myAUTHkey"},
         "ERR unknown command 'AUTH', with args beginning with: '***' "},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_echo(c.text, c.secrets), c.masked) << c.text;
    // A quote of the password's own breaks the pairing of the server's: all after the user is masked.
    EXPECT_EQ(masked_echo("ERR unknown command 'AUTH', with args beginning with: 'alice' 'Kq7'ZxW2mVb9Rt' ", {"Kq7'ZxW2mVb9RtLp4"}),
              "ERR unknown command 'AUTH', with args beginning with: 'alice' '***' ");
    EXPECT_EQ(masked_echo("ERR unknown command `HELLO`, with args beginning with: `Kq7`Zx`, ", {"Kq7`Zx"}),
              "ERR unknown command `HELLO`, with args beginning with: `***`, ");
}

TEST(Redaction, APieceOfAMisreadValueIsMaskedHoweverTheLibraryCutsIt) {
    // libpq read "ssw0rd,Secr3tXYZ@127.0.0.1" as the host list, then cut it on ','.
    const Secrets s{{"P@ssw0rd,Secr3tXYZ"}, {"P", "ssw0rd,Secr3tXYZ"}, {"app", "127.0.0.1", "1", "db"}};
    EXPECT_EQ(masked_text(R"(could not translate host name "ssw0rd" to address)", s),
              R"(could not translate host name "***" to address)");
    EXPECT_EQ(masked_text(R"(translate host name "Secr3tXYZ@127.0.0.1": x)", s), R"(translate host name "***@127.0.0.1": x)");
    // A word of the message sharing a piece with the password stays whole.
    const Secrets w{{"2024#WinterPass"}, {"2024#WinterPass@127.0.0.1:1"}, {"127.0.0.1", "1"}};
    EXPECT_EQ(masked_text(R"(invalid integer value "x" for connection option "port")", w),
              R"(invalid integer value "x" for connection option "port")");
    // A short piece stands alone (curl's host) or glued in quotes to a value meant.
    const Secrets c{{"Ab@ss#2024"}, {"ss", "Ab"}, {"api.example.invalid", "/x"}};
    EXPECT_EQ(masked_text("Could not resolve host: ss", c), "Could not resolve host: ***");
    EXPECT_EQ(masked_text("Failed to connect to assets port 80", c), "Failed to connect to assets port 80");
    // A host list libpq rebuilt of a raw password's pieces, its ports left out: the pieces that run
    // across a ',' or stop short before a host meant are masked; the hosts meant stay.
    struct Listed {
        const char* password;
        const char* list;
        const char* masked;
    };
    const Listed lists[] = {
        {"Winter@,9%x", ",9%x@db1,db2", "***@db1,db2"},
        {"XKVJ@,K%2", ",K%2@host,", "***@host,"},
        {"Winter@9%x", "9%x@db1,db2,db3", "***@db1,db2,db3"},
        {"Wi@ab,cd,ef%x", "ab,cd,ef%x@db1,db2", "***@db1,db2"},
        {"Winter@x,y%x", "x,y%x@db1,db2", "***@db1,db2"},
        {"pw@a%x", "myserver,a%x@db1", "myserver,***@db1"},
    };
    for (const Listed& l : lists) {
        const Secrets listed{{l.password}, {l.password}, {"app", "db1,db2,db3", "db1", "db2", "db3", "host", "myserver", "5432"}};
        EXPECT_EQ(masked_text(l.list, listed, Quoted::list), l.masked) << l.list;
    }
    // Without a misread value, only the password where it stands whole.
    EXPECT_EQ(masked_text("password authentication failed", Secrets{{"password1"}, {}, {}}), "password authentication failed");
}

TEST(Redaction, OnlyTheValuesALibraryMisreadAreSecrets) {
    // libpq's reading of "postgresql://admin@myserver:ab%20cd@127.0.0.1:1/db" against its meaning.
    const Reading meant{{"user", "admin@myserver"}, {"password", "ab cd"}, {"host", "127.0.0.1"}, {"port", "1"}, {"dbname", "db"}};
    const Reading read{{"user", "admin"}, {"host", "myserver"}, {"port", "ab cd"}, {"dbname", "db"}};
    EXPECT_EQ(misread_values(meant, read, {"user", "host", "port", "dbname"}), (std::vector<std::string>{"ab cd"}));
    // What runs on into the parts meant stays readable, unless too little would be left.
    const Reading pasted{{"user", "bob"}, {"password", "p@ssw0rdXYZ"}, {"host", "127.0.0.1"}, {"port", "5"}, {"dbname", "db"}};
    const Reading libpq{{"user", "bob"}, {"password", "p"}, {"host", "ssw0rdXYZ@127.0.0.1"}, {"port", "5"}, {"dbname", "db"}};
    EXPECT_EQ(misread_values(pasted, libpq, {"user", "host", "port", "dbname"}), (std::vector<std::string>{"p", "ssw0rdXYZ"}));
    const Reading short_rest{{"user", "bob"}, {"host", "ss@127.0.0.1"}};
    EXPECT_EQ(misread_values(pasted, short_rest, {"user", "host", "port", "dbname"}),
              (std::vector<std::string>{"ss@127.0.0.1"}));
    EXPECT_EQ(url_as_meant("postgresql://admin@myserver:ab%20cd@127.0.0.1:1/db", false),
              "postgresql://admin%40myserver:ab%20cd@127.0.0.1:1/db");
    // A '#' right after the host part, with a '@' after it, is the password's: the host meant stays.
    EXPECT_EQ(url_as_meant("postgresql://admin@myserver:2024#WinterPass@127.0.0.1:1/db", false),
              "postgresql://admin%40myserver:2024%23WinterPass@127.0.0.1:1/db");
    EXPECT_EQ(url_as_meant("postgresql://admin:2024#WinterPass@127.0.0.1:1/db", false),
              "postgresql://admin:2024%23WinterPass@127.0.0.1:1/db");
    // Without fragments, a '#' that ends the host part with no '@' after it ends what is meant.
    EXPECT_EQ(url_as_meant("postgresql://admin:pw@h:1#frag", false), "postgresql://admin:pw@h:1");
    EXPECT_EQ(url_as_meant("host=h password=pw", false), std::nullopt);
}

}  // namespace
}  // namespace corvane::net
