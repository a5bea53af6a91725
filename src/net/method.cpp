// Methods given as text, and the checks before a redirect hop.
#include <fmt/core.h>

#include "net/detail/method.hpp"
#include "net/url.hpp"

namespace corvane::net {

std::optional<std::string> Request::set_method(std::string_view name) {
    if (name.empty()) return std::string("invalid HTTP method: empty");
    if (!valid_header_name(name)) return std::string("invalid HTTP method: not a token");
    static constexpr std::pair<std::string_view, Method> kKnown[] = {
        {"GET", Method::Get},     {"POST", Method::Post},     {"PUT", Method::Put},
        {"PATCH", Method::Patch}, {"DELETE", Method::Delete}, {"HEAD", Method::Head},
    };
    // Redirects turn POST into GET by the enum; any other method keeps its text across a hop
    // (except at a 303, which makes every method but HEAD a GET).
    method = Method::Get;
    for (const auto& [text, m] : kKnown)
        if (text == name) method = m;
    method_text.assign(name);
    return std::nullopt;
}

namespace detail {

bool set_method_text(CURL* e, const Request& r) {
    if (r.method == Method::Head) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        return false;
    }
    const bool has_body = !r.body.empty() || r.method == Method::Post || r.method == Method::Put
                          || r.method == Method::Patch;
    if (has_body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    // curl's own request line says GET, or POST when a body goes along.
    const bool plain = has_body ? r.method_text == "POST" : r.method_text == "GET";
    if (!plain) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method_text.c_str());
    return has_body;
}

bool idempotent(const Request& r) noexcept {
    if (r.method_text.empty()) return r.method != Method::Post && r.method != Method::Patch;
    for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (r.method_text == m) return true;
    return false;
}

std::optional<HttpError> check_hop(const Transfer& t, std::string_view url, std::string_view origin) {
    // The hop's secrets join the mask before any text quotes it.
    // curl gives the hop as it read it: a password pasted unencoded into the Location is known from
    // the header as written.
    Secrets passwords = t.passwords;
    passwords.add(url_masks(url));
    if (const std::string* location = t.response.header("Location"); location && location->find("://") != std::string::npos)
        passwords.add(url_masks(*location));
    if (t.request.same_origin_redirects_only && origin != t.origin) {
        return HttpError{HttpError::Kind::Refused,
                         scrub(fmt::format("{}: redirect to another origin refused ({})", redact_url(t.request.url),
                                           redact_url(url)),
                               t.secrets, passwords),
                         0};
    }
    if (t.redirect_check) {
        if (auto why = t.redirect_check(url))
            return HttpError{HttpError::Kind::Refused, masked_text(*why, passwords), 0};
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace corvane::net
