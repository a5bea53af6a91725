// The HTTP client's error value.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::net {

// Why an exchange failed. Texts never carry a credential: URLs appear without user info, query or
// fragment, and header values are never quoted.
struct HttpError {
    enum class Kind : std::uint8_t {
        Build,      // the client could not be built (the HTTP engine did not start)
        Send,       // the request was unusable (URL, header) or the transfer broke (connect, TLS, reset)
        Timeout,    // the client's time-out for the whole exchange passed
        Cancelled,  // the caller's token was cancelled
        Deadline,   // the caller's token reached its deadline
        Refused,    // a redirect hop was refused (the client's check, or another origin); text as given
    };
    Kind kind = Kind::Send;
    std::string text;
    // The status of the response head when the failure came while its body was read; 0 when no
    // head had arrived. Callers tell "could not send" from "could not read the body" by it.
    std::uint16_t status = 0;
};

}  // namespace corvane::net
