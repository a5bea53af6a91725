/*
 * Turns one planner reply into a list of steps and runs them strictly one after another. Each step
 * gets a newly built ReactAgent whose only knowledge of earlier work is the prompt text, into
 * which the outputs so far are copied. The agents share the executor model and the tools but no
 * conversation. The first error from the planner or from a step ends the run, and the outputs
 * gathered until then are not returned.
 */
#include "agents/plan_execute.hpp"

#include <fmt/core.h>

#include "agents/react.hpp"
#include "core/white_space.hpp"
#include "parsers/text_parsers.hpp"

namespace corvane::agents {

// The range in this text matches the default max_steps of 7 but is not tied to it: changing the
// setting moves the cut in invoke, not what the planner is asked for.
const std::string_view kDefaultPlannerPrompt =
    "You are a planning assistant. Given a user task, write a SHORT numbered list (1-7 steps) of concrete sub-tasks "
    "an executor agent should perform IN ORDER to accomplish it. Each step must be:\n"
    "- Self-contained (no references to 'previous step' beyond what's in context)\n"
    "- Concrete and actionable (not 'think about X')\n"
    "- One sentence\n\n"
    "Output ONLY the numbered list \u2014 no preamble, no commentary.";

// planner is copied, not moved, into planner_, because the next initializer reads it again when
// executor is null.
PlanAndExecuteAgent::PlanAndExecuteAgent(core::ChatModelPtr planner, core::ChatModelPtr executor,
                                         std::vector<core::ToolPtr> tools, PlanAndExecuteConfig config)
    : planner_(planner), executor_(executor ? std::move(executor) : planner), tools_(std::move(tools)),
      config_(std::move(config)) {
    planner_options_.temperature = 0.0f;
}

// A reply that yields no steps is not an error: the plan, the steps and final_answer all come back
// empty.
core::Result<PlanExecuteResult> PlanAndExecuteAgent::invoke(const std::string& task, const rt::CancelToken& cancel) const {
    std::vector<core::Message> request{core::Message::system(config_.planner_system),
                                       core::Message::user(fmt::format("Task:\n{}\n\nProvide the numbered plan.", task))};
    auto planned = planner_->invoke(std::move(request), planner_options_, cancel);
    if (!planned) return core::fail(std::move(planned.error()));
    const std::string text = core::message_text(planned->message);
    std::vector<std::string> items = parsers::parse_numbered_list(text);
    // The looser reader takes any non-blank line as a step, prose included, so it runs only when
    // no numbered list was found.
    if (items.empty()) items = parse_plan_lines(text);
    // Extra steps are cut from the end: nine items with max_steps 7 keep the first seven.
    if (items.size() > config_.max_steps) items.resize(std::size_t(config_.max_steps));

    PlanExecuteResult result;
    result.plan = std::move(items);
    std::string prior;
    for (std::size_t i = 0; i < result.plan.size(); ++i) {
        // Refers into result.plan, which must not change while the loop runs.
        const std::string& step = result.plan[i];
        std::string prompt = executor_step_prompt(task, result.plan, i, prior, step);
        ReactAgentConfig rc;
        rc.system_prompt = config_.executor_system;
        rc.max_iterations = config_.max_iterations_per_step;
        rc.max_parallel_tools = 16;
        auto worker = ReactAgent::create(executor_, tools_, std::move(rc));
        if (!worker) return core::fail(core::Error::other("plan_execute: build executor: " + worker.error().to_string()));
        auto state = (*worker)->invoke(std::move(prompt), cancel);
        if (!state) return core::fail(core::Error::other("plan_execute: step: " + state.error().to_string()));
        // Empty when the agent spent its turns asking for tools without giving a plain answer; the
        // plan then goes on to the next step.
        std::string output = last_answer(state->messages);
        // Copied into prior before the next line moves output away. The index is from 0, so the
        // first step is labelled "Step 1".
        prior += fmt::format("\n\nStep {} output:\n{}", i + 1, output);
        result.steps.push_back(PlanStep{step, std::move(output)});
    }
    if (!result.steps.empty()) result.final_answer = result.steps.back().output;
    return result;
}

std::string executor_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                                 std::string_view prior, std::string_view step) {
    std::string lines;
    for (std::size_t j = 0; j < plan.size(); ++j) {
        if (j) lines += "\n";
        lines += fmt::format("{}. {}", j + 1, plan[j]);
    }
    std::string out = fmt::format("Original task:\n{}\n\nFull plan:\n{}\n", task, lines);
    // The first step has no prior outputs, so the section is left out.
    if (!core::trim_white_space(prior).empty()) {
        out += "\nPrior step outputs:";
        // No line break is needed after the heading, as each entry in prior starts with a blank
        // line of its own.
        out += prior;
        out += "\n";
    }
    out += fmt::format("\nNow execute step {} of {}:\n{}\n\nOutput ONLY the result of this step.", index + 1,
                       plan.size(), step);
    return out;
}

std::vector<std::string> parse_plan_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line has no '\n'; emptying text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_white_space(line);
        // Strips markers in any order and number: "2) - Read the file" becomes "Read the file".
        while (!line.empty()) {
            const char c = line.front();
            if (c == '*' || c == '-' || c == ' ' || c == ')' || c == '.' || (c >= '0' && c <= '9')) {
                line.remove_prefix(1);
            } else if (line.starts_with("\u2022")) {
                // The bullet is three bytes in UTF-8, and all of them must go to leave valid text.
                line.remove_prefix(3);
            } else {
                break;
            }
        }
        // Trimmed again because removing a marker can expose white space the loop does not strip,
        // such as the tab in "-\tRead".
        line = core::trim_white_space(line);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

}  // namespace corvane::agents
