#include "net/url.hpp"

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

std::optional<std::string_view> url_user_info(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const std::size_t end = rest.find_first_of("/?#");
    // A bracketed host holds colons of its own: no password before it.
    const std::size_t colon = rest.starts_with('[') ? std::string_view::npos : rest.find(':');
    const std::size_t at = colon < end ? rest.rfind('@') : rest.substr(0, end).rfind('@');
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
