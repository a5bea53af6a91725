#include "net/masking.hpp"

#include <algorithm>

namespace corvane::net {
namespace {

// The length below which a secret is taken for ordinary text outside quotes.
constexpr std::size_t kWhole = 4;

}  // namespace

std::string masked_quotes(std::string_view text, const std::function<bool(std::string_view)>& hide, bool widest) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    std::size_t i = 0;
    while ((i = text.find_first_of("'\"`", i)) != std::string_view::npos) {
        const std::size_t next = text.find(text[i], i + 1);
        if (next == std::string_view::npos) {
            ++i;  // unpaired: another kind of quote may still follow
            continue;
        }
        std::size_t close = std::string_view::npos;
        if (widest) {
            for (std::size_t c = text.rfind(text[i]); c >= next && close == std::string_view::npos; c = text.rfind(text[i], c - 1))
                if (hide(text.substr(i + 1, c - i - 1))) close = c;
        } else if (hide(text.substr(i + 1, next - i - 1))) {
            close = next;
        }
        if (close != std::string_view::npos) {
            out.append(text.substr(from, i + 1 - from));
            out += "***";
            from = close;
            i = close + 1;
        } else {
            i = next + 1;
        }
    }
    out.append(text.substr(from));
    return out;
}

std::string masked_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string quoted = masked_quotes(text, [&](std::string_view part) {
        return !part.empty() && std::find(secrets.begin(), secrets.end(), part) != secrets.end();
    });
    // Each byte under an occurrence of a secret is masked; each run of such bytes becomes "***".
    std::vector<bool> hidden;
    for (const std::string& s : secrets) {
        if (s.size() < kWhole) continue;
        for (std::size_t at = quoted.find(s); at != std::string::npos; at = quoted.find(s, at + 1)) {
            if (hidden.empty()) hidden.assign(quoted.size(), false);
            std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), s.size(), true);
        }
    }
    if (hidden.empty()) return quoted;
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

std::string masked_echo(std::string_view text, const std::vector<std::string>& secrets) {
    constexpr std::string_view kArgs = "with args beginning with:";
    const std::size_t args = text.find(kArgs);
    const std::size_t from = args == std::string_view::npos ? 0 : args + kArgs.size();
    std::string out(text.substr(0, from));
    const std::string_view rest = text.substr(from);
    std::string masked = masked_quotes(rest, [&](std::string_view part) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
            if (s.empty() || part.empty()) return false;
            return part == s || (part.size() >= 2 && s.find(part) != std::string::npos);
        });
    });
    return out + masked;
}

std::vector<std::string> misread_values(const Reading& meant, const Reading& read,
                                        const std::vector<std::string_view>& kept) {
    std::vector<std::string> out;
    for (const auto& [name, value] : read) {
        if (value.empty()) continue;
        const bool same = std::any_of(meant.begin(), meant.end(), [&](const auto& m) {
            return m.first == name && m.second == value;
        });
        if (same) continue;
        const bool inside_kept = std::any_of(meant.begin(), meant.end(), [&](const auto& m) {
            return std::find(kept.begin(), kept.end(), m.first) != kept.end()
                   && m.second.find(value) != std::string::npos;
        });
        if (inside_kept) continue;
        // A value that runs on into the parts meant ("ssw0rdXYZ@127.0.0.1" of "p@ssw0rdXYZ@127.0.0.1")
        // keeps them readable: what is left of it came from the password.
        std::string_view rest = value;
        for (bool trimmed = true; trimmed;) {
            trimmed = false;
            for (const auto& [part, meant_value] : meant) {
                if (meant_value.empty() || std::find(kept.begin(), kept.end(), part) == kept.end()) continue;
                if (rest.size() > meant_value.size() + 1 && rest.ends_with(meant_value)
                    && std::string_view("@:/,").find(rest[rest.size() - meant_value.size() - 1]) != std::string_view::npos) {
                    rest.remove_suffix(meant_value.size() + 1);
                    trimmed = true;
                }
            }
        }
        // Too short a rest would be masked only where quoted whole: then the value is, whole.
        const std::string secret(rest.size() >= kWhole ? rest : std::string_view(value));
        if (std::find(out.begin(), out.end(), secret) == out.end()) out.push_back(secret);
    }
    return out;
}

}  // namespace corvane::net
