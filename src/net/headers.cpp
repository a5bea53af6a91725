#include "net/headers.hpp"

#include <array>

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

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!kToken[c]) return false;
    return true;
}

bool valid_header_value(std::string_view value) noexcept {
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
