#include "parsers/partial_json.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/json_read.hpp"
#include "core/white_space.hpp"
#include "parsers/lines.hpp"

namespace corvane::parsers {

namespace {

struct Closed {
    std::string text;
    bool ends_in_number = false;  // the input ended on a digit outside strings
};

Closed close_impl(std::string_view text) {
    Closed result;
    if (text.empty()) return result;
    // Byte classes, so that the runs between the characters that matter are skipped quickly:
    // this scan runs over the whole buffer at every token of a stream.
    static constexpr auto kClasses = [] {
        std::array<uint8_t, 256> c{};
        c['"'] = 1;
        c['\\'] = 2;
        c['{'] = c['['] = 3;
        c['}'] = c[']'] = 4;
        return c;
    }();
    bool in_string = false;
    std::vector<char> stack;  // '}' for an open object, ']' for an open array
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (in_string) {
            // Inside a string only quotes and backslashes matter.
            while (i < n && kClasses[static_cast<uint8_t>(text[i])] - 1u > 1u) ++i;
            if (i >= n) break;
            if (text[i] == '\\') {
                i += 2;  // the escaped character, whatever it is
                continue;
            }
            in_string = false;
            ++i;
            continue;
        }
        while (i < n && kClasses[static_cast<uint8_t>(text[i])] == 0) ++i;
        if (i >= n) break;
        switch (kClasses[static_cast<uint8_t>(text[i])]) {
            case 1: in_string = true; break;
            case 3: stack.push_back(text[i] == '{' ? '}' : ']'); break;
            case 4:
                if (!stack.empty()) stack.pop_back();
                break;
            default: break;  // a backslash outside strings means nothing
        }
        ++i;
    }
    result.ends_in_number = !in_string && is_ascii_digit(text.back());

    std::string& out = result.text;
    out.reserve(text.size() + stack.size() + 1);
    out.assign(text);
    if (in_string) {
        // A dangling escape is dropped: its backslash becomes the closing quote.
        const bool dangling = out.back() == '\\' && !(out.size() >= 2 && out[out.size() - 2] == '\\');
        if (dangling) out.back() = '"';
        else out.push_back('"');
    }
    out.resize(core::trim_white_space_end(out).size());
    if (!out.empty() && (out.back() == ':' || out.back() == ',')) out.pop_back();

    if (!stack.empty() && stack.back() == '}' && !out.empty() && out.back() == '"') {
        // The last string may be a key still waiting for its value: find its opening quote.
        std::size_t open = std::string::npos;
        for (std::size_t i = out.size() - 1; i-- > 0;) {
            if (out[i] == '"' && (i == 0 || out[i - 1] != '\\')) {
                open = i;
                break;
            }
        }
        if (open != std::string::npos) {
            std::string_view before = core::trim_white_space_end(std::string_view(out).substr(0, open));
            bool cut = false;
            if (!before.empty() && before.back() == ',') {
                out.resize(before.size() - 1);
                cut = true;
            } else if (!before.empty() && before.back() == '{') {
                out.resize(before.size());
                cut = true;
            }
            if (cut) out.resize(core::trim_white_space_end(out).size());
        }
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) out.push_back(*it);
    return result;
}

std::optional<std::string_view> from_document(std::string_view text) {
    std::size_t start = text.find_first_of("{[");
    if (start == std::string_view::npos) return std::nullopt;
    return text.substr(start);
}

}  // namespace

std::string close_partial_json(std::string_view text) { return close_impl(text).text; }

std::optional<std::string> repair_partial_json(std::string_view text) {
    auto doc = from_document(text);
    if (!doc) return std::nullopt;
    return close_impl(*doc).text;
}

std::optional<std::string> partial_json_text(std::string_view text) {
    auto doc = from_document(text);
    if (!doc) return std::nullopt;
    Closed closed = close_impl(*doc);
    if (closed.ends_in_number) return std::nullopt;
    return std::move(closed.text);
}

std::optional<nlohmann::json> parse_partial_json(std::string_view text) {
    auto closed = partial_json_text(text);
    if (!closed) return std::nullopt;
    auto value = core::json_parse(*closed);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace corvane::parsers
