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

// `url` as written, for error texts, with what may carry a credential masked: the user info (up
// to the last '@' before the path) becomes "***@", and the query and fragment "?***" or "#***".
// Works on text no parser accepts; text without "://" is masked whole.
std::string masked_url(std::string_view url);

}  // namespace corvane::net
