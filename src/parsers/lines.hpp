// Line cutting and ASCII helpers shared by the text readers of this area.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::parsers {

// The lines of a text: cut at every line feed, a carriage return just before a line feed dropped
// with it; a final line feed makes no extra empty line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

inline bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// ASCII-case-insensitive equality of two texts of the same length.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
// `s` with A-Z lowered; positions stay where they were.
std::string ascii_lowered(std::string_view s);

}  // namespace corvane::parsers
