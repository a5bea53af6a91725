/*
 * Runs a chat model and its tools as a loop over a graph of two nodes. Each node receives the
 * state by value and returns a JSON update plus the name of the node to run next; apply_update
 * then merges that update into the state. The model node adds a reply and counts the turn, and the
 * tools node adds one answer per call and goes back to the model. Both nodes read one ReactParts,
 * filled in by ReactAgent::create and constant from then on, while everything that changes lives
 * in the state of the run.
 */
#include "agents/react.hpp"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/message_json.hpp"
#include "core/trace.hpp"
#include "graph/agent_state.hpp"
#include "graph/scheduler.hpp"
#include "rt/detail/wait.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace corvane::agents {

using json = nlohmann::json;
using core::AgentState;
using core::Message;
using graph::GraphError;
using graph::GraphResult;
using graph::NodeOutput;

namespace {

constexpr std::string_view kTarget = "corvane_agents::react";

// Names the next node outright. The graph's only fixed edge leads from the start to "model", so
// every node return goes through here to say where the run continues.
NodeOutput goto_only(json update, std::string_view target) {
    NodeOutput out;
    out.update = std::move(update);
    out.goto_ = std::vector<std::string>{std::string(target)};
    return out;
}

class ModelNode final : public graph::Node<AgentState> {
public:
    explicit ModelNode(std::shared_ptr<const ReactParts> parts) : parts_(std::move(parts)) {}

    GraphResult<NodeOutput> run(AgentState state, const rt::CancelToken& cancel) const override {
        const ReactParts& p = *parts_;
        // Tested before the call, so a limit of 10 allows ten model calls and the eleventh visit
        // ends the run; 0 makes no call at all. Reaching the limit is a normal end, not an error,
        // and the messages may then finish with tool answers.
        if (state.iterations >= p.max_iterations) {
            if (core::trace::enabled(core::trace::Level::Debug, kTarget)) {
                const std::string text = fmt::format("agent hit max_iterations={}", p.max_iterations);
                core::trace::event(core::trace::Level::Debug, kTarget, text, {});
            }
            return goto_only(json::object(), graph::kEnd);
        }
        const std::uint32_t turn = state.iterations + 1;
        // The system prompt goes into the request only, not into the state, so it is put in front
        // again on each turn.
        auto response = p.model->invoke(react_request(state.messages, p.system_prompt), p.options, cancel);
        if (!response) return graph::fail(GraphError::other("model error: " + response.error().to_string()));
        // Either sign is enough. A reply that gives ToolCalls as its reason but holds no calls
        // goes to the tools node, which finds nothing to run and ends there.
        const bool wants_tools =
            !response->message.tool_calls.empty() || response->finish_reason == core::FinishReason::ToolCalls;
        json update = json::object();
        json& messages = update["messages"] = json::array();
        messages.push_back(core::message_to_json_value(response->message));
        update["iterations"] = turn;
        return goto_only(std::move(update), wants_tools ? std::string_view("tools") : graph::kEnd);
    }

private:
    std::shared_ptr<const ReactParts> parts_;
};

std::string call_text(const ReactParts& parts, const core::ToolCall& call, const rt::CancelToken& token) {
    // An unknown name gives null. It becomes an answer the model can read and react to, rather
    // than a failure of the run.
    const core::ToolPtr* tool = parts.tools.find(call.name);
    return tool ? tool_result_text((*tool)->call(*call.arguments, token))
                : fmt::format("error: unknown tool `{}`", call.name);
}

// A call whose task ended abnormally still gets an answer: a call left unanswered would make the
// next request one that chat APIs refuse.
std::string join_failed(const std::string& why) {
    // The level is checked first so that the text is formatted only when someone will see it.
    if (core::trace::enabled(core::trace::Level::Warn, kTarget)) {
        const std::string text = fmt::format("tool join failed: {}", why);
        core::trace::event(core::trace::Level::Warn, kTarget, text, {});
    }
    return fmt::format("error: tool join failed: {}", why);
}

// Answers every call of the latest message, then returns to the model. Several calls run as tasks
// and their answers are added as they finish, not in the order asked; the call id in each answer
// is what ties it to its call.
class ToolsNode final : public graph::Node<AgentState> {
public:
    explicit ToolsNode(std::shared_ptr<const ReactParts> parts) : parts_(std::move(parts)) {}

    GraphResult<NodeOutput> run(AgentState state, const rt::CancelToken& cancel) const override {
        // The empty test must come first, since back() on an empty vector is undefined.
        if (state.messages.empty() || state.messages.back().tool_calls.empty())
            return goto_only(json::object(), graph::kEnd);
        std::vector<core::ToolCall> calls = std::move(state.messages.back().tool_calls);
        json update = json::object();
        // Refers to the array inside update, so all answers must be added before update is moved
        // out.
        json& results = update["messages"] = json::array();
        if (calls.size() == 1) {
            // A lone call runs here: a task of its own would only add a thread hand-off to the turn.
            std::string text;
            // No task surrounds this call, so an exception would leave the node. It is turned into
            // an answer instead, like a failed task further down.
            try {
                text = call_text(*parts_, calls.front(), cancel);
            } catch (const std::exception& e) {
                text = join_failed(std::string("task panicked: ") + e.what());
            } catch (...) {
                text = join_failed("task panicked: unknown exception");
            }
            results.push_back(core::message_to_json_value(tool_result_message(calls.front().id, std::move(text))));
            return goto_only(std::move(update), "model");
        }
        // At least one permit, because with none no call could start. With 16 permits and 20
        // calls, four wait for a place. Declared before the task set so that it outlives the tasks
        // using it.
        rt::Semaphore limiter(std::max<std::size_t>(parts_->max_parallel_tools, 1));
        rt::TaskSet<Message> tasks(cancel);
        for (const core::ToolCall& call : calls) {
            // Holds its own copy of the call and a share of the parts, so the task does not depend
            // on this function's locals for them.
            tasks.spawn_gated_blocking(limiter, [parts = parts_, call](const rt::CancelToken& token) {
                return tool_result_message(call.id, call_text(*parts, call, token));
            });
        }
        while (true) {
            auto done = tasks.join_next(cancel);
            if (!done) {
                // Closed is the normal end: every task has been joined. Both other exits return an
                // error, and the answers collected so far are dropped with update.
                if (done.error() == rt::Status::closed) break;
                if (done.error() == rt::Status::no_thread)  // refused its thread: never a cancel
                    return graph::fail(GraphError::no_thread(rt::detail::last_refused_os_error()));
                return graph::fail(GraphError::cancelled());
            }
            if (done->result) {
                results.push_back(core::message_to_json_value(*done->result));
                continue;
            }
            // index counts tasks in the order they were spawned, which is the order of calls, so
            // calls must stay unchanged until the last join.
            results.push_back(core::message_to_json_value(
                tool_result_message(calls[done->index].id, join_failed(done->result.error().text))));
        }
        return goto_only(std::move(update), "model");
    }

private:
    std::shared_ptr<const ReactParts> parts_;
};

// An "iterations" value the u32 reader takes as it is.
std::optional<std::uint32_t> plain_u32(const json& v) {
    // Unsigned is tested first because the library's integer test is also true for unsigned
    // values. 4294967295 passes; 4294967296, -1 and 2.0 all give nullopt.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return std::uint32_t(n);
    } else if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::uint32_t(n);
    }
    return std::nullopt;
}

}  // namespace

// The one error returned here is that of compiling the graph; a null model or tool is not looked
// for.
GraphResult<std::shared_ptr<ReactAgent>> ReactAgent::create(core::ChatModelPtr model, std::vector<core::ToolPtr> tools,
                                                            ReactAgentConfig config) {
    auto parts = std::make_shared<ReactParts>();
    parts->tools = ToolMap(tools);
    parts->options = std::move(config.options);
    // Tools listed in the caller's options are dropped, so the model is offered only the schemas
    // of the tools given to this agent.
    parts->options.tools.clear();
    parts->options.tools.reserve(tools.size());
    for (const core::ToolPtr& t : tools) parts->options.tools.push_back(t->schema());
    parts->system_prompt = std::move(config.system_prompt);
    parts->model = std::move(model);
    parts->max_parallel_tools = config.max_parallel_tools;
    parts->max_iterations = config.max_iterations;

    graph::StateGraph<AgentState> def;
    def.max_parallel = 16;
    // Separate from max_iterations and not raised with it. The default ten turns take at most 21
    // node runs: ten of each node, plus the last visit to the model node that ends the run.
    def.recursion_limit = 25;
    def.reducer = &apply_update;
    // Both nodes share the same parts, so every field has to be set before a run can start.
    def.nodes.emplace("model", std::make_shared<ModelNode>(parts));
    def.nodes.emplace("tools", std::make_shared<ToolsNode>(parts));
    def.add_edge(std::string(graph::kStart), "model");
    auto compiled = graph::compile(std::move(def));
    if (!compiled) return graph::fail(std::move(compiled.error()));

    auto agent = std::shared_ptr<ReactAgent>(new ReactAgent());
    agent->parts_ = std::move(parts);
    agent->graph_ = std::move(*compiled);
    return agent;
}

// Every call starts a conversation of its own; nothing is carried over from an earlier run.
GraphResult<AgentState> ReactAgent::invoke(std::string user, const rt::CancelToken& cancel) const {
    AgentState start;
    start.messages.push_back(Message::user(std::move(user)));
    // No thread id: the run's checkpoints go when it ends.
    return graph::graph_invoke(graph_, std::move(start), std::nullopt, cancel);
}

std::vector<Message> react_request(const std::vector<Message>& conversation,
                                   const std::optional<std::string>& system_prompt) {
    std::vector<Message> request;
    // Only the first message counts: a System message further down does not keep the prompt from
    // being added.
    const bool add = system_prompt && (conversation.empty() || conversation.front().role != core::Role::System);
    request.reserve(conversation.size() + (add ? 1 : 0));
    if (add) request.push_back(Message::system(*system_prompt));
    request.insert(request.end(), conversation.begin(), conversation.end());
    return request;
}

std::string tool_result_text(const core::Result<json>& outcome) {
    if (!outcome) return "error: " + outcome.error().to_string();
    // Returned as it is, since dumping it would put quotes and escapes around the text the model
    // reads.
    if (outcome->is_string()) return outcome->get<std::string>();
    return core::json_dump(*outcome);
}

Message tool_result_message(const std::string& id, std::string text) { return Message::tool_result(id, std::move(text)); }

GraphResult<AgentState> apply_update(AgentState state, json update) {
    // An update that is not an object changes nothing and is not an error.
    if (!update.is_object()) return state;
    auto messages = update.find("messages");
    auto iterations = update.find("iterations");
    std::optional<std::uint32_t> count;
    // Stays true while both keys have the expected form. The state must not be touched until that
    // is settled, because the general reducer below has to start from the original state.
    bool typed = messages == update.end() || messages->is_array();
    if (typed && iterations != update.end()) typed = (count = plain_u32(*iterations)).has_value();
    if (typed && messages != update.end()) {
        // All messages are read before the first is appended, so one bad entry leaves the
        // conversation as it was for the general reducer.
        auto added = core::messages_from_json_value(*messages);
        if (!added) typed = false;
        else {
            state.messages.reserve(state.messages.size() + added->size());
            for (Message& m : *added) state.messages.push_back(std::move(m));
        }
    }
    // Keys other than these two would be dropped by the round trip too; anything unusual takes it.
    if (!typed) return graph::default_reducer<AgentState>(std::move(state), std::move(update));
    // The tools node sends no "iterations", so its update adds messages and leaves the turn count
    // alone.
    if (count) state.iterations = *count;
    return state;
}

std::string last_answer(const std::vector<Message>& messages) {
    // A reply with tool calls is passed over even if it has text, as it is a request for work and
    // not an answer.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == core::Role::Assistant && it->tool_calls.empty()) return core::message_text(*it);
    return {};
}

}  // namespace corvane::agents
