#include "text/html_text.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <memory>
#include <vector>

#include "text/fixed_regex.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"

namespace corvane::text {
namespace {

// An element removed with its content: the opening tag, then the first closing tag after it
// (the search a lazy "open.*?close" pattern makes, without its quadratic worst case).
struct Element {
    FixedRegex open, close;
    explicit Element(std::string_view name)
        : open("(?i)<" + std::string(name) + "\\b[^>]*>"), close("(?i)</" + std::string(name) + "\\s*>") {}
    Element(std::string_view open_pattern, std::string_view close_pattern) : open(open_pattern), close(close_pattern) {}
};

constexpr std::array<std::string_view, 13> kBlockTags = {"br", "p",  "div", "li", "h1", "h2",      "h3",
                                                         "h4", "h5", "h6",  "tr", "section", "article"};

struct Patterns {
    Element script{"script"};
    Element style{"style"};
    Element comment{"<!--", "-->"};
    std::array<Element, 4> boilerplate{Element("nav"), Element("header"), Element("footer"), Element("aside")};
    std::vector<std::unique_ptr<FixedRegex>> blocks;  // opening then closing pattern per tag
    FixedRegex any_tag{"<[^>]+>"};
    FixedRegex numeric_ref{R"(&#(?:\d+|x[0-9a-fA-F]+);)"};

    Patterns() {
        for (std::string_view name : kBlockTags) {
            blocks.push_back(std::make_unique<FixedRegex>("(?i)<" + std::string(name) + "\\b[^>]*>"));
            blocks.push_back(std::make_unique<FixedRegex>("(?i)</" + std::string(name) + "\\s*>"));
        }
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Every pattern here ends with '>', so nothing past the last '>' can be part of a match. Searching
// only up to it keeps "[^>]*>" from rescanning the rest of the text from every '<' there.
std::size_t searchable(std::string_view text) {
    const std::size_t last = text.rfind('>');
    return last == std::string_view::npos ? 0 : last + 1;
}

std::string remove_elements(std::string_view text, const Element& e) {
    const std::string_view scope = text.substr(0, searchable(text));
    std::string out;
    std::size_t copied = 0, from = 0;
    while (auto open = e.open.find(scope, from)) {
        auto close = e.close.find(scope, open->end);
        if (!close) break;  // no closing tag after this one, so none after any later one either
        if (out.empty()) out.reserve(text.size());
        out.append(text, copied, open->start - copied);
        out += ' ';
        copied = from = close->end;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied);
    return out;
}

std::string replace_tags(std::string_view text, const FixedRegex& re, std::string_view with) {
    const std::size_t n = searchable(text);
    std::string out = re.replace_all(text.substr(0, n), with);
    out.append(text, n);
    return out;
}

// The value of a numeric reference's digits when they name a Unicode scalar value.
std::optional<char32_t> reference_value(std::string_view digits, int base) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return char32_t(v);
}

void replace_literal(std::string& s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = s.find(from, at + from.size())) {
        out.append(s, copied, at - copied);
        out += to;
        copied = at + from.size();
    }
    out.append(s, copied);
    s = std::move(out);
}

}  // namespace

std::string html_to_text(std::string_view html, bool strip_boilerplate) {
    const Patterns& p = patterns();
    std::string s = remove_elements(html, p.script);
    s = remove_elements(s, p.style);
    s = remove_elements(s, p.comment);
    if (strip_boilerplate)
        for (const Element& e : p.boilerplate) s = remove_elements(s, e);
    for (const auto& block : p.blocks) s = replace_tags(s, *block, "\n");
    s = replace_tags(s, p.any_tag, " ");
    return normalize_text_whitespace(s);
}

std::string normalize_text_whitespace(std::string_view text) {
    // Runs of two or more blanks (a single tab stays).
    std::string collapsed;
    collapsed.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j - i >= 2) {
            collapsed += ' ';
            i = j;
        } else {
            collapsed += text[i++];
        }
    }
    // Lines trimmed and joined with line feeds; a final line feed makes no extra line.
    std::string joined;
    joined.reserve(collapsed.size());
    std::string_view rest = collapsed;
    bool first = true;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (!first) joined += '\n';
        first = false;
        joined += core::trim_white_space(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Three or more line feeds become two.
    std::string out;
    out.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined[i] != '\n') {
            out += joined[i++];
            continue;
        }
        std::size_t j = i;
        while (j < joined.size() && joined[j] == '\n') ++j;
        out.append(j - i >= 3 ? 2 : j - i, '\n');
        i = j;
    }
    return std::string(core::trim_white_space(out));
}

std::string decode_html_entities(std::string_view text) {
    std::string s(text);
    replace_literal(s, "&amp;", "&");
    replace_literal(s, "&lt;", "<");
    replace_literal(s, "&gt;", ">");
    replace_literal(s, "&quot;", "\"");
    replace_literal(s, "&apos;", "'");
    replace_literal(s, "&nbsp;", " ");
    std::string out;
    std::size_t copied = 0;
    patterns().numeric_ref.for_each(s, [&](RegexMatch m) {
        // "&#" digits ";" or "&#x" hex digits ";"
        const bool hex = s[m.start + 2] == 'x';
        const std::string_view digits(s.data() + m.start + (hex ? 3 : 2), m.end - m.start - (hex ? 4 : 3));
        const auto value = reference_value(digits, hex ? 16 : 10);
        if (!value) return;
        out.append(s, copied, m.start - copied);
        core::utf8_append(out, *value);
        copied = m.end;
    });
    if (copied == 0) return s;
    out.append(s, copied);
    return out;
}

}  // namespace corvane::text
