#include "eval/trajectory.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "eval/metrics.hpp"

namespace corvane::eval {
namespace {

double contains_all_steps(const std::vector<TrajectoryStep>& a, const std::vector<TrajectoryStep>& e) {
    if (e.empty()) return 1.0;
    if (a.empty()) return 0.0;
    std::unordered_set<std::string_view> names;
    for (const auto& s : a) names.insert(s.tool);
    std::size_t found = 0;
    for (const auto& s : e) found += names.count(s.tool);
    return double(found) / double(e.size());
}

double exact_order(const std::vector<TrajectoryStep>& a, const std::vector<TrajectoryStep>& e) {
    if (a.size() != e.size()) return 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tool != e[i].tool) return 0.0;
    return 1.0;
}

double subsequence(const std::vector<TrajectoryStep>& a, const std::vector<TrajectoryStep>& e) {
    const std::size_t k = e.size();
    if (k == 0) return 1.0;
    std::vector<std::size_t> prev(k + 1, 0), cur(k + 1, 0);
    for (const auto& step : a) {
        cur[0] = 0;
        for (std::size_t j = 1; j <= k; ++j)
            cur[j] = step.tool == e[j - 1].tool ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return double(prev[k]) / double(k);
}

// The names joined by U+001F, as code points.
std::vector<char32_t> joined(const std::vector<TrajectoryStep>& steps) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) out.push_back(U'\x1F');
        auto cps = code_points(steps[i].tool);
        out.insert(out.end(), cps.begin(), cps.end());
    }
    return out;
}

double levenshtein_steps(const std::vector<TrajectoryStep>& a, const std::vector<TrajectoryStep>& e) {
    if (a.empty() && e.empty()) return 1.0;
    const auto ja = joined(a);
    const auto je = joined(e);
    const std::size_t m = std::max(ja.size(), je.size());
    if (m == 0) return 1.0;
    return 1.0 - double(levenshtein_cps(ja, je)) / double(m);
}

}  // namespace

double evaluate_trajectory(const std::vector<TrajectoryStep>& actual, const std::vector<TrajectoryStep>& expected,
                           TrajectoryPolicy policy) {
    switch (policy) {
        case TrajectoryPolicy::ContainsAll: return contains_all_steps(actual, expected);
        case TrajectoryPolicy::ExactOrder: return exact_order(actual, expected);
        case TrajectoryPolicy::Subsequence: return subsequence(actual, expected);
        case TrajectoryPolicy::Levenshtein: return levenshtein_steps(actual, expected);
    }
    return 0.0;
}

}  // namespace corvane::eval
