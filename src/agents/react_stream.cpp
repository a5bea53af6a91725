/*
 * Runs an agent's model-and-tools loop as a state machine that hands out one event per call.
 * `next` loops over the phases until one yields an item, so phases without an event of their own
 * run on inside the same call. `conversation_` is the shared state: model replies and tool results
 * are appended to it, and each model request is built from it. The tools of one reply run as tasks
 * in `tasks_`, and the next turn starts after the last of them has been collected. A model or join
 * failure goes through `end_with`, after which `next` gives nullopt.
 */
#include "agents/react_stream.hpp"

#include <chrono>

#include <fmt/core.h>

#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace corvane::agents {

using core::Message;
using graph::GraphError;

namespace {

// What a tool task gives back. A failure of the tool itself sits in `outcome` and the run goes on;
// a failure of the task shows up in the join result instead and ends the run.
struct ToolOutcome {
    core::Result<nlohmann::json> outcome;
    std::uint64_t duration_ms = 0;
};

class ReactStream final : public AgentEventSource {
public:
    // A `max_parallel_tools` of 0 is raised to 1, since a semaphore without permits would let no
    // tool start.
    ReactStream(const ReactParts& parts, std::vector<Message> messages, bool tokens)
        : parts_(std::make_shared<const ReactParts>(parts)),
          conversation_(std::move(messages)),
          tokens_(tokens),
          limiter_(std::max<std::size_t>(parts.max_parallel_tools, 1)) {}

    std::optional<AgentStreamItem> next(const rt::CancelToken& token) override {
        while (true) {
            // A `break` in a case leaves the switch, not the loop: the new phase is then handled
            // at once, without returning to the caller.
            switch (phase_) {
                case Phase::Ended:
                    return std::nullopt;
                case Phase::TurnTop:
                    // The last turn's token stream must go here, because `model_turn` opens a new
                    // one only when `model_stream_` is empty.
                    model_stream_.reset();
                    // Checked before the count goes up: with a limit of 2, turns 1 and 2 run and
                    // the third arrival here reports 2. A limit of 0 gives MaxIterationsReached
                    // with 0 as the first item, and no model call is made.
                    if (turns_ >= parts_->max_iterations) {
                        phase_ = Phase::Ended;
                        return AgentEvent(MaxIterationsReached{turns_, conversation_});
                    }
                    ++turns_;
                    phase_ = Phase::Model;
                    return AgentEvent(IterationStart{turns_});
                case Phase::Model:
                    if (auto item = model_turn(token)) return item;
                    break;  // the reply is in; go on to decide
                case Phase::Reply: {
                    const Message& reply = conversation_.back();
                    // Both signs must agree that the model is done. A reply that lists no calls
                    // but finished with ToolCalls passes through the tool phases with nothing to
                    // run and leads to another turn.
                    if (reply.tool_calls.empty() && finish_ != core::FinishReason::ToolCalls) {
                        phase_ = Phase::Ended;
                        return AgentEvent(Final{turns_, conversation_});
                    }
                    // A copy, because `collect_one` appends to `conversation_`, which can move the
                    // messages and leave references into them dangling.
                    calls_ = reply.tool_calls;
                    next_start_ = 0;
                    phase_ = Phase::ToolStarts;
                    break;
                }
                case Phase::ToolStarts:
                    // One start event per request, so the caller has been handed the starts of all
                    // calls before the first tool is spawned.
                    if (next_start_ < calls_.size()) {
                        const core::ToolCall& c = calls_[next_start_++];
                        return AgentEvent(ToolCallStart{c.id, c.name, *c.arguments});
                    }
                    start_tools();
                    phase_ = Phase::ToolResults;
                    break;
                case Phase::ToolResults:
                    if (!tasks_ || tasks_->empty()) {
                        tasks_.reset();
                        phase_ = Phase::TurnTop;
                        break;
                    }
                    return collect_one(token);
            }
        }
    }

private:
    enum class Phase { TurnTop, Model, Reply, ToolStarts, ToolResults, Ended };

    // Sets the phase before returning the error, so the error is the last item. The text is taken
    // by value, so it stays valid while the tasks and the model stream are dropped.
    AgentStreamItem end_with(std::string text) {
        phase_ = Phase::Ended;
        tasks_.reset();
        model_stream_.reset();
        return graph::fail(GraphError::other(std::move(text)));
    }

    // `finish_` is kept apart from the message because the Reply phase runs on a later `next`,
    // when the response is gone.
    void take_reply(core::ChatResponse response) {
        finish_ = response.finish_reason;
        conversation_.push_back(std::move(response.message));
        phase_ = Phase::Reply;
    }

    // An item to hand out now (a token, the reply's event or an error), or nullopt when the turn
    // went on without one (never: the reply always gives LlmMessage).
    std::optional<AgentStreamItem> model_turn(const rt::CancelToken& token) {
        if (!tokens_) {
            auto response = parts_->model->invoke(react_request(conversation_, parts_->system_prompt),
                                                  parts_->options, token);
            if (!response) return end_with("model error: " + response.error().to_string());
            take_reply(std::move(*response));
            return AgentEvent(LlmMessage{conversation_.back()});
        }
        // The open stream is kept between calls: each `next` resumes the same reply where the last
        // token left it.
        if (!model_stream_) {
            auto opened = parts_->model->stream(react_request(conversation_, parts_->system_prompt),
                                                parts_->options, token);
            if (!opened) return end_with("model stream: " + opened.error().to_string());
            model_stream_ = std::move(*opened);
        }
        while (true) {
            auto item = model_stream_->next(token);
            // Running dry is an error here, since the full message comes from StreamDone alone;
            // the deltas are handed out and not gathered.
            if (!item) return end_with("model stream ended without Done event");
            if (!*item) return end_with("stream chunk: " + item->error().to_string());
            core::ChatStreamEvent& ev = **item;
            if (auto* d = std::get_if<core::StreamDelta>(&ev)) {
                // Empty deltas and other kinds of event give no item; the loop reads on.
                if (!d->text.empty()) return AgentEvent(TokenDelta{std::move(d->text)});
            } else if (auto* done = std::get_if<core::StreamDone>(&ev)) {
                take_reply(std::move(done->response));
                return AgentEvent(LlmMessage{conversation_.back()});
            }
        }
    }

    // Spawns one task per call, in call order, so that a task's index is also its place in
    // `calls_`. The tasks hang on `run_cancel_`; the token passed to `next` governs just the wait
    // for a result.
    void start_tools() {
        tasks_.emplace(run_cancel_.token());
        for (const core::ToolCall& call : calls_) {
            // The task owns a share of the parts and its own copy of the call, so it does not
            // reach back into the stream's fields.
            tasks_->spawn_gated_blocking(limiter_, [parts = parts_, call](const rt::CancelToken& token) {
                // The clock starts inside the task body, so time spent before the body runs is not
                // counted.
                const auto began = std::chrono::steady_clock::now();
                ToolOutcome out;
                if (const core::ToolPtr* tool = parts->tools.find(call.name)) {
                    out.outcome = (*tool)->call(*call.arguments, token);
                } else {
                    // An unknown tool becomes an ordinary failed outcome: the model reads the
                    // error text and can choose another tool.
                    out.outcome = core::fail(core::Error::other(fmt::format("unknown tool `{}`", call.name)));
                }
                const auto took = std::chrono::steady_clock::now() - began;
                out.duration_ms = took.count() > 0
                                      ? std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
                                      : 0;
                return out;
            });
        }
    }

    // Takes one finished task, whatever its place among the calls; `done->index` leads back to the
    // call it answers.
    AgentStreamItem collect_one(const rt::CancelToken& token) {
        auto done = tasks_->join_next(token);
        if (!done) return end_with("tool join: " + std::string(rt::describe(done.error())));
        if (!done->result) return end_with("tool join: " + done->result.error().text);
        const core::ToolCall& call = calls_[done->index];
        ToolOutcome& out = *done->result;
        ToolCallResult ev{call.id, call.name, tool_result_text(out.outcome), !out.outcome.has_value(),
                          out.duration_ms};
        // Must come before `ev` is moved out, as the message is made from `ev.result`.
        conversation_.push_back(tool_result_message(call.id, ev.result));
        return AgentEvent(std::move(ev));
    }

    std::shared_ptr<const ReactParts> parts_;
    std::vector<Message> conversation_;
    const bool tokens_;
    rt::Semaphore limiter_;
    rt::CancelSource run_cancel_;  // parent of the tool tasks; cancelled when the stream goes
    Phase phase_ = Phase::TurnTop;
    std::uint32_t turns_ = 0;
    core::FinishReason finish_ = core::FinishReason::Stop;
    std::vector<core::ToolCall> calls_;
    std::size_t next_start_ = 0;
    // Declared after `limiter_` and `run_cancel_`, so it is destroyed before them.
    std::optional<rt::TaskSet<ToolOutcome>> tasks_;
    core::EventStreamPtr model_stream_;

public:
    // The body runs before the members are destroyed, so the tasks are told to stop before
    // `tasks_` is torn down.
    ~ReactStream() override { run_cancel_.cancel(); }
};

}  // namespace

std::unique_ptr<AgentEventSource> react_stream(const ReactAgent& agent, std::vector<Message> messages, bool tokens) {
    return std::make_unique<ReactStream>(agent.parts(), std::move(messages), tokens);
}

}  // namespace corvane::agents
