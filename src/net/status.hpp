// HTTP status codes as text.
#pragma once

#include <string>
#include <string_view>

namespace corvane::net {

// The standard reason phrase of `code` ("Not Found"), or an empty view when it has none.
std::string_view reason_phrase(unsigned code) noexcept;

// The code with its phrase, "404 Not Found"; a code without a standard phrase reads
// "599 <unknown status code>".
std::string status_text(unsigned code);

}  // namespace corvane::net
