// Header fields of requests and responses, and the checks that keep callers from injecting
// header lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net {

struct Header {
    std::string name;
    std::string value;
    // A credential: never quoted in errors, and dropped when a redirect leaves the origin.
    bool sensitive = false;
};

using HeaderList = std::vector<Header>;

// A field name: one or more token characters (letters, digits and !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name) noexcept;
// A field value: visible ASCII, blank, tab and bytes 0x80-0xFF; no CR, LF, NUL, DEL or other
// control byte, so a value can never end its line and start another.
bool valid_header_value(std::string_view value) noexcept;

// Names that always carry credentials (Authorization, Cookie, x-api-key, ...), whether or not the
// caller marked them sensitive. Case-insensitive.
bool is_credential_header(std::string_view name) noexcept;

// Names whose lines frame the message on the connection (Content-Length, Transfer-Encoding,
// Connection, Upgrade, TE, Trailer, Expect): the client writes them itself, and a request that
// carries one of its own is refused, so no caller can leave bytes on a pooled connection that
// the server would read as the start of the next request. Case-insensitive.
bool is_framing_header(std::string_view name) noexcept;

// Why the Content-Length fields of a response head cannot frame its body, if they cannot: a
// value that is not a decimal number fitting 63 bits, or two values that differ (a list of equal
// values, "5, 5", reads as one).
std::optional<std::string> content_length_fault(const HeaderList& headers);

bool iequals(std::string_view a, std::string_view b) noexcept;

// The value of the first field named `name` (case-insensitive), or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name) noexcept;

// "Authorization: Bearer <token>", marked sensitive.
Header bearer_auth(std::string_view token);

}  // namespace corvane::net
