/*
 * Supplies the conversions the graph engine asks of a state type for the agent state, leaving the
 * format work to core helpers and turning their errors into msgpack-encode or serialization graph
 * errors.
 */
#include "graph/agent_state.hpp"

#include "core/message_json.hpp"
#include "core/msgpack.hpp"
#include "graph/scheduler_impl.hpp"

namespace corvane::graph {

GraphResult<std::string> encode_agent_state(const core::AgentState& state) {
    auto bytes = core::agent_state_to_msgpack(state);
    if (!bytes) return fail(GraphError::msgpack_encode(bytes.error().to_string()));
    return std::move(*bytes);
}

GraphResult<std::string> StateTraits<core::AgentState>::encode(const core::AgentState& state) {
    return encode_agent_state(state);
}

GraphResult<json> StateTraits<core::AgentState>::to_json(core::AgentState&& state) {
    json out = json::object();
    core::json_map_insert_messages(out, state.messages);
    out["iterations"] = state.iterations;
    return out;
}

GraphResult<core::AgentState> StateTraits<core::AgentState>::from_json(json&& value) {
    auto state = core::agent_state_from_json_value(value);
    // Only the text of the core error survives here: the caller sees kind Serialization, and
    // core_error() is nullptr.
    if (!state) return fail(GraphError::serialization(state.error().to_string()));
    return std::move(*state);
}

CORVANE_GRAPH_INSTANTIATE(core::AgentState)

}  // namespace corvane::graph
