// A ReAct agent as a tool: each call runs the inner agent once, from nothing but the task text,
// and answers {"answer", "iterations", "message_count"}; the parent never sees the inner steps.
#pragma once

#include <string>

#include "agents/react.hpp"
#include "core/interfaces.hpp"

namespace corvane::agents {

class SubagentTool final : public core::Tool {
public:
    SubagentTool(std::string name, std::string description, ReactAgentPtr agent)
        : name_(std::move(name)), description_(std::move(description)), agent_(std::move(agent)) {}

    std::string name() const override { return name_; }
    core::ToolSchema schema() const override;
    // InvalidInput errors: "subagent: missing `task`", "subagent: `task` is empty",
    // "subagent: inner invocation failed: {}".
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const ReactAgentPtr& agent() const noexcept { return agent_; }

private:
    std::string name_;
    std::string description_;
    ReactAgentPtr agent_;
};

}  // namespace corvane::agents
