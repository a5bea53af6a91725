#include "net/url.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/masking.hpp"

namespace corvane::net {

std::optional<UrlParts> parse_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::string text(url);
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK
            && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = UrlParts{scheme, host, port};
            for (char& c : out->scheme)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

namespace {

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
           || c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of "host[:port]" as a URL's authority holds it (a bracketed IPv6 address kept whole),
// or nullopt when the host holds a byte no host name holds or the port is not all digits.
std::optional<std::string_view> host_of(std::string_view a) {
    std::size_t port = std::string_view::npos;
    std::string_view host;
    if (a.starts_with('[')) {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos || (close + 1 < a.size() && a[close + 1] != ':')) return std::nullopt;
        host = a.substr(0, close + 1);
        port = close + 1 < a.size() ? close + 1 : std::string_view::npos;
    } else {
        port = a.find(':');
        host = a.substr(0, port);
        if (!std::all_of(host.begin(), host.end(), name_byte)) return std::nullopt;
    }
    if (port != std::string_view::npos && !digits(a.substr(port + 1))) return std::nullopt;
    return host;
}

// A host a person writes into a URL: a dotted name (its last label not all digits), an IPv4
// address, a bracketed IPv6 address, or localhost.
bool written_host(std::string_view h) {
    if (h.starts_with('[')) return true;
    if (h.ends_with('.')) h.remove_suffix(1);
    constexpr std::string_view kLocalhost = "localhost";
    if (h.size() == kLocalhost.size()
        && std::equal(h.begin(), h.end(), kLocalhost.begin(), [](char a, char b) { return (a | 0x20) == b; }))
        return true;
    // Two labels or more, none empty; the last not all digits, or four numbers up to 255.
    std::size_t labels = 0;
    bool numbers = true;
    std::string_view last;
    for (std::size_t from = 0;;) {
        const std::size_t dot = h.find('.', from);
        last = h.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (last.empty()) return false;
        ++labels;
        if (numbers && last.size() <= 3 && digits(last)) {
            int value = 0;
            for (char c : last) value = value * 10 + (c - '0');
            numbers = value <= 255;
        } else {
            numbers = false;
        }
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (labels < 2) return false;
    return !digits(last) || (labels == 4 && numbers);
}

// Whether `after`, what follows a later '@' (to the next '/', '?' or '#'), is "host[:port]" with a
// host name a URL can hold, or one a person writes when `written`. The port is not looked at: one
// mistyped or pasted with the password still follows the host meant. No host holds a '@'.
bool host_follows(std::string_view after, bool written) {
    const std::size_t stop = after.find_first_of("/?#@");
    if (stop != std::string_view::npos && after[stop] == '@') return false;
    std::string_view authority = after.substr(0, stop);
    const std::size_t colon = authority.starts_with('[') ? authority.find("]:") : authority.find(':');
    if (colon != std::string_view::npos) authority = authority.substr(0, colon + (authority.starts_with('[') ? 1 : 0));
    const auto host = host_of(authority);
    return host && (!written || written_host(*host));
}

}  // namespace

std::optional<std::string_view> url_user_info(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    const std::size_t at = authority.rfind('@');

    // Two readings: the standard one (the authority ends at the first '/', '?' or '#', the user info
    // at its last '@'), and that of a password pasted unencoded, whose user info runs to a later '@'
    // followed by a host. Where the standard reading leaves a host a person writes, that is the last
    // later '@' followed by a host a person writes with no query's '=' or '&' before it (one after
    // it is the query's, "?to=a@b.com"); else the last later '@'. Where no host follows the last
    // ("pa#ss@word/1@[::1:4317", "Q@h.example/w@er.ty/8@[::1:4317"), an earlier '@' taken and the last
    // disagree on what lies between them: the last is taken. Where the readings disagree, the user
    // info runs to the later '@': what they disagree on is masked.
    const auto standard_host = host_of(at == std::string_view::npos ? authority : authority.substr(at + 1));
    const bool sound = standard_host && written_host(*standard_host);
    std::size_t until = rest.size();  // the query's first '=' or '&', where the standard reading is sound
    if (const std::size_t q = rest.find_first_of("?#", end); sound && q != std::string_view::npos && rest[q] == '?') {
        const std::string_view query = rest.substr(q, rest.find('#', q) - q);
        if (const std::size_t kv = query.find_first_of("=&"); kv != std::string_view::npos) until = q + kv;
    }
    std::size_t pasted = std::string_view::npos;
    std::size_t last = std::string_view::npos;
    // Each '@' ends the look for a host after the one before: one pass.
    for (std::size_t i = rest.find('@', end); i != std::string_view::npos && i < until; i = rest.find('@', i + 1)) {
        last = i;
        if (sound && host_follows(rest.substr(i + 1), true)) pasted = i;
    }
    if (!sound || (pasted != std::string_view::npos && pasted != last && !host_follows(rest.substr(last + 1), false)))
        pasted = last;
    // The pasted reading leaves a password ("user:password"), and a user name holding no query's '='
    // or '&' ("db/x?t=10:30&to=a@b.com" is a query; "corp/a=b:pw", "corp#a=b:pw" and
    // "corp?x#a=b:pw" are not: a query ends at a '#').
    if (pasted != std::string_view::npos) {
        const std::size_t colon = rest.substr(0, pasted).find(':');
        const std::size_t q = rest.find_first_of("?#", end);
        const bool query_in_name = colon != std::string_view::npos && q < colon && rest[q] == '?'
                                   && rest.substr(q, std::min(colon, rest.find('#', q)) - q).find_first_of("=&")
                                          != std::string_view::npos;
        if (colon != std::string_view::npos && !query_in_name) return rest.substr(0, pasted);
    }
    if (at == std::string_view::npos) return std::nullopt;
    return rest.substr(0, at);
}

std::optional<std::string_view> url_user_info_as_fetched(std::string_view url) {
    // curl's own reading of the URL, as the client's transfer reads it (the client refuses what this refuses).
    CURLU* u = curl_url();
    const std::string text(url);
    if (!u || curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(u);
        return url_user_info(url);  // never fetched: read as the error texts read it, which takes in more
    }
    char* user = nullptr;
    char* password = nullptr;
    const bool has_user = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    const bool has_password = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    std::string read;
    if (has_user) read += user;
    if (has_password) {
        read += ':';
        read += password;
    }
    curl_free(user);
    curl_free(password);
    curl_url_cleanup(u);
    if (!has_user && !has_password) return std::nullopt;
    // curl gives the user and password as written; they follow the scheme's ':' and its slashes, and a '@'.
    std::size_t start = url.find(':') + 1;
    while (start < url.size() && url[start] == '/') ++start;
    if (url.substr(start).starts_with(read) && url.substr(start + read.size()).starts_with('@'))
        return url.substr(start, read.size());
    return url_user_info(url);
}

std::optional<std::string_view> url_password(std::string_view url) {
    const auto info = url_user_info(url);
    if (!info) return std::nullopt;
    const std::size_t colon = info->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return info->substr(colon + 1);
}

namespace {

// `url` with its user info masked, and its query and fragment too when `mask_tail`.
std::string masked(std::string_view url, bool mask_tail) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return mask_tail ? "***" : std::string(url);
    std::string out(url.substr(0, scheme + 3));
    std::string_view rest = url.substr(scheme + 3);
    if (const auto info = url_user_info(url)) {
        out += "***@";
        rest.remove_prefix(info->size() + 1);
    }
    const std::size_t tail = mask_tail ? rest.find_first_of("?#") : std::string_view::npos;
    out += rest.substr(0, tail);
    if (tail != std::string_view::npos) {
        out += rest[tail];
        out += "***";
    }
    return out;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> url_passwords(std::string_view url) {
    std::vector<std::string> out;
    const auto written = url_password(url);
    if (!written || written->empty()) return out;
    out.emplace_back(*written);
    if (std::string decoded = percent_decoded(*written); decoded != *written) out.push_back(std::move(decoded));
    return out;
}

namespace {

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// curl's reading of `url`: its parts decoded, or nothing when curl cannot read it.
Reading curl_reading(const std::string& url) {
    Reading out;
    CURLU* u = curl_url();
    if (!u) return out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const std::pair<const char*, CURLUPart> parts[] = {
            {"user", CURLUPART_USER},   {"password", CURLUPART_PASSWORD}, {"host", CURLUPART_HOST},
            {"port", CURLUPART_PORT},   {"path", CURLUPART_PATH},         {"query", CURLUPART_QUERY},
            {"fragment", CURLUPART_FRAGMENT}};
        for (const auto& [name, part] : parts) {
            char* value = nullptr;
            if (curl_url_get(u, part, &value, part == CURLUPART_HOST ? 0 : CURLU_URLDECODE) == CURLUE_OK && value)
                out.emplace_back(name, value);
            curl_free(value);
        }
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

std::optional<std::string> url_as_meant(std::string_view url, bool fragments) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || !is_scheme(url.substr(0, scheme))) return std::nullopt;
    std::string out(url.substr(0, scheme + 3));
    std::string_view rest = url.substr(scheme + 3);
    if (const auto info = url_user_info(url)) {
        const std::size_t colon = info->find(':');
        out += percent_encoded(percent_decoded(info->substr(0, colon)));
        if (colon != std::string_view::npos) out += ':' + percent_encoded(percent_decoded(info->substr(colon + 1)));
        out += '@';
        rest.remove_prefix(info->size() + 1);
    }
    if (const std::size_t end = rest.find_first_of("/?#"); !fragments && end != std::string_view::npos && rest[end] == '#')
        rest = rest.substr(0, end);
    out += rest;
    return out;
}

std::vector<std::string> url_secrets(std::string_view url) {
    std::vector<std::string> out = url_passwords(url);
    const auto meant = url_as_meant(url, true);
    if (!meant || *meant == url) return out;
    const Reading read = curl_reading(std::string(url));
    if (read.empty()) return out;  // curl cannot read it: its errors then quote none of its parts
    for (std::string& v : misread_values(curl_reading(*meant), read, {"user", "host", "port", "path"}))
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    return out;
}

Secrets url_masks(std::string_view url) {
    Secrets out;
    out.passwords = url_passwords(url);
    const auto meant = url_as_meant(url, true);
    if (!meant || *meant == url) return out;
    const Reading read = curl_reading(std::string(url));
    if (read.empty()) return out;  // curl cannot read it: its errors then quote none of its parts
    const Reading as_meant = curl_reading(*meant);
    const std::vector<std::string_view> kept{"user", "host", "port", "path"};
    out.misread = misread_values(as_meant, read, kept);
    out.kept = kept_values(as_meant, kept);
    return out;
}

std::string masked_url(std::string_view url) { return masked(url, true); }

std::string without_user_info(std::string_view url) { return masked(url, false); }

}  // namespace corvane::net
