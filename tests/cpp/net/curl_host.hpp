// The host curl looks up for a URL or a host name: its IDNA spelling where it holds a byte past ASCII.
#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>
#include <locale.h>

namespace corvane::net {

// The host curl reads out of `text` (a URL, or a host name set as a URL's host: `part`) as it looks
// it up, or nullopt where it reads none or its IDNA library spells none. curl converts a name from
// the locale's character set: UTF-8 here, as in Python, which makes the C locale C.UTF-8.
inline std::optional<std::string> curl_host(const std::string& text, CURLUPart part = CURLUPART_URL) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const locale_t before = uselocale(utf8 ? utf8 : LC_GLOBAL_LOCALE);
    std::optional<std::string> out;
    CURLU* u = curl_url();
    char* host = nullptr;
    if (u && (part == CURLUPART_URL || curl_url_set(u, CURLUPART_URL, "http://x/", 0) == CURLUE_OK)
        && curl_url_set(u, part, text.c_str(), 0) == CURLUE_OK
        && curl_url_get(u, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK)
        out = host;
    curl_free(host);
    curl_url_cleanup(u);
    uselocale(before);
    return out;
}

}  // namespace corvane::net
