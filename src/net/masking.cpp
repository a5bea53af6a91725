#include "net/masking.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane::net {
namespace {

// The run length below which a piece of a secret is taken for ordinary text.
constexpr std::size_t kPiece = 4;

std::uint32_t window_at(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, kPiece);
    return w;
}

}  // namespace

std::string masked_quotes(std::string_view text, const std::function<bool(std::string_view)>& hide) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    std::size_t i = 0;
    while ((i = text.find_first_of("'\"`", i)) != std::string_view::npos) {
        const std::size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) {
            ++i;  // unpaired: another kind of quote may still follow
            continue;
        }
        if (hide(text.substr(i + 1, close - i - 1))) {
            out.append(text.substr(from, i + 1 - from));
            out += "***";
            from = close;
        }
        i = close + 1;
    }
    out.append(text.substr(from));
    return out;
}

std::string masked_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string quoted = masked_quotes(text, [&](std::string_view part) {
        if (part.empty()) return false;
        return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
            if (s.empty()) return false;
            if (part == s) return true;
            if (part.size() >= 2 && s.find(part) != std::string::npos) return true;
            return s.size() >= 2 && part.find(s) != std::string_view::npos;
        });
    });
    std::vector<std::uint32_t> windows;
    for (const std::string& s : secrets)
        for (std::size_t i = 0; i + kPiece <= s.size(); ++i) windows.push_back(window_at(s.data() + i));
    if (windows.empty() || quoted.size() < kPiece) return quoted;
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    // Each byte under a window found in a secret is masked; each run of such bytes becomes "***".
    std::vector<bool> hidden(quoted.size(), false);
    for (std::size_t i = 0; i + kPiece <= quoted.size(); ++i)
        if (std::binary_search(windows.begin(), windows.end(), window_at(quoted.data() + i)))
            std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(i), kPiece, true);
    // Whole characters: a run that ends or starts inside one takes it in.
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(quoted[i]) & 0xC0) == 0x80; };
    for (std::size_t i = 1; i < quoted.size(); ++i)
        if (hidden[i - 1] && continuation(i)) hidden[i] = true;
    for (std::size_t i = quoted.size() - 1; i > 0; --i)
        if (hidden[i] && continuation(i)) hidden[i - 1] = true;
    std::string out;
    out.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (!hidden[i]) {
            out += quoted[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
    return out;
}

}  // namespace corvane::net
