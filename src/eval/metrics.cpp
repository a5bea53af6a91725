#include "eval/metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "template/pystr.hpp"
#include "text/pii.hpp"

namespace corvane::eval {
namespace {

// Myers' bit-vector edit distance (Hyyrö's global form), over as many 64-bit words as `a` needs:
// O(|b| * ceil(|a| / 64)) word operations instead of |a| * |b| cells.
std::uint64_t bit_parallel(std::span<const char32_t> a, std::span<const char32_t> b) {
    const std::size_t m = a.size();
    const std::size_t words = (m + 63) / 64;
    // Row per distinct character of `a`; row 0 stays zero for characters that `a` lacks.
    std::array<std::uint32_t, 128> ascii{};
    std::unordered_map<char32_t, std::uint32_t> other;
    std::vector<std::uint64_t> peq(words);
    auto row_of = [&](char32_t c) -> std::uint32_t {
        if (c < 128) return ascii[c];
        auto it = other.find(c);
        return it == other.end() ? 0 : it->second;
    };
    for (std::size_t i = 0; i < m; ++i) {
        const char32_t c = a[i];
        std::uint32_t r = row_of(c);
        if (r == 0) {
            r = std::uint32_t(peq.size() / words);
            peq.resize(peq.size() + words);
            if (c < 128) ascii[c] = r;
            else other.emplace(c, r);
        }
        peq[r * words + i / 64] |= std::uint64_t(1) << (i % 64);
    }
    std::vector<std::uint64_t> vp(words, ~std::uint64_t(0)), vn(words, 0);
    const std::uint64_t last = std::uint64_t(1) << ((m - 1) % 64);
    std::uint64_t dist = m;
    for (char32_t c : b) {
        const std::uint64_t* eq = &peq[std::size_t(row_of(c)) * words];
        std::uint64_t add_carry = 0, hp_carry = 1, hn_carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t e = eq[w], v = vp[w], n = vn[w];
            const std::uint64_t x = e | n;
            const std::uint64_t t = e & v;
            std::uint64_t sum;
            const bool c1 = __builtin_add_overflow(t, v, &sum);
            const bool c2 = __builtin_add_overflow(sum, add_carry, &sum);
            add_carry = (c1 || c2) ? 1 : 0;
            const std::uint64_t d0 = (sum ^ v) | x;
            std::uint64_t hp = n | ~(d0 | v);
            std::uint64_t hn = v & d0;
            if (w + 1 == words) {
                if (hp & last) ++dist;
                if (hn & last) --dist;
            }
            const std::uint64_t hps = (hp << 1) | hp_carry;
            const std::uint64_t hns = (hn << 1) | hn_carry;
            hp_carry = hp >> 63;
            hn_carry = hn >> 63;
            vp[w] = hns | ~(d0 | hps);
            vn[w] = hps & d0;
        }
    }
    return dist;
}

std::string_view trimmed(std::string_view s) { return core::trim_white_space(s); }

bool ascii_fold_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

// Pieces between runs of White_Space, lower-cased with the full mapping.
std::unordered_set<std::string> word_set(std::string_view s) {
    std::unordered_set<std::string> out;
    std::size_t pos = 0, start = 0;
    bool in_word = false, ascii = true;
    auto take = [&](std::size_t end) {
        std::string_view w = s.substr(start, end - start);
        if (ascii) {
            std::string low(w);
            for (char& ch : low)
                if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
            out.insert(std::move(low));
        } else {
            out.insert(tmpl::py_lower(w));
        }
    };
    while (pos < s.size()) {
        const std::size_t at = pos;
        const auto byte = static_cast<unsigned char>(s[pos]);
        const char32_t c = core::utf8_next(s, pos);
        if (core::is_white_space(c)) {
            if (in_word) take(at);
            in_word = false;
        } else {
            if (!in_word) {
                start = at;
                ascii = true;
            }
            in_word = true;
            if (byte >= 0x80) ascii = false;
        }
    }
    if (in_word) take(s.size());
    return out;
}

}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(core::utf8_next(s, pos));
    return out;
}

std::uint64_t levenshtein_cps(std::span<const char32_t> a, std::span<const char32_t> b) {
    // A shared prefix or suffix never changes the distance.
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    a = a.subspan(p);
    b = b.subspan(p);
    std::size_t s = 0;
    while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    a = a.first(a.size() - s);
    b = b.first(b.size() - s);
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    if (a.size() > b.size()) std::swap(a, b);
    return bit_parallel(a, b);
}

std::uint64_t levenshtein(std::string_view a, std::string_view b) {
    const auto ca = code_points(a);
    const auto cb = code_points(b);
    return levenshtein_cps(ca, cb);
}

float levenshtein_ratio(std::string_view a, std::string_view b) {
    const auto ca = code_points(a);
    const auto cb = code_points(b);
    if (ca.empty() && cb.empty()) return 1.0f;
    const float longer = float(std::max(ca.size(), cb.size()));
    const float d = float(levenshtein_cps(ca, cb));
    return (longer - d) / longer;
}

float jaccard_similarity(std::string_view a, std::string_view b) {
    const auto sa = word_set(a);
    const auto sb = word_set(b);
    if (sa.empty() && sb.empty()) return 1.0f;
    const auto& small = sa.size() <= sb.size() ? sa : sb;
    const auto& large = sa.size() <= sb.size() ? sb : sa;
    std::size_t both = 0;
    for (const auto& w : small) both += large.count(w);
    const std::size_t either = sa.size() + sb.size() - both;
    return float(both) / float(either);
}

bool exact_match(std::string_view actual, std::string_view expected) {
    return ascii_fold_equal(trimmed(actual), trimmed(expected));
}

bool contains_all(std::string_view text, const std::vector<std::string>& needles) {
    return std::all_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

core::Result<bool> regex_match(std::string_view text, std::string_view pattern) {
    auto re = text::compile_pii_pattern(pattern);
    if (!re) return core::fail(core::Error::parse(fmt::format("invalid regex `{}`: {}", pattern, re.error())));
    return (*re)->search(text);
}

bool json_validity(std::string_view text) { return core::json_parse(text).has_value(); }

core::Result<float> embedding_cosine(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size())
        return core::fail(
            core::Error::invalid_input(fmt::format("embedding_cosine: length mismatch {} vs {}", a.size(), b.size())));
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace corvane::eval
