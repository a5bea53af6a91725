// A ReAct run as a pull stream of events: the turns of the agent's graph run in a loop of their
// own, one item per request, so that a caller can show the run while it happens. There is no
// recursion limit; the end is its own event (Final or MaxIterationsReached) or an error item.
//
// The stream owns copies of the agent's parts, not the agent. Nothing runs before the first
// `next`; destroying the stream stops the run where it is (the model call in flight is abandoned,
// unfinished tool tasks are cancelled, nothing further starts). Drive it from a runtime thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/react.hpp"
#include "graph/error.hpp"
#include "rt/cancel.hpp"

namespace corvane::agents {

struct IterationStart {
    std::uint32_t iteration = 0;  // from 1
};
struct TokenDelta {
    std::string text;  // never empty
};
struct LlmMessage {
    core::Message message;
};
struct ToolCallStart {
    std::string call_id;
    std::string name;
    nlohmann::json arguments;
};
struct ToolCallResult {
    std::string call_id;
    std::string name;
    std::string result;  // the text of the call's Tool-role message
    bool is_error = false;
    std::uint64_t duration_ms = 0;
};
struct Final {
    std::uint32_t iterations = 0;
    std::vector<core::Message> messages;
};
struct MaxIterationsReached {
    std::uint32_t iterations = 0;
    std::vector<core::Message> messages;
};

using AgentEvent =
    std::variant<IterationStart, TokenDelta, LlmMessage, ToolCallStart, ToolCallResult, Final, MaxIterationsReached>;

// Errors are GraphError::other with texts "model error: {}", "model stream: {}", "stream chunk: {}",
// "model stream ended without Done event" and "tool join: {}"; an error item is the last item.
using AgentStreamItem = graph::GraphResult<AgentEvent>;

class AgentEventSource {
public:
    virtual ~AgentEventSource() = default;
    // The next item, waiting for it; nullopt once the stream has ended (and on every later call).
    // `token` ending abandons the work in flight; the stream should then be dropped.
    virtual std::optional<AgentStreamItem> next(const rt::CancelToken& token) = 0;
};

// `tokens`: the model is called through its stream and each turn's text arrives as TokenDelta
// events before that turn's LlmMessage.
std::unique_ptr<AgentEventSource> react_stream(const ReactAgent& agent, std::vector<core::Message> messages,
                                               bool tokens);

}  // namespace corvane::agents
