// The ReAct agent: a chat model and a set of tools run as a two-node state graph ("model" calls the
// model, "tools" runs the calls of its latest reply) until the model answers without tool calls or
// its turn budget is spent. One agent serves any number of concurrent runs; it never changes after
// construction. Its event streams (react_stream.hpp) run the same turns in a loop of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/tool_map.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "graph/graph.hpp"

namespace corvane::agents {

struct ReactAgentConfig {
    core::ChatOptions options;                 // its tool list is replaced by the agent's schemas
    std::optional<std::string> system_prompt;  // put in front of every request lacking a System message
    std::size_t max_parallel_tools = 16;       // 0 runs as 1
    std::uint32_t max_iterations = 10;         // model calls per run
};

// The parts a run needs, shared by the graph's nodes and the streams.
struct ReactParts {
    core::ChatOptions options;  // with the schema of every tool, in the given order, duplicates kept
    std::optional<std::string> system_prompt;
    core::ChatModelPtr model;
    ToolMap tools;
    std::size_t max_parallel_tools = 16;
    std::uint32_t max_iterations = 10;
};

class ReactAgent {
public:
    static graph::GraphResult<std::shared_ptr<ReactAgent>> create(core::ChatModelPtr model,
                                                                  std::vector<core::ToolPtr> tools,
                                                                  ReactAgentConfig config);

    // One run from a single User message holding `user`. The run's checkpoints are dropped when it
    // ends: nothing reads them, and kept they would grow without bound in a long-lived agent.
    graph::GraphResult<core::AgentState> invoke(std::string user, const rt::CancelToken& cancel = {}) const;

    const ReactParts& parts() const noexcept { return *parts_; }
    const graph::CompiledGraph<core::AgentState>& compiled() const noexcept { return graph_; }

private:
    std::shared_ptr<const ReactParts> parts_;
    graph::CompiledGraph<core::AgentState> graph_;
};

using ReactAgentPtr = std::shared_ptr<const ReactAgent>;

// The request of one model turn: the conversation with the system prompt in front, unless it
// already starts with a System message.
std::vector<core::Message> react_request(const std::vector<core::Message>& conversation,
                                         const std::optional<std::string>& system_prompt);

// What the model sees of a tool call's outcome: a JSON string as its text, any other value as
// compact JSON (keys sorted), an error as "error: {}".
std::string tool_result_text(const core::Result<nlohmann::json>& outcome);

// The Tool-role message answering call `id`.
core::Message tool_result_message(const std::string& id, std::string text);

// The update rule: the update's "messages" appended, its "iterations" replacing the count. Equal
// to writing the state as {"messages", "iterations"}, merging the update into it and reading it
// back, without writing the conversation (that round trip is taken only for unusual updates).
graph::GraphResult<core::AgentState> apply_update(core::AgentState state, nlohmann::json update);

// The text of the last Assistant message without tool calls, searching from the end; "" if none.
std::string last_answer(const std::vector<core::Message>& messages);

}  // namespace corvane::agents
