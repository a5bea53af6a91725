// A supervisor model directing named worker agents. The supervisor is itself a ReAct agent whose
// only tools are `handoff` (run one worker on an instruction and return its answer) and `finish`
// (state the final answer; its result goes back to the model like any other, the run does not
// stop there).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/react.hpp"

namespace corvane::agents {

// Worker name -> agent, in insertion order; a later entry of a name replaces the earlier in place.
class WorkerMap {
public:
    void insert(std::string name, ReactAgentPtr agent);
    const ReactAgentPtr* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::vector<std::pair<std::string, ReactAgentPtr>> entries_;
};

struct SupervisorConfig {
    std::optional<std::string> system_prompt;
    std::uint32_t max_hops = 6;
};

struct HandoffArgs {
    std::string worker;
    std::string message;
};
struct HandoffReply {
    std::string worker;
    std::string reply;
};

class SupervisorAgent {
public:
    static graph::GraphResult<std::shared_ptr<SupervisorAgent>> create(core::ChatModelPtr model, WorkerMap workers,
                                                                       SupervisorConfig config);

    graph::GraphResult<core::AgentState> invoke(std::string user, const rt::CancelToken& cancel = {}) const {
        return agent_->invoke(std::move(user), cancel);
    }
    std::vector<std::string> worker_names() const { return workers_.names(); }
    const ReactAgent& agent() const noexcept { return *agent_; }

private:
    std::shared_ptr<ReactAgent> agent_;
    WorkerMap workers_;
};

// The hand-off itself: runs the named worker on the message. Errors: InvalidInput
// "unknown worker `{}`", Other "worker `{}`: {}".
core::Result<HandoffReply> supervisor_route(const WorkerMap& workers, HandoffArgs args, const rt::CancelToken& token);

}  // namespace corvane::agents
