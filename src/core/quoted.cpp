/*
 * Builds the quoted text one UTF-8 sequence at a time, so a C1 control is escaped as one
 * character, not byte by byte.
 */
#include "core/quoted.hpp"

#include <fmt/core.h>

#include "core/utf8.hpp"

namespace corvane::core {

namespace {

// The C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
    // Exact when nothing needs escaping; each escape makes the text longer than this.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t p = 0;
    while (p < s.size()) {
        const std::size_t len = utf8_sequence_length(s, p);
        if (len == 0) {  // not UTF-8: the byte as it is
            out.push_back(s[p++]);
            continue;
        }
        // Decoding works on the copy q, so p still marks the start of the sequence when it is
        // copied below.
        std::size_t q = p;
        const char32_t c = utf8_next(s, q);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // NUL is a control character too, so its own form has to be tested first.
                if (c == 0 && style.nul_as_backslash_zero) out += "\\0";
                else if (is_control(c)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else out.append(s.substr(p, len));
        }
        p += len;
    }
    out.push_back('"');
}

std::string quoted(std::string_view s, QuoteStyle style) {
    std::string out;
    append_quoted(out, s, style);
    return out;
}

}  // namespace corvane::core
