// The agent state on the graph engine: checkpoint bytes as positional MessagePack, and the JSON
// form ({"messages", "iterations"}) the default reducer merges into.
#pragma once

#include <string>

#include "core/records.hpp"
#include "graph/scheduler.hpp"

namespace corvane::graph {

template <>
struct StateTraits<core::AgentState> {
    static GraphResult<std::string> encode(const core::AgentState& state);
    static GraphResult<json> to_json(core::AgentState&& state);
    static GraphResult<core::AgentState> from_json(json&& value);
};

// [messages, iterations], every record an array in field order, absent optional fields left out.
GraphResult<std::string> encode_agent_state(const core::AgentState& state);

}  // namespace corvane::graph
