// How the URL reader finds a URL's user info: a valid URL keeps its host; a password or user name
// pasted unencoded is read to the '@' before the host it means, so that no text shows a piece of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/curl_host.hpp"
#include "net/detail/engine.hpp"
#include "net/masking.hpp"
#include "net/url.hpp"

namespace corvane::net {
namespace {

// Ordinary valid URLs with a host a person writes there: with or without user info, a password, a
// port or a path, and a query or fragment holding an '@' (a handle, an e-mail, a URL with user info,
// "@name/..."). The user info is the standard one, the host stays in every masked form, and nothing
// is taken for a value curl misread; but for a fragment's '@' before a dotted name
// ("#see@other.example/z"), which reads as a password pasted with '#' as well: where a ':' comes
// before it, the user info runs to it and the masked forms start "***@".
TEST(UrlReading, AValidUrlKeepsItsHost) {
    const char* hosts[] = {"example.com", "api.example.com", "files.example.co.uk", "127.0.0.1", "10.20.30.40",
                           "[::1]", "localhost", "LocalHost", "host.example.", "xn--bcher-kva.example"};
    const char* infos[] = {"", "user", "user:Pw12Xy", "user:P%40ss%2Fw0rd%23", "user:", "me%40corp.example:Pw12Xy"};
    const char* ports[] = {"", ":8080", ":1"};
    const char* tails[] = {"", "/", "/a/b", "/-/v1/search?text=@scope/name", "/x?next=/@alice/post",
                           "/x?url=http://bob@files.example.com/a", "#see@other.example/z", "/p#see@other.example/z",
                           "/x?to=a@b.com", "?q=a@b.com", "#a@b.com", "?h=@alice", "/@scope/pkg", "/x?u=http://u:p@h.example:1/a",
                           "/db?application_name=job@worker/1", "?next=/@alice/post"};
    int checked = 0;
    for (const char* scheme : {"http", "https", "postgresql"})
        for (const char* host : hosts)
            for (const char* info : infos)
                for (const char* port : ports)
                    for (const char* tail : tails) {
                        const std::string authority = std::string(host) + port;
                        const std::string with_info = *info ? std::string(info) + "@" : "";
                        const std::string url = std::string(scheme) + "://" + with_info + authority + tail;
                        const auto found = url_user_info(url);
                        const std::string_view t(tail);
                        const std::size_t hash = t.find('#');
                        const std::string rest = url.substr(url.find("://") + 3);
                        const bool both_ways = hash != std::string_view::npos && t.find('@', hash) != std::string_view::npos
                                               && rest.substr(0, rest.rfind('@')).find(':') != std::string::npos;
                        if (both_ways) {  // the fragment's '@' ends the user info
                            EXPECT_EQ(found, std::optional<std::string_view>(std::string_view(url).substr(url.find("://") + 3, rest.rfind('@'))));
                            EXPECT_TRUE(masked_url(url).starts_with(std::string(scheme) + "://***@")) << url;
                            ++checked;
                            continue;
                        }
                        if (*info) {
                            EXPECT_EQ(found, std::optional<std::string_view>(info)) << url;
                        } else {
                            EXPECT_EQ(found, std::nullopt) << url;
                        }
                        const std::string masked = masked_url(url);
                        EXPECT_TRUE(masked.starts_with(std::string(scheme) + "://" + (*info ? "***@" : "") + authority)) << masked;
                        EXPECT_EQ(without_user_info(url), std::string(scheme) + "://" + (*info ? "***@" : "") + authority + tail);
                        EXPECT_TRUE(url_masks(url).misread.empty()) << url;
                        ++checked;
                    }
    EXPECT_EQ(checked, 3 * 10 * 6 * 3 * 16);
}

// A password (or user name) pasted unencoded runs to the last later '@' before a host a person writes
// (no query '=' or '&' before it), whatever the standard reading leaves; where that leaves a bare word
// or no host, to the last later '@' before host[:port], else the last. Where a URL reads both ways,
// the pasted reading wins.
TEST(UrlReading, APastedPasswordRunsToTheAtBeforeTheHostMeant) {
    struct Case {
        const char* url;
        std::optional<std::string_view> info;
    };
    const Case cases[] = {
        // A '/' first, or digits then '/', with a '?' or '#' later; the standard reading leaves no host
        // a person writes, so a later '@' of a query counts too.
        {"http://app:2024/Summer?9Pass@127.0.0.1:1/x", "app:2024/Summer?9Pass"},
        {"http://app:/Zq8Wx5Kv#Jm3Yp7Qx@host.example/x", "app:/Zq8Wx5Kv#Jm3Yp7Qx"},
        {"http://app:/Zq8Wx5Kv#Jm3Yp7Qx@db/x", "app:/Zq8Wx5Kv#Jm3Yp7Qx"},
        {"http://app:2024/Summer?9Pass@127.0.0.1:1/x?q=a@b.com", "app:2024/Summer?9Pass@127.0.0.1:1/x?q=a"},
        {"http://app:2024/Summer?9Pass@127.0.0.1:1/-/v1/search?text=@scope/name", "app:2024/Summer?9Pass@127.0.0.1:1/-/v1/search?text="},
        // '@', then '/', then '#' or '?', with no path after the host.
        {"http://app:Zq8@Wx5Kv/2024#Jm3Yp7@127.0.0.1:1", "app:Zq8@Wx5Kv/2024#Jm3Yp7"},
        {"postgresql://app:Zq8@Wx5Kv/2024?Jm3Yp7@127.0.0.1:1?sslmode=disable", "app:Zq8@Wx5Kv/2024?Jm3Yp7"},
        // A user name pasted with '/', '#' or '?'.
        {"http://corp/svc:PW@host.example/x", "corp/svc:PW"},
        {"http://corp?svc:PW@host.example/x", "corp?svc:PW"},
        {"http://corp#svc:PW@127.0.0.1", "corp#svc:PW"},
        {"http://corp/svc:P/W@db:5432/x", "corp/svc:P/W"},
        // The shapes of the last wave.
        {"postgresql://app:p@ssw0rdXYZ@127.0.0.1:5432/db", "app:p@ssw0rdXYZ"},
        {"postgresql://admin@myserver:2024#WinterPass@127.0.0.1:1/db", "admin@myserver:2024#WinterPass"},
        {"postgresql://admin:P@ssw0rd/2024#x@127.0.0.1:1/db", "admin:P@ssw0rd/2024#x"},
        {"http://app:P@ssw0rd#2024@api.example.invalid/v1", "app:P@ssw0rd#2024"},
        {"http://app:hunter2/abcXYZ@collector.invalid:badport/", "app:hunter2/abcXYZ"},
        {"http://me@x.com:pa/ss@h/", "me@x.com:pa/ss"},
        {"postgresql://admin@myserver:1,SecretPw9%4Z@127.0.0.1:1/db", "admin@myserver:1,SecretPw9%4Z"},
        // Read both ways (a bare-word host, a ':' and a later '@'): the pasted reading.
        {"http://host:8080?q=a@b.com", "host:8080?q=a"},
        {"https://host:8443/search?q=a@b.com", "host:8443/search?q=a"},
        {"http://user:pw@db:5432/x?to=a@b.com", "user:pw@db:5432/x?to=a"},
        {"http://verdaccio:4873/@scope/pkg", "verdaccio:4873/"},  // as "app:1234/@db:5432"
        // A bare-word host with no ':' before a later '@', or a user name holding a query's '=' or
        // '&': no password to read, the standard reading.
        {"http://corp/search?q=a@b.com", std::nullopt},
        {"http://db/x?t=10:30&to=a@b.com", std::nullopt},
        {"http://corp/x?url=http://bob:pw@files.example.com/a", std::nullopt},
        {"http://bob@corp/x?to=a@b.com", "bob"},
        {"https://host/p@th?token=abc#frag", std::nullopt},
        {"redis://u:p@ss@host:1/0", "u:p@ss"},
        // A dotted name, an address or localhost before a query's '@' is read as the host.
        {"http://api.example.com:8080?q=a@b.com", std::nullopt},
        {"http://localhost:4873/x?to=a@b.com", std::nullopt},
        {"http://u:pw@example.com/x?to=a@b.com", "u:pw"},
        {"http://app:P@ss.w0rd?a=b@127.0.0.1/x", "app:P"},  // the query's form: read as one
        {"http://app:P@ss.w0rd/2024@db/x", "app:P"},  // only a host a person writes tells the later '@'
        // A password ending in '/' (an '@' right after a '/'), before a host a person writes or not.
        {"http://app:hunter2/@127.0.0.1:1/appdb", "app:hunter2/"},
        {"postgresql://app:summer2024/@127.0.0.1:5432/appdb", "app:summer2024/"},
        {"postgresql://app:Adm1n/@db:5432/appdb", "app:Adm1n/"},
        {"http://app:hunter2/@collector.example.com:4318/v1/traces?x=a@b.com", "app:hunter2/@collector.example.com:4318/v1/traces?x=a"},
        // Another '@' inside: the last before a host a person writes, a port of digits or not.
        {"http://app:ab/cd:@ef@gh/@collector.example.com:4318/v1/traces", "app:ab/cd:@ef@gh/"},
        {"http://app:#QZX9KVWq@zxj#@127.0.0.1:80x/x", "app:#QZX9KVWq@zxj#"},
        // A dotted name, an address or localhost after a '@' of the password: the later '@' decides.
        {"http://app:P@ss.w0rd/2024@127.0.0.1:1/x", "app:P@ss.w0rd/2024"},
        {"http://john.doe:2024/Summer?9Pass@127.0.0.1/x", "john.doe:2024/Summer?9Pass"},
        {"http://app:Zq8x@1.2.3.4/Jm3Yp7@127.0.0.1:1/x", "app:Zq8x@1.2.3.4/Jm3Yp7"},
        {"http://app:Zq8x@localhost/Jm3Yp7@api.example.com/x", "app:Zq8x@localhost/Jm3Yp7"},
        {"http://app:Zq8x@[::1]/Jm3Yp7@127.0.0.1:1/x", "app:Zq8x@[::1]/Jm3Yp7"},
        {"http://app:Zq8x@ab.cd?Jm3Yp7@127.0.0.1:1/x", "app:Zq8x@ab.cd?Jm3Yp7"},
        {"http://app:Zq8x@ab.cd#Jm3Yp7@127.0.0.1:1/x?q=a@b.com", "app:Zq8x@ab.cd#Jm3Yp7@127.0.0.1:1/x?q=a"},
        // A host curl writes back re-encoded.
        {"http://app:P@%ssw0rd?2024@api.example.invalid/x", "app:P@%ssw0rd?2024"},
        {"http://app:Zq@Xw%9Kv/Jm3@127.0.0.1:1/x", "app:Zq@Xw%9Kv/Jm3"},
        // No host follows the last '@' (an unclosed bracket, a byte no host holds): where the standard
        // reading leaves no host a person writes, the user info runs to it past an earlier '@' before
        // a host.
        {"http://app:Summer#24@home/x@[::1:4317/v1/traces", "app:Summer#24@home/x"},
        {"http://app:pa#ss@word/1@[::1:4317/v1/traces", "app:pa#ss@word/1"},
        {"http://app:Q?w@er.ty/8@[::1:4317/v1/traces", "app:Q?w@er.ty/8"},
        {"http://app:Q@h.example/w@er.ty/8@[::1:4317/v1/traces", "app:Q@h.example/w@er.ty/8"},
        {"http://127.0.0.1/2A#x:y@Zq.Kv?Jm@[::1:8080/y", "127.0.0.1/2A#x:y@Zq.Kv?Jm"},  // as curl writes a Location back
        {"http://app:P@ss.w0rd/2024@[::1:4317/x", "app:P"},  // left to the standard reading, as "…@db"
        {"https://u:p@maps.example/@48.85,2.29,17z", "u:p"},
        {"http://app:Zq/8@Kv@Jw!x/y", "app:Zq/8@Kv"},
        {"http://app:Summer#24@home/x@", "app:Summer#24@home/x"},
        // A user name with '=' or '&' outside a query: pasted; in a query it is the query's.
        {"http://corp/a=b:Secr3tPw@h.example/x", "corp/a=b:Secr3tPw"},
        {"http://tenant/uid=svc:Secr3tPw@h.example/x", "tenant/uid=svc:Secr3tPw"},
        {"http://corp/a&b:Secr3tPw@h.example/x", "corp/a&b:Secr3tPw"},
        {"http://corp#a=b:Secr3tPw@h.example/x", "corp#a=b:Secr3tPw"},
        {"http://corp#x?a=b:Secr3tPw@127.0.0.1/x", "corp#x?a=b:Secr3tPw"},
        {"http://corp/a=b?c:Secr3tPw@h.example/x", "corp/a=b?c:Secr3tPw"},
        {"http://corp/x?a=b:Secr3tPw@h.example/x", std::nullopt},
        {"http://corp/x?a&b:Secr3tPw@h.example/x", std::nullopt},
        // A query ends at a '#': an '=' or '&' after it is no query's.
        {"http://corp?x#a=b:Secr3tPw@h.example/x", "corp?x#a=b:Secr3tPw"},
        {"http://corp/x?y#a&b:Secr3tPw@127.0.0.1/x", "corp/x?y#a&b:Secr3tPw"},
        {"http://corp?x=1#a=b:Secr3tPw@h.example/x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(url_user_info(c.url), c.info) << c.url;
}

// curl writes a host it read back decoded, each '%' escaped ("Could not resolve host: Xw%259Kv" for
// "Xw%9Kv"): a value it misread out of a password is masked in that spelling too, and in the others.
TEST(UrlReading, AMisreadHostIsMaskedAsCurlWritesItBack) {
    const char* urls[] = {"http://app:P@%ssw0rd?2024@api.example.invalid/x", "http://app:Zq@Xw%9Kv/Jm3@127.0.0.1:1/x",
                          "http://app:Zq@Xw%41%9Kv#Jm3@127.0.0.1:1/x"};
    for (const char* url : urls) {
        const Secrets masks = url_masks(url);
        const auto parts = parse_url(url);
        ASSERT_TRUE(parts) << url;
        std::string written_back;
        for (const char c : percent_decoded(parts->host)) written_back += c == '%' ? std::string("%25") : std::string(1, c);
        for (const std::string& host : {parts->host, percent_decoded(parts->host), written_back}) {
            const std::string text = detail::scrub("Could not resolve host: " + host, {}, masks);
            EXPECT_EQ(text, "Could not resolve host: ***") << url;
        }
    }
}

// A host with a byte past ASCII is looked up, and written back, as curl's IDNA library spells it
// ("Could not resolve host: xn--mn-xka.chen" for "Mün.chen"): a value misread out of a password is
// masked in that spelling too; a host meant stays readable in it.
TEST(UrlReading, AMisreadHostIsMaskedInItsIdnaSpelling) {
    struct Case {
        const char* url;
        const char* written_back;  // as curl writes the host it read back
        const char* text;          // "Could not resolve host: " and that, masked
    };
    const Case cases[] = {
        {"http://app:Grüße@Mün.chen/2024@127.0.0.1:1/x", "xn--mn-xka.chen", "***"},
        {"http://app:Zq@KvéJw.Zx/Jm3Yp7@127.0.0.1:1/x", "xn--kvjw-cpa.zx", "***"},
        {"http://app:Zq@KvéJw.ZX.INVALID/Jm3Yp7@127.0.0.1:1/x", "xn--kvjw-cpa.zx.invalid", "***"},
        {"http://app:Grüße@Straße#2024@127.0.0.1:1/x", "xn--strae-oqa", "***"},
        {"http://app:Zq/8@Mün@[::1:4317/x", nullptr, nullptr},  // curl reads no host: nothing to write back
        {"http://bob:Pw12Xy@bücher.example/x", "xn--bcher-kva.example", "xn--bcher-kva.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(curl_host(c.url), c.written_back ? std::optional<std::string>(c.written_back) : std::nullopt) << c.url;
        if (!c.written_back) continue;
        EXPECT_EQ(detail::scrub(std::string("Could not resolve host: ") + c.written_back, {}, url_masks(c.url)),
                  std::string("Could not resolve host: ") + c.text)
            << c.url;
    }
}

// A megabyte of '@' after a bare-word host or a host a person writes, each followed by a word, by a
// host a person writes, or by nothing before a '/': each is looked at once (a reader that looked for
// the host after every '@' to the end took minutes here).
TEST(UrlReading, AMegabyteOfAtSignsIsReadInOnePass) {
    for (const std::string head : {"http://app:/", "http://app:2024/", "http://corp/svc:", "http://app:P@ss.w0rd/"})
        for (const std::string piece : {"x@", "a.b/@", "/@"}) {
            std::string info = head.substr(7);
            for (std::size_t n = 0; n < 1'000'000 / piece.size(); ++n) info += piece;
            info += "x";
            const std::string url = "http://" + info + "@127.0.0.1/x";
            EXPECT_EQ(url_user_info(url), std::optional<std::string_view>(info)) << head << piece;
            EXPECT_EQ(masked_url(url), "http://***@127.0.0.1/x") << head << piece;
        }
}

// A direct fuzz of the reader: random URLs with a password and a user name pasted raw (capital
// letters, digits, '.' and the specials a URL gives a meaning to; some ending in '/', some with a
// '@' before a dotted name, an address, localhost or a name past ASCII, 4 to 64 bytes; user names
// with '/', '?' or '#', and '=' or '&' after a '/' or '#'), over hosts (one a person writes, a
// bare word, or one no URL holds: an unclosed bracket, a '!'), ports, paths, queries and fragments
// made of small letters. The user info read always holds the whole password, and no text made of
// the URL (its masked forms, curl's connect and lookup errors, the host as curl writes it back,
// re-encoded or in its IDNA spelling) shows a piece of four bytes of it that holds a capital letter
// (in the IDNA spelling, lower case: no piece of it, nor an "xn--" label); an ordinary one (no '@',
// '/', '?' or '#') with a host a person writes and no '@' in the fragment is read exactly. Left
// out: a password whose standard reading leaves a host a person writes before a query's '=' or '&'
// and a later '@' ("P@ss.w0rd?a=b"): a URL of that shape is read as valid ("?to=a@b.com"); and one
// whose standard reading leaves such a host before a host meant that is none a person writes
// ("P@ss.w0rd/2024@db"). CORVANE_URL_FUZZ sets the count (default 100,000).
TEST(UrlReading, FuzzShowsNoPieceOfAPastedPassword) {
    std::mt19937_64 rng(20261215);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto word = [&](std::string_view alphabet, std::size_t lo, std::size_t hi) {
        std::string out;
        for (std::size_t n = lo + pick(hi - lo + 1); n > 0; --n) out += alphabet[pick(alphabet.size())];
        return out;
    };
    constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
    constexpr std::string_view kPassword = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@:/?#%!$&'()*+,;=~-_.";
    const char* written_hosts[] = {"127.0.0.1", "10.0.0.7", "db.example.com", "api.example.invalid", "localhost", "[::1]"};
    const char* inner_hosts[] = {"SS.W0RD", "1.2.3.4", "LOCALHOST", "[::1]", "AB.CD", "X.Y", "MÜN.CHEN", "KVÉJW.ZX", "STRAßE"};
    const char* no_hosts[] = {"[::1", "[fe80::1", "db!x"};
    const char* paths[] = {"", "", "/", "/x", "/a/b", "/@scope/pkg", "/db"};
    const char* queries[] = {"", "", "?q=a@b.com", "?text=@scope/name", "?next=/@alice/post",
                             "?url=http://bob@files.example.com/a", "?sslmode=disable", "?t=10:30"};
    const char* fragments[] = {"", "", "#see@other.example/z", "#frag"};
    const char* env = std::getenv("CORVANE_URL_FUZZ");
    const long count = env ? std::atol(env) : 100'000;

    long shown = 0;
    long lost = 0;
    long left_out = 0;
    std::string first;
    for (long n = 0; n < count; ++n) {
        std::string user = word(kLower, 1, 8);
        if (pick(6) == 0) {
            std::string cut(1, "/#?"[pick(3)]);
            if (cut != "?" && pick(2)) cut += std::string(1, "=&"[pick(2)]) + word(kLower, 1, 4);
            user.insert(1 + pick(user.size()), cut);
        }
        std::string password;
        switch (pick(6)) {
        case 0: password = "/" + word(kPassword, 3, 30); break;
        case 1: password = word("0123456789", 1, 5) + "/" + word(kPassword, 3, 30); break;
        case 2:
            password = word(kPassword, 2, 20) + "@" + inner_hosts[pick(std::size(inner_hosts))] + "/?#"[pick(3)] + word(kPassword, 1, 30);
            break;
        default: password = word(kPassword, 4, 64); break;
        }
        if (pick(4) == 0) password += '/';
        password = password.substr(0, 64);
        // The valid shape left to the standard reading: a host a person writes in the authority,
        // then a query's '=' or '&' before the '@' that ends the password.
        const std::string head = user + ":" + password;
        const std::size_t end = head.find_first_of("/?#");
        const bool inner_standard = head.substr(0, end).find('@') != std::string::npos;  // its host is the password's
        const std::size_t q = head.find_first_of("?#", end == std::string::npos ? head.size() : end);
        if (inner_standard && q != std::string::npos && head[q] == '?' && head.find_first_of("=&", q) < head.find('#', q)) {
            ++left_out;
            continue;
        }
        const bool ordinary = password.find_first_of("@/?#") == std::string::npos && user.find_first_of("/?#") == std::string::npos;
        const std::size_t kind = pick(6);  // a host a person writes, a bare word, none
        const bool written = kind < 4;
        // Left out too: such a password before a bare-word host ("P@ss.w0rd/2024@db"); only a host a
        // person writes tells the later '@' from one of the URL's own ("/@scope/pkg").
        if (inner_standard && !written) {
            ++left_out;
            continue;
        }
        const std::string host = written    ? written_hosts[pick(std::size(written_hosts))]
                                 : kind < 5 ? word(kLower, 2, 8)
                                            : no_hosts[pick(std::size(no_hosts))];
        const std::string port = pick(2) ? ":" + std::to_string(1 + pick(65535)) : "";
        const std::string fragment = fragments[pick(std::size(fragments))];
        const std::string info = user + ":" + password;
        const std::string url = std::string(pick(2) ? "http" : "https") + "://" + info + "@" + host + port + paths[pick(std::size(paths))]
                                + queries[pick(std::size(queries))] + fragment;

        const auto found = url_user_info(url);
        const bool holds = found && found->starts_with(info) && (found->size() == info.size() || (*found)[info.size()] == '@');
        if (!holds || (ordinary && written && fragment.find('@') == std::string::npos && *found != info)) {
            ++lost;
            if (first.empty()) first = url + " read " + std::string(found.value_or("(none)"));
        }
        std::vector<std::string> texts{masked_url(url), without_user_info(url), detail::redact_url(url)};
        std::vector<std::string> idna_texts;  // what follows "Could not resolve host: " of the host's IDNA spelling
        if (const auto parts = parse_url(url)) {
            const Secrets masks = url_masks(url);
            std::string written_back;  // as curl writes a host back: decoded, each '%' escaped
            for (const char c : percent_decoded(parts->host)) written_back += c == '%' ? std::string("%25") : std::string(1, c);
            for (const std::string& h : {parts->host, written_back}) {
                texts.push_back(detail::scrub("Could not resolve host: " + h, {}, masks));
                texts.push_back(detail::scrub("Failed to connect to " + h + " port " + parts->port + " after 0 ms: Couldn't connect to server",
                                              {}, masks));
            }
            if (const auto ace = curl_host(url); ace && *ace != parts->host)
                idna_texts.push_back(detail::scrub("Could not resolve host: " + *ace, {}, masks).substr(24));
        }
        bool shows = false;
        std::string lower = password;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const std::string& text : idna_texts) {
            bool piece = text.find("xn--") != std::string::npos;
            for (std::size_t i = 0; i + 4 <= lower.size() && !piece; ++i)
                piece = lower.substr(i, 4).find_first_of(kLower) != std::string::npos && text.find(lower.substr(i, 4)) != std::string::npos;
            if (piece && !shows) {
                shows = true;
                if (first.empty()) first = url + " shows a piece in its IDNA spelling " + text;
            }
        }
        for (const std::string& form : {password, percent_decoded(password)})
            for (std::size_t i = 0; i + 4 <= form.size(); ++i) {
                const std::string piece = form.substr(i, 4);
                if (piece.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) continue;
                for (const std::string& text : texts)
                    if (!shows && text.find(piece) != std::string::npos) {
                        shows = true;
                        if (first.empty()) first = url + " shows " + piece + " in " + text;
                    }
            }
        shown += shows;
    }
    EXPECT_LT(left_out, count / 10);  // most URLs are tried
    EXPECT_EQ(lost, 0) << first;
    EXPECT_EQ(shown, 0) << first;  // URLs with a text that shows a piece
}

}  // namespace
}  // namespace corvane::net
