#include "eval/trajectory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/keyed_hash.hpp"
#include "core/utf8.hpp"
#include "eval/metrics.hpp"

namespace corvane::eval {
namespace {

using Names = std::span<const std::string_view>;

double contains_all_steps(Names a, Names e) {
    if (e.empty()) return 1.0;
    if (a.empty()) return 0.0;
    core::KeyedSet<std::string_view> names;  // the steps a model chose
    for (const auto& s : a) names.insert(s);
    std::size_t found = 0;
    for (const auto& s : e) found += names.count(s);
    return double(found) / double(e.size());
}

double exact_order(Names a, Names e) {
    if (a.size() != e.size()) return 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != e[i]) return 0.0;
    return 1.0;
}

// Equal names; the same characters in the same place (a name repeated from one string) compare at once.
bool same_name(std::string_view x, std::string_view y) {
    return x.size() == y.size() && (x.data() == y.data() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

// The same string (one name object repeated), without looking at the characters.
bool same_place(std::string_view x, std::string_view y) { return x.data() == y.data() && x.size() == y.size(); }

// The first of `names[0..n)` equal to `name`, or n: by place first, as names mostly repeat one string.
[[gnu::always_inline]] inline std::size_t find_name(const std::string_view* names, std::size_t n,
                                                    std::string_view name) {
    for (std::size_t m = 0; m < n; ++m)
        if (same_place(names[m], name)) return m;
    for (std::size_t m = 0; m < n; ++m)
        if (same_name(names[m], name)) return m;
    return n;
}

// The longest common subsequence for up to 64 expected steps, by Hyyrö's bit-parallel recurrence:
// one word of state per actual step instead of a row of the table.
std::size_t lcs_bits(Names a, Names e) {
    // Only the first `distinct` entries are ever read, so the arrays stay uninitialised.
    union Names64 {
        Names64() {}
        std::string_view at[64];
    } names;
    std::uint64_t bits[64];
    std::size_t distinct = 0;
    for (std::size_t j = 0; j < e.size(); ++j) {
        const std::size_t m = find_name(names.at, distinct, e[j]);
        if (m == distinct) {
            names.at[distinct] = e[j];
            bits[distinct++] = 0;
        }
        bits[m] |= std::uint64_t(1) << j;
    }
    const std::uint64_t all = e.size() == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << e.size()) - 1;
    std::uint64_t state = all;
    for (const auto& step : a) {
        const std::size_t m = find_name(names.at, distinct, step);
        const std::uint64_t match = m < distinct ? bits[m] : 0;
        const std::uint64_t u = state & match;
        state = ((state + u) | (state - u)) & all;
    }
    return std::size_t(std::popcount(~state & all));
}

double subsequence(Names a, Names e) {
    const std::size_t k = e.size();
    if (k == 0) return 1.0;
    if (k <= 64) return double(lcs_bits(a, e)) / double(k);
    // Two rows of the longest-common-subsequence table.
    std::vector<std::size_t> rows(2 * (k + 1), 0);
    std::size_t* prev = rows.data();
    std::size_t* cur = prev + (k + 1);
    for (const auto& step : a) {
        cur[0] = 0;
        for (std::size_t j = 1; j <= k; ++j)
            cur[j] = same_name(step, e[j - 1]) ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return double(prev[k]) / double(k);
}

// The names joined by U+001F, as code points, into `out` (kept by the caller between calls).
void joined(Names steps, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) out.push_back(U'\x1F');
        const std::string_view name = steps[i];
        std::size_t pos = 0;
        while (pos < name.size()) out.push_back(core::utf8_next(name, pos));
    }
}

double levenshtein_steps(Names a, Names e) {
    if (a.empty() && e.empty()) return 1.0;
    thread_local std::vector<char32_t> ja, je;
    joined(a, ja);
    joined(e, je);
    const std::size_t m = std::max(ja.size(), je.size());
    if (m == 0) return 1.0;
    return 1.0 - double(levenshtein_cps(ja, je)) / double(m);
}

}  // namespace

double evaluate_trajectory(const std::vector<TrajectoryStep>& actual, const std::vector<TrajectoryStep>& expected,
                           TrajectoryPolicy policy) {
    std::vector<std::string_view> a, e;
    a.reserve(actual.size());
    e.reserve(expected.size());
    for (const auto& s : actual) a.push_back(s.tool);
    for (const auto& s : expected) e.push_back(s.tool);
    return evaluate_trajectory(std::span<const std::string_view>(a), std::span<const std::string_view>(e), policy);
}

double evaluate_trajectory(Names actual, Names expected, TrajectoryPolicy policy) {
    switch (policy) {
        case TrajectoryPolicy::ContainsAll: return contains_all_steps(actual, expected);
        case TrajectoryPolicy::ExactOrder: return exact_order(actual, expected);
        case TrajectoryPolicy::Subsequence: return subsequence(actual, expected);
        case TrajectoryPolicy::Levenshtein: return levenshtein_steps(actual, expected);
    }
    return 0.0;
}

}  // namespace corvane::eval
