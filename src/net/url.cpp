#include "net/url.hpp"

#include <algorithm>

#include <curl/curl.h>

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

// "host[:port]" as a URL's authority holds it: a name or address (possibly empty) or a bracketed
// IPv6 address, and a port of digits.
bool plain_authority(std::string_view a) {
    std::size_t port = std::string_view::npos;
    if (a.starts_with('[')) {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos || (close + 1 < a.size() && a[close + 1] != ':')) return false;
        port = close + 1 < a.size() ? close + 1 : std::string_view::npos;
    } else {
        port = a.find(':');
        for (char c : a.substr(0, port)) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                            || c == '.' || c == '_' || c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
            if (!ok) return false;
        }
    }
    if (port == std::string_view::npos) return true;
    const std::string_view digits = a.substr(port + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> url_user_info(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // The plain reading holds when the host reads as one, and every later '@' starts a path
    // segment or sits in the query or fragment (as in "/@scope/pkg" or "?to=a@b.c").
    bool plain = plain_authority(host);
    const std::size_t tail = std::min(rest.find_first_of("?#", end), rest.size());
    for (std::size_t i = rest.find('@', end); plain && i < tail; i = rest.find('@', i + 1))
        plain = rest[i - 1] == '/';
    // Otherwise a password (after a ':') may hold '/', '?', '#' or '@' unencoded: up to the last '@'.
    if (!plain && !authority.starts_with('[') && authority.find(':') != std::string_view::npos) {
        if (const std::size_t last = rest.rfind('@'); last != std::string_view::npos) return rest.substr(0, last);
    }
    if (at == std::string_view::npos) return std::nullopt;
    return rest.substr(0, at);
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

std::string masked_url(std::string_view url) { return masked(url, true); }

std::string without_user_info(std::string_view url) { return masked(url, false); }

}  // namespace corvane::net
