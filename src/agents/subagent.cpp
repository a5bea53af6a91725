/*
 * Wraps an inner agent as a tool: the call checks that it was given a usable task text, runs the
 * agent on it and boils the final state down to a small JSON object. Failures of the input and of
 * the inner run both come back as tool errors.
 */
#include "agents/subagent.hpp"

#include <nlohmann/json.hpp>

#include "core/white_space.hpp"

namespace corvane::agents {

using json = nlohmann::json;

core::ToolSchema SubagentTool::schema() const {
    // Parsed once, on the first call, and shared by all instances; each schema gets a copy.
    static const json parameters = json::parse(R"({"type":"object","properties":{"task":{"type":"string",
        "description":"Self-contained task description for the subagent. State all required context \u2014 the subagent has none of the parent's prior messages."}},"required":["task"]})");
    return core::ToolSchema{
        name_,
        description_ +
            "\n\nDelegate a self-contained task to a subagent that will run its own tool-calling loop and return a "
            "single answer string. The parent does NOT see the subagent's intermediate steps. Use this to keep the "
            "parent's context small or to scope sub-tasks to a constrained tool set.",
        parameters};
}

core::Result<json> SubagentTool::call(json arguments, const rt::CancelToken& token) {
    // Points into `arguments`, which the call owns, so it stays valid through the run.
    const json* task = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find("task");
        if (it != arguments.end() && it->is_string()) task = &*it;
    }
    if (!task) return core::fail(core::Error::invalid_input("subagent: missing `task`"));
    const std::string& text = task->get_ref<const std::string&>();
    // Trimming serves the check alone: the agent receives the text with its white space intact.
    if (core::trim_white_space(text).empty())
        return core::fail(core::Error::invalid_input("subagent: `task` is empty"));
    auto state = agent_->invoke(text, token);
    if (!state)
        return core::fail(core::Error::invalid_input("subagent: inner invocation failed: " + state.error().to_string()));
    return json{{"answer", last_answer(state->messages)},
                {"iterations", state->iterations},
                {"message_count", state->messages.size()}};
}

}  // namespace corvane::agents
