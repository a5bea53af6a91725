// Plan and execute: a planner model writes a short numbered plan once; then each step runs, in
// order, on a fresh ReAct agent over the executor model, seeing the task, the whole plan and the
// outputs of the steps before it. The last step's output is the final answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::agents {

extern const std::string_view kDefaultPlannerPrompt;

struct PlanAndExecuteConfig {
    std::string planner_system{kDefaultPlannerPrompt};
    std::optional<std::string> executor_system;
    std::uint64_t max_steps = 7;
    std::uint32_t max_iterations_per_step = 5;
};

struct PlanStep {
    std::string step;
    std::string output;
};

struct PlanExecuteResult {
    std::vector<std::string> plan;
    std::vector<PlanStep> steps;
    std::string final_answer;
};

class PlanAndExecuteAgent {
public:
    // `executor` null: the planner also executes.
    PlanAndExecuteAgent(core::ChatModelPtr planner, core::ChatModelPtr executor, std::vector<core::ToolPtr> tools,
                        PlanAndExecuteConfig config);

    // Errors: the planner call's own; Other "plan_execute: build executor: {}" and
    // "plan_execute: step: {}" around the step agent's graph error.
    core::Result<PlanExecuteResult> invoke(const std::string& task, const rt::CancelToken& cancel = {}) const;

private:
    core::ChatModelPtr planner_;
    core::ChatModelPtr executor_;
    std::vector<core::ToolPtr> tools_;
    PlanAndExecuteConfig config_;
    core::ChatOptions planner_options_;  // temperature 0.0
};

// The user text of step `index` (from 0) of `plan`.
std::string executor_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                                 std::string_view prior, std::string_view step);

// The fallback plan reader: every non-blank line, its leading bullets, digits, spaces, ')' and '.'
// removed.
std::vector<std::string> parse_plan_lines(std::string_view text);

}  // namespace corvane::agents
