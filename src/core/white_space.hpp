// Trimming by the Unicode White_Space property, as prompts and parsers trim text.
#pragma once

#include <string_view>

namespace corvane::core {

bool is_white_space(char32_t c) noexcept;
std::string_view trim_white_space(std::string_view s) noexcept;
std::string_view trim_white_space_start(std::string_view s) noexcept;
std::string_view trim_white_space_end(std::string_view s) noexcept;

}  // namespace corvane::core
