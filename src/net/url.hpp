// The parts of an http or https URL as the HTTP client reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/masking.hpp"

namespace corvane::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as written (an IPv6 address in brackets); user info never included
    std::string port;    // the explicit port, else the scheme's default
};

// The parts of an absolute URL, or nullopt when the client could not send to it.
std::optional<UrlParts> parse_url(std::string_view url);

// The user info of `url` as a person reads it (a view into `url`), or nullopt when it has none.
// Two readings: the standard one (the authority ends at the first '/', '?' or '#', the user info at
// its last '@'), and that of a password pasted unencoded, whose user info runs to a later '@' (a '/'
// right before it included) followed by a host: where the standard reading leaves a host a person
// writes (a dotted name, an IPv4 address, a bracketed IPv6 address or localhost, with a port of
// digits or none), the last followed by such a host with no query '=' or '&' before it; else the
// last. Where no host follows the last ("…@[::1:4317"), that one is taken over an earlier one. The
// pasted reading counts where it leaves "user:password" (a ':', no '=' or '&' of a query, one after
// a '?' before any '#', in the user name: "corp/a=b:pw" and "corp?x#a=b:pw" count); where the
// readings disagree, it is the one given: it takes in more than the user info, never less.
std::optional<std::string_view> url_user_info(std::string_view url);

// The user info of the reading the client fetches `url` by, curl's ("http://web:8080/p?to=a@b.example"
// has none), as written in `url`; url_user_info's where curl cannot read `url` (no fetch sends it).
// For what a fetched address is stored as; url_user_info, which masks more in doubt, for what is shown.
std::optional<std::string_view> url_user_info_as_fetched(std::string_view url);

// The password of that user info as written (what follows its first ':'), or nullopt.
std::optional<std::string_view> url_password(std::string_view url);

// `text` with each "%XX" decoded; a '%' that does not start one is kept.
std::string percent_decoded(std::string_view text);

// The password of `url` as written and as decoded (one when they are the same; none without one).
std::vector<std::string> url_passwords(std::string_view url);

// `url` as a person means it, written so that any parser reads it so: its user info (see
// url_user_info) decoded and percent-encoded anew, and with `fragments` false (a connection string
// whose parser knows none), what follows a '#' that ends the host part left out. Nullopt when `url`
// does not start with a scheme and "://".
std::optional<std::string> url_as_meant(std::string_view url, bool fragments);

// What an HTTP error text must not show of `url`: its passwords (url_passwords), and the values
// curl reads out of it that it does not read out of url_as_meant(url) (net::misread_values; the
// user, host, port and path kept).
std::vector<std::string> url_secrets(std::string_view url);

// The same, for net::masked_text: the passwords, what curl misread, and the parts meant (the user,
// host, port and path), whose pieces stay readable.
Secrets url_masks(std::string_view url);

// `url` as written, for error texts, with what may carry a credential masked: the user info (see
// url_user_info) becomes "***@", and the query and fragment after the host "?***" or "#***".
// Works on text no parser accepts; text without "://" is masked whole.
std::string masked_url(std::string_view url);

// `url` as written with only its user info masked ("***@"); text without "://" is kept.
std::string without_user_info(std::string_view url);

}  // namespace corvane::net
