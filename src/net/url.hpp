// The parts of an http or https URL as the HTTP client reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as written (an IPv6 address in brackets); user info never included
    std::string port;    // the explicit port, else the scheme's default
};

// The parts of an absolute URL, or nullopt when the client could not send to it.
std::optional<UrlParts> parse_url(std::string_view url);

// The user info of `url` as a person reads it (a view into `url`), or nullopt when it has none.
// It ends at the last '@' before the path, query or fragment, unless the host that leaves does not
// read as "host[:port]" or a later '@' does not start a path segment or sit in the query or
// fragment: then, when it holds a password (a ':' before any '/', '?' or '#'), at the last '@' of
// the whole text, since a password pasted unencoded may hold '/', '?', '#' or '@'. That reading may
// take in more than the user info (a '@' inside a path segment of a URL with a port, say): never less.
std::optional<std::string_view> url_user_info(std::string_view url);

// The password of that user info as written (what follows its first ':'), or nullopt.
std::optional<std::string_view> url_password(std::string_view url);

// `url` as written, for error texts, with what may carry a credential masked: the user info (see
// url_user_info) becomes "***@", and the query and fragment after the host "?***" or "#***".
// Works on text no parser accepts; text without "://" is masked whole.
std::string masked_url(std::string_view url);

// `url` as written with only its user info masked ("***@"); text without "://" is kept.
std::string without_user_info(std::string_view url);

}  // namespace corvane::net
