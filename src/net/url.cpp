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

std::string masked_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return "***";
    std::string out(url.substr(0, scheme + 3));
    std::string_view rest = url.substr(scheme + 3);
    const std::size_t tail = rest.find_first_of("?#");
    std::string_view head = rest.substr(0, tail);
    const std::size_t at = head.substr(0, head.find('/')).rfind('@');
    if (at != std::string_view::npos) {
        out += "***@";
        head.remove_prefix(at + 1);
    }
    out += head;
    if (tail != std::string_view::npos) {
        out += rest[tail];
        out += "***";
    }
    return out;
}

}  // namespace corvane::net
