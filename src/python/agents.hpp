// corvane.agents: what other binding files share of the agent classes.
#pragma once

#include <memory>
#include <vector>

#include "agents/react.hpp"
#include "python/frame.hpp"

namespace corvane::py {

struct ReactAgentValue {
    static constexpr bool holds_python = true;  // its model and tools
    std::shared_ptr<const agents::ReactAgent> agent;
};

ClassSpec& react_agent_spec();

// A new ReactAgent object around `agent`.
PyObject* new_react_agent(std::shared_ptr<const agents::ReactAgent> agent);

// {"role", "content", "tool_calls"?, "tool_call_id"?} with the arguments as compact JSON text.
PyObject* agent_message_to_py(const core::Message& message);
// A new list of agent_message_to_py dicts.
PyObject* agent_messages_to_py(const std::vector<core::Message>& messages);
// {"iterations", "messages"}.
PyObject* agent_result_to_py(const core::AgentState& state);

// The arguments every agent constructor checks alike.
PyObject* list_only_arg(const Args& a, int i);
std::uint32_t u32_arg(const Args& a, int i, std::uint32_t default_value);
bool bool_arg(const Args& a, int i, bool default_value);

}  // namespace corvane::py
