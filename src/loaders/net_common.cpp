#include "loaders/net_common.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "net/status.hpp"

namespace corvane::loaders {

net::ClientOptions client_options(std::chrono::seconds timeout) {
    net::ClientOptions o;
    // Past this the nanosecond count would overflow; such a time-out never ends a request anyway.
    constexpr std::chrono::seconds kLongest{100LL * 365 * 24 * 3600};
    if (timeout <= kLongest) o.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    return o;
}

LoaderResult<net::HttpClient> make_client(std::chrono::seconds timeout) {
    auto client = net::HttpClient::create(client_options(timeout));
    if (!client) return std::unexpected(http_error(client.error()));
    return std::move(*client);
}

LoaderError http_error(const net::HttpError& e) { return {LoaderError::Kind::Http, e.text}; }

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                                std::uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string_view trim_trailing_slashes(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return base;
}

LoaderResult<nlohmann::json> get_json(const net::HttpClient& client, net::Request request, std::string_view what) {
    auto response = client.send(std::move(request));
    if (!response) return std::unexpected(http_error(response.error()));
    if (!response->success())
        return std::unexpected(LoaderError::other(
            fmt::format("{} {}: {}", what, net::status_text(response->status), core::utf8_lossy(response->body))));
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(LoaderError{LoaderError::Kind::Http, "error decoding response body: not valid JSON"});
    return parsed;
}

std::vector<std::string> default_exclude_paths() {
    return {"node_modules/", "vendor/", "target/", "dist/",     "build/",  ".git/",
            "__pycache__/",  ".venv/",  ".lock",   ".min.js", ".min.css"};
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The code point of a numeric reference body ("#38", "#x26"), or 0 when it is not one that XML
// allows (no digits, too large, a surrogate, NUL).
std::uint32_t numeric_reference(std::string_view body) {
    if (body.size() < 2 || body[0] != '#') return 0;
    const bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return 0;
    std::uint32_t cp = 0;
    for (const char c : digits) {
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = std::uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = std::uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = std::uint32_t(c - 'A' + 10);
        else return 0;
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) return 0;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return cp;
}

}  // namespace

std::string decode_xml_references(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text, i, amp - i);
        const std::size_t semi = text.find(';', amp + 1);
        // References are short; a ';' far away belongs to something else.
        if (semi == std::string_view::npos || semi - amp > 12) {
            out += '&';
            i = amp + 1;
            continue;
        }
        const std::string_view body = text.substr(amp + 1, semi - amp - 1);
        if (body == "amp") out += '&';
        else if (body == "lt") out += '<';
        else if (body == "gt") out += '>';
        else if (body == "quot") out += '"';
        else if (body == "apos") out += '\'';
        else if (const std::uint32_t cp = numeric_reference(body)) append_utf8(out, cp);
        else {
            out += '&';
            i = amp + 1;
            continue;
        }
        i = semi + 1;
    }
    if (i < text.size()) out.append(text, i);
    return out;
}

LoaderResult<void> CursorGuard::use(const std::string& cursor) {
    if (!seen_.insert(cursor).second) return std::unexpected(LoaderError::other(fmt::format("{}: page cursor repeated", what_)));
    return {};
}

}  // namespace corvane::loaders
