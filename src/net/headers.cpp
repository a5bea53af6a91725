/*
 * Checks and looks up HTTP header fields, keeping no state between calls. Names are tested against
 * a token table built at compile time, and name comparisons go through iequals(), which folds
 * ASCII letters only. The Content-Length check walks all fields of a head, splits their comma
 * lists and stops at the first number that is unusable or disagrees with an earlier one.
 */
#include "net/headers.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

namespace corvane::net {

namespace {

constexpr std::array<bool, 256> token_table() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kToken = token_table();

// Folds A-Z by hand, so the result does not depend on the process locale as std::tolower would.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    // unsigned char keeps bytes from 0x80 up a valid index; as a signed char they would be
    // negative.
    for (unsigned char c : name)
        if (!kToken[c]) return false;
    return true;
}

bool valid_header_value(std::string_view value) noexcept {
    // Read as unsigned, so that bytes 0x80-0xFF do not compare below 0x20. An empty value passes.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_credential_header(std::string_view name) noexcept {
    for (std::string_view n : {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key",
                               "x-goog-api-key"})
        if (iequals(name, n)) return true;
    return false;
}

bool is_framing_header(std::string_view name) noexcept {
    for (std::string_view n : {"content-length", "transfer-encoding", "connection", "upgrade", "te", "trailer", "expect"})
        if (iequals(name, n)) return true;
    return false;
}

namespace {

// A value as an error may quote it: at most 40 bytes, anything but visible ASCII as '?'.
std::string quoted(std::string_view value) {
    std::string out;
    for (unsigned char c : value.substr(0, 40)) out.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    if (value.size() > 40) out += "...";
    return out;
}

std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d cannot wrap. With v = 922337203685477580, the
        // digit 7 gives exactly kMax and passes, while 8 lowers the bound to 922337203685477579
        // and is refused.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<std::string> content_length_fault(const HeaderList& headers) {
    // Kept across fields, so two separate Content-Length lines must agree just like two items of
    // one list.
    std::optional<std::uint64_t> length;
    for (const Header& h : headers) {
        if (!iequals(h.name, "content-length")) continue;
        std::string_view rest = h.value;
        // The body runs at least once, so an empty field value is still parsed and reported as
        // invalid. "5, 6" gives 5, then " 6" trimmed to 6, a conflict.
        do {
            std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            auto v = decimal(item);
            if (!v) return fmt::format("invalid Content-Length `{}` in the response", quoted(item));
            if (length && *length != *v)
                return fmt::format("conflicting Content-Length values `{}` and `{}` in the response", *length, *v);
            length = v;
        } while (!rest.empty());
    }
    return std::nullopt;
}

// The pointer refers into `headers` and is valid only until that list is changed or destroyed.
const std::string* find_header(const HeaderList& headers, std::string_view name) noexcept {
    for (const Header& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Header bearer_auth(std::string_view token) {
    std::string value = "Bearer ";
    value += token;
    return Header{"Authorization", std::move(value), true};
}

}  // namespace corvane::net
