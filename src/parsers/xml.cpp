#include "parsers/xml.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "parsers/lines.hpp"

namespace corvane::parsers {

namespace {

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character reference's number: an optional '+', then one or more digits of the base, the whole
// fitting 32 bits.
std::optional<uint32_t> reference_number(std::string_view digits, int base) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (base == 10 ? !is_ascii_digit(c) : !is_hex(c)) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// The replacement of one entity "&...;", or nothing when it stays as written.
bool decode_entity(std::string_view entity, std::string& out) {
    std::string_view body = entity.substr(1, entity.size() - 2);
    if (body == "quot") out += '"';
    else if (body == "apos") out += '\'';
    else if (body == "lt") out += '<';
    else if (body == "gt") out += '>';
    else if (body == "amp") out += '&';
    else if (body.starts_with('#')) {
        std::optional<uint32_t> cp;
        if (body.size() > 1 && (body[1] == 'x' || body[1] == 'X')) cp = reference_number(body.substr(2), 16);
        else cp = reference_number(body.substr(1), 10);
        if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
        core::utf8_append(out, char32_t(*cp));
    } else {
        return false;
    }
    return true;
}

// Trimmed and decoded element or tag content.
std::string content_text(std::string_view raw) { return decode_xml_entities(core::trim_white_space(raw)); }

bool is_name_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// Adds one (name, value) pair to an object under the repeated-name rule. Values are strings or
// objects, so an array under a name can only come from repeats.
void add_pair(nlohmann::json& object, std::string name, nlohmann::json value) {
    auto it = object.find(name);
    if (it == object.end()) {
        object.emplace(std::move(name), std::move(value));
    } else if (it->is_array()) {
        it->push_back(std::move(value));
    } else {
        nlohmann::json both = nlohmann::json::array();
        both.push_back(std::move(*it));
        both.push_back(std::move(value));
        *it = std::move(both);
    }
}

}  // namespace

std::string decode_xml_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        // A ';' no more than 11 characters after the '&'.
        std::size_t p = amp + 1;
        std::size_t semi = std::string_view::npos;
        for (int n = 1; n <= 11 && p < text.size(); ++n) {
            if (text[p] == ';') {
                semi = p;
                break;
            }
            std::size_t len = core::utf8_sequence_length(text, p);
            p += len == 0 ? 1 : len;
        }
        if (semi == std::string_view::npos) {
            out += '&';
            i = amp + 1;
            continue;
        }
        std::string_view entity = text.substr(amp, semi + 1 - amp);
        if (!decode_entity(entity, out)) out.append(entity);
        i = semi + 1;
    }
    return out;
}

std::map<std::string, std::string> parse_xml_tags(std::string_view text, const std::vector<std::string>& tags) {
    std::map<std::string, std::string> found;
    if (tags.empty()) return found;
    const std::string lower = ascii_lowered(text);
    for (const auto& tag : tags) {
        if (found.contains(tag)) continue;
        const std::string name = ascii_lowered(tag);
        const std::string open = "<" + name + ">";
        const std::string close = "</" + name + ">";
        std::size_t start = lower.find(open);
        if (start == std::string::npos) continue;
        start += open.size();
        std::size_t end = lower.find(close, start);
        if (end == std::string::npos) continue;
        found.emplace(tag, content_text(text.substr(start, end - start)));
    }
    return found;
}

nlohmann::json parse_nested_xml(std::string_view text) {
    // The open elements, innermost last; the bottom frame stands for the text itself. An explicit
    // stack, so that deeply nested output cannot exhaust the thread's stack.
    struct Frame {
        std::string_view name;     // as written in the opening tag
        std::size_t content_start;
        nlohmann::json children;   // null until the first child element closes
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{{}, 0, nullptr});

    // Ends the innermost element at `content_end` and hands its value to the enclosing one.
    auto close_top = [&](std::size_t content_end) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        nlohmann::json value = frame.children.is_null()
                                   ? nlohmann::json(content_text(text.substr(frame.content_start,
                                                                             content_end - frame.content_start)))
                                   : std::move(frame.children);
        Frame& parent = stack.back();
        if (parent.children.is_null()) parent.children = nlohmann::json::object();
        add_pair(parent.children, std::string(frame.name), std::move(value));
    };

    std::size_t pos = 0;
    while (true) {
        std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        pos = lt + 1;
        if (stack.size() > 1 && text.substr(lt + 1).starts_with('/')) {
            // The closing tag of the enclosing element: "</" name, blanks or tabs, ">".
            std::string_view name = stack.back().name;
            std::size_t p = lt + 2;
            if (ascii_iequal(text.substr(p, name.size()), name)) {
                p += name.size();
                while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
                if (p < text.size() && text[p] == '>') {
                    close_top(lt);
                    pos = p + 1;
                    continue;
                }
            }
        }
        std::size_t name_end = lt + 1;
        while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
        if (name_end == lt + 1) continue;  // "<!", "</", "<?", a stray '<'
        std::size_t gt = text.find('>', name_end);
        // Every later tag, opening or closing, would need a '>' after this one: nothing is left to
        // find, and searching again from each later '<' would make the scan quadratic.
        if (gt == std::string_view::npos) break;
        stack.push_back(Frame{text.substr(lt + 1, name_end - lt - 1), gt + 1, nullptr});
        pos = gt + 1;
    }
    // Elements still open run to the end of the text.
    while (stack.size() > 1) close_top(text.size());
    return stack.front().children.is_null() ? nlohmann::json::object() : std::move(stack.front().children);
}

std::string xml_format_instructions(const std::vector<std::string>& tags) {
    std::string out = "Format your response using XML tags. Wrap each section in its matching tag:\n";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += '\n';
        out += '<' + tags[i] + ">...</" + tags[i] + '>';
    }
    out += "\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape "
           "literal angle brackets and ampersands inside content.";
    return out;
}

}  // namespace corvane::parsers
