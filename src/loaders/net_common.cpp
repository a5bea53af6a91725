#include "loaders/net_common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "net/status.hpp"
#include "net/url.hpp"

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

std::string path_segment(std::string_view value) {
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    return percent_encode(value);
}

namespace {
template <class Encode>
std::string encode_each_segment(std::string_view path, Encode encode) {
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out += encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}
}  // namespace

std::string percent_encode_path(std::string_view path) { return encode_each_segment(path, path_segment); }

std::string percent_encode_segments(std::string_view path) { return encode_each_segment(path, percent_encode); }

std::string address_without_password(std::string_view url) {
    // The address as it was fetched: a '@' and a ':' curl reads as the path's, query's, fragment's or
    // the port's stay theirs, whatever an error text masks in doubt.
    const auto info = net::url_user_info_as_fetched(url);
    if (!info) return std::string(url);
    const std::size_t colon = info->find(':');
    if (colon == std::string_view::npos || colon + 1 == info->size()) return std::string(url);  // no password
    const auto start = static_cast<std::size_t>(info->data() - url.data());
    std::string out(url.substr(0, start));
    out += url.substr(start + info->size() + 1);
    return out;
}

std::string_view trim_trailing_slashes(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return base;
}

LoaderError status_error(std::string_view what, std::uint16_t status, std::string_view body) {
    return LoaderError::other(fmt::format("{} {}: {}", what, net::status_text(status), core::utf8_lossy(body)));
}

LoaderResult<net::Response> send_request(const net::HttpClient& client, net::Request request) {
    auto response = client.send(std::move(request));
    if (!response) return std::unexpected(http_error(response.error()));
    return std::move(*response);
}

bool json_nesting_within(std::string_view body, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

LoaderResult<core::ParsedJson> parse_json_body(std::string_view body, bool want_array) {
    if (!json_nesting_within(body, kMaxJsonDepth))
        return std::unexpected(LoaderError{LoaderError::Kind::Http,
                                           fmt::format("error decoding response body: nesting deeper than {} levels", kMaxJsonDepth)});
    auto v = core::ParsedJson::parse(body);
    if (!v) return std::unexpected(LoaderError{LoaderError::Kind::Http, "error decoding response body: not valid JSON"});
    if (want_array && !v->is_array())
        return std::unexpected(LoaderError{LoaderError::Kind::Http, "error decoding response body: expected a JSON array"});
    return std::move(*v);
}

LoaderResult<core::ParsedJson> get_json(const net::HttpClient& client, net::Request request, std::string_view what,
                                        bool want_array) {
    auto response = send_request(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->success()) return std::unexpected(status_error(what, response->status, response->body));
    return parse_json_body(response->body, want_array);
}

LoaderError send_error(std::string_view what, const net::HttpError& e) {
    const char* stage = e.status == 0 ? "send" : "read";
    return LoaderError::other(fmt::format("{} {}: {}", what, stage, e.text));
}

LoaderResult<net::Response> send_checked(const net::HttpClient& client, net::Request request, std::string_view what) {
    auto response = client.send(std::move(request));
    if (!response) return std::unexpected(send_error(what, response.error()));
    if (!response->success())
        return std::unexpected(LoaderError::other(fmt::format("{} {}: {}", what, response->status, core::utf8_lossy(response->body))));
    return std::move(*response);
}

LoaderResult<core::ParsedJson> send_for_json(const net::HttpClient& client, net::Request request, std::string_view what) {
    auto response = send_checked(client, std::move(request), what);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!json_nesting_within(response->body, kMaxJsonDepth))
        return std::unexpected(LoaderError::other(fmt::format("{} parse: nesting deeper than {} levels", what, kMaxJsonDepth)));
    auto v = core::ParsedJson::parse(response->body);
    if (!v) return std::unexpected(LoaderError::other(fmt::format("{} parse: {}", what, v.error())));
    return std::move(*v);
}

LoaderResult<net::HttpClient> make_named_client(std::chrono::seconds timeout, std::string_view what) {
    auto client = net::HttpClient::create(client_options(timeout));
    if (!client) return std::unexpected(LoaderError::other(fmt::format("{} build: {}", what, client.error().text)));
    return std::move(*client);
}

const std::string* string_member(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const nlohmann::json& o, const char* key) {
    const std::string* t = string_member(o, key);
    return t ? *t : std::string();
}

std::string nested_text(const nlohmann::json& o, const char* key, const char* member) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it == o.end() ? std::string() : text_or_empty(*it, member);
}

std::string issue_content(std::string_view key, std::string_view title, std::string_view description) {
    return description.empty() ? fmt::format("# {} {}\n", key, title) : fmt::format("# {} {}\n\n{}\n", key, title, description);
}

std::optional<std::int64_t> int_member(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

std::vector<std::string> default_exclude_paths() {
    return {"node_modules/", "vendor/", "target/", "dist/",     "build/",  ".git/",
            "__pycache__/",  ".venv/",  ".lock",   ".min.js", ".min.css"};
}

bool excluded_path(std::string_view path, const std::vector<std::string>& exclude) {
    for (const std::string& x : exclude)
        if (!x.empty() && path.find(x) != std::string_view::npos) return true;
    return false;
}

bool has_extension(std::string_view path, const std::vector<std::string>& extensions) {
    if (extensions.empty()) return true;
    std::string lower(path);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const std::string& x : extensions)
        if (lower.ends_with(x)) return true;
    return false;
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

PagingGuard::PagingGuard(std::string service, std::optional<std::size_t> limit, std::size_t page_size)
    : service_(std::move(service)), max_pages_(SIZE_MAX) {
    if (limit && page_size > 0) {
        const std::size_t needed = *limit / page_size + 1;
        if (needed <= (SIZE_MAX - kMaxBarrenPages) / kPageSlackFactor) max_pages_ = needed * kPageSlackFactor + kMaxBarrenPages;
    }
}

LoaderResult<void> PagingGuard::next_page(std::size_t made) {
    ++pages_;
    barren_ = made > made_ ? 0 : barren_ + 1;
    made_ = std::max(made_, made);
    if (barren_ >= kMaxBarrenPages)
        return std::unexpected(LoaderError::other(
            fmt::format("{}: paging did not end: {} pages in a row added no document", service_, barren_)));
    if (pages_ >= max_pages_)
        return std::unexpected(LoaderError::other(
            fmt::format("{}: paging did not end: {} pages for {} documents", service_, pages_, made_)));
    return {};
}

LoaderResult<void> PagingGuard::use_cursor(const std::string& cursor) {
    if (cursor.size() > kMaxCursorBytes)
        return std::unexpected(LoaderError::other(fmt::format("{}: page cursor longer than {} bytes", service_, kMaxCursorBytes)));
    if (std::find(recent_.begin(), recent_.end(), cursor) != recent_.end())
        return std::unexpected(LoaderError::other(fmt::format("{}: page cursor repeated", service_)));
    recent_.push_back(cursor);
    if (recent_.size() > kRememberedCursors) recent_.pop_front();
    return {};
}

}  // namespace corvane::loaders
