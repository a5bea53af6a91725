/*
 * Cuts a text into lines that are views into the caller's buffer, so that buffer must outlive
 * them, and folds case one byte at a time, which leaves the bytes of non-ASCII characters alone.
 */
#include "parsers/lines.hpp"

#include <string>

namespace corvane::parsers {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // The lf > start test also keeps lf - 1 from wrapping when the text begins with a line
        // feed. For "a\r\nb" lf is 2 and end is 1, which gives "a".
        std::size_t end = (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace corvane::parsers
