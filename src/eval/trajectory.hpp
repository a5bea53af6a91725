// Agent trajectory evaluation: the tool calls an agent made against the ones a test expects, by
// tool name only, under one of four policies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::eval {

struct TrajectoryStep {
    std::string tool;
    nlohmann::json input;  // carried, never compared
};

enum class TrajectoryPolicy : std::uint8_t { ContainsAll, ExactOrder, Subsequence, Levenshtein };

// In [0.0, 1.0]; tool names compare byte for byte.
double evaluate_trajectory(const std::vector<TrajectoryStep>& actual, const std::vector<TrajectoryStep>& expected,
                           TrajectoryPolicy policy);
// The same over the tool names alone.
double evaluate_trajectory(std::span<const std::string_view> actual, std::span<const std::string_view> expected,
                           TrajectoryPolicy policy);

}  // namespace corvane::eval
