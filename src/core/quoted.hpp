// The quoted form of a text that error messages and reprs show: the text in double quotes, with
// `"` and `\` escaped by a backslash, line feed, carriage return and tab as \n, \r and \t, and the
// other control characters as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core {

struct QuoteStyle {
    // NUL written as \0 (the prompt reprs) instead of \u{0}.
    bool nul_as_backslash_zero = false;
};

// Appends the quoted form of `s` to `out`. Bytes that are not UTF-8 are copied as they are.
void append_quoted(std::string& out, std::string_view s, QuoteStyle style = {});
std::string quoted(std::string_view s, QuoteStyle style = {});

}  // namespace corvane::core
