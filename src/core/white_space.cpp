/*
 * Trims Unicode white space from UTF-8 text one code point at a time, returning views into the
 * caller's bytes, which must outlive them.
 */
#include "core/white_space.hpp"

#include "core/utf8.hpp"

namespace corvane::core {

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space_start(std::string_view s) noexcept {
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t q = p;
        if (!is_white_space(utf8_next(s, q))) break;
        p = q;
    }
    return s.substr(p);
}

std::string_view trim_white_space_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over continuation bytes to the lead byte: U+3000 is stored as E3 80 80, so
        // start moves back two more bytes and the whole character is decoded and dropped at once.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t q = start;
        if (!is_white_space(utf8_next(s, q))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) noexcept { return trim_white_space_end(trim_white_space_start(s)); }

}  // namespace corvane::core
