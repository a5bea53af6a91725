// Text of HTTP bodies in any character set a Content-Type can name, decoded to UTF-8 as browsers
// decode it: encodings are found by their WHATWG labels (so "latin1", "iso-8859-1" and "ascii" mean
// windows-1252, "gb2312" means GBK), a byte-order mark overrides the label, an unknown or missing
// label means UTF-8, and each malformed sequence becomes one U+FFFD. Shared by the tools and the
// loaders that read web pages.
#pragma once

#include <string>
#include <string_view>

namespace corvane::net {

// The value of the charset parameter of a Content-Type value, unquoted ("text/html;
// charset=\"ISO-8859-1\"" gives ISO-8859-1), or an empty view when it has none.
std::string_view charset_param(std::string_view content_type) noexcept;

// The canonical name of the encoding `label` stands for ("windows-1252" for " Latin1 "), or an
// empty view for a label the WHATWG table does not know. Case and surrounding blanks are ignored.
std::string_view encoding_for_label(std::string_view label) noexcept;

// `bytes` as UTF-8 text, decoded from the encoding `label` names (UTF-8 when it names none).
std::string decode_text(std::string_view bytes, std::string_view label);

// `bytes` decoded with the charset of `content_type` (a Content-Type value; nullptr: none).
std::string decode_body(std::string_view bytes, const std::string* content_type);

}  // namespace corvane::net
