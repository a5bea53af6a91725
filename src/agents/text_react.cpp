/*
 * Runs a ReAct loop over plain text in two forms: `invoke` goes to the end and returns a trace,
 * while TextReActStream gives the same steps as events on request. Both start from
 * `start_conversation`, parse each reply with `parse_react_step` and feed tool results back
 * through `observation_text`. A final answer, an unreadable reply, an unknown tool or the turn
 * limit ends a run normally; a failed model call ends it with an error. A failed tool does not end
 * it, as the model reads the failure as its next observation.
 */
#include "agents/text_react.hpp"

#include <chrono>

#include <fmt/core.h>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "parsers/react.hpp"

namespace corvane::agents {

using core::Message;

namespace {

constexpr std::string_view kTarget = "corvane_agents::text_react";

// Rebuilds a reply from its text alone, so anything else the response carried is not sent back to
// the model.
Message assistant_text(std::string text) {
    Message m = Message::user(std::move(text));
    m.role = core::Role::Assistant;
    return m;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Rounds down: 2.7 ms gives 2, and anything under a millisecond gives 0.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view stopped_reason_text(StoppedReason r) noexcept {
    switch (r) {
        case StoppedReason::FinalAnswer: return "final_answer";
        case StoppedReason::MaxIterations: return "max_iterations";
        case StoppedReason::ParseError: return "parse_error";
        case StoppedReason::ToolNotFound: return "tool_not_found";
    }
    // Reached only by a value outside the enumerators.
    return "max_iterations";
}

std::string observation_text(const core::Result<nlohmann::json>& outcome) {
    if (!outcome) return "tool error: " + outcome.error().to_string();
    // Taken as raw text because a dump would add quotes and escapes around it.
    if (outcome->is_string()) return outcome->get<std::string>();
    return core::json_dump(*outcome);
}

TextReActAgent::TextReActAgent(core::ChatModelPtr model, const std::vector<core::ToolPtr>& tools,
                               TextReActConfig config)
    : config_(std::move(config)), model_(std::move(model)), tools_(tools) {}

std::vector<std::string> TextReActAgent::tool_description_lines() const {
    std::vector<std::string> lines;
    lines.reserve(tools_.size());
    for (const auto& [name, tool] : tools_.entries()) {
        core::ToolSchema schema = tool->schema();
        lines.push_back(fmt::format("{}: {}", schema.name, schema.description));
    }
    return lines;
}

// Yields up to two system messages, the configured prompt before the format instructions, and then
// the user's text. The tools' schemas are read anew for each run.
std::vector<Message> TextReActAgent::start_conversation(std::string user) const {
    std::vector<Message> out;
    if (config_.system_prompt) out.push_back(Message::system(*config_.system_prompt));
    if (config_.auto_format_instructions)
        out.push_back(Message::system(parsers::react_format_instructions(tool_description_lines())));
    out.push_back(Message::user(std::move(user)));
    return out;
}

core::Result<TextReActResult> TextReActAgent::invoke(std::string user, const rt::CancelToken& cancel) const {
    std::vector<Message> conversation = start_conversation(std::move(user));
    TextReActResult result;
    // The test for 0 matters at the largest 32-bit limit: there `i` wraps to 0 after the last
    // turn, and without the test the loop would never end. A limit of 0 skips the loop and returns
    // MaxIterations with no model call.
    for (std::uint32_t i = 1; i <= config_.max_iterations && i != 0; ++i) {
        // Asked first, so that the text is not formatted when the level is off.
        if (core::trace::enabled(core::trace::Level::Debug, kTarget)) {
            const std::string text = fmt::format("text_react: iter={}", i);
            core::trace::event(core::trace::Level::Debug, kTarget, text, {});
        }
        auto response = model_->invoke(conversation, config_.options, cancel);
        // Returns the bare error: the trace gathered so far is dropped.
        if (!response) return core::fail(std::move(response.error()));
        std::string reply = core::message_text(response->message);
        conversation.push_back(assistant_text(reply));
        // Set before parsing, so that each early return below already carries the right count.
        result.iterations = i;
        auto step = parsers::parse_react_step(reply);
        // An unreadable reply still counts as a result, not an error; the raw text is kept in the
        // trace and the model gets no second try.
        if (!step) {
            result.trace.push_back(TraceParseError{std::move(reply), step.error().to_string()});
            result.stopped_reason = StoppedReason::ParseError;
            return result;
        }
        if (auto* fin = std::get_if<parsers::ReactFinal>(&*step)) {
            // Copied here because the next line moves the answer into the trace.
            result.final_answer = fin->answer;
            result.trace.push_back(TraceFinal{std::move(reply), std::move(fin->thought), std::move(fin->answer)});
            result.stopped_reason = StoppedReason::FinalAnswer;
            return result;
        }
        auto& action = std::get<parsers::ReactAction>(*step);
        const core::ToolPtr* tool = tools_.find(action.tool);
        if (!tool) {
            // Formatted before `action.tool` is moved below. This observation goes to the trace
            // alone: the run ends here, so the model never reads it.
            std::string observation =
                fmt::format("tool `{}` not found. Available: {}", action.tool, join_names(tools_.names()));
            result.trace.push_back(TraceAction{std::move(reply), std::move(action.thought), std::move(action.tool),
                                               std::move(action.input), std::move(observation), true});
            result.stopped_reason = StoppedReason::ToolNotFound;
            return result;
        }
        auto outcome = (*tool)->call(action.input, cancel);
        std::string observation = observation_text(outcome);
        // Has to precede the trace entry, which moves the observation away.
        conversation.push_back(Message::user("Observation: " + observation));
        result.trace.push_back(TraceAction{std::move(reply), std::move(action.thought), std::move(action.tool),
                                           std::move(action.input), std::move(observation), !outcome.has_value()});
    }
    result.iterations = config_.max_iterations;
    result.stopped_reason = StoppedReason::MaxIterations;
    return result;
}

namespace {

namespace ev = text_react;

// Works in small turns that fill `queue_`, which `next` empties one event at a time. A new turn
// runs only on an empty queue, and a turn makes at most one model or tool call.
class TextReActStream final : public TextReActEventSource {
public:
    TextReActStream(std::shared_ptr<const TextReActAgent> agent, std::string user)
        : agent_(std::move(agent)), user_(std::move(user)) {}

    std::optional<core::Result<TextReActEvent>> next(const rt::CancelToken& token) override {
        // Queued events go out before `ended_` is looked at, since the closing turn sets the flag
        // while its events still wait. A final answer queues LlmResponse, ParsedFinal and Final:
        // three calls deliver them and the fourth gives nullopt.
        if (!queue_.empty()) return pop();
        if (ended_) return std::nullopt;
        if (!started_) {
            conversation_ = agent_->start_conversation(std::move(user_));
            started_ = true;
        }
        turn(token);
        if (queue_.empty()) return std::nullopt;
        return pop();
    }

private:
    core::Result<TextReActEvent> pop() {
        auto item = std::move(queue_.front());
        // Erasing at the front shifts the rest, which is cheap here: a turn queues three events at
        // most.
        queue_.erase(queue_.begin());
        return item;
    }

    void push(TextReActEvent e) { queue_.push_back(std::move(e)); }

    // One turn, up to the point where the next call (model or tool) would start; its events go to
    // the queue, so that no call starts before the consumer asks for more.
    void turn(const rt::CancelToken& token) {
        const TextReActConfig& cfg = agent_->config();
        switch (phase_) {
            case Phase::Top:
                // `i_` grows only while it is below the limit, so it cannot wrap.
                if (i_ >= cfg.max_iterations) {
                    push(ev::MaxIterations{cfg.max_iterations});
                    ended_ = true;
                    return;
                }
                ++i_;
                push(ev::IterationStart{i_});
                phase_ = Phase::Model;
                return;
            case Phase::Model: {
                auto response = agent_->model()->invoke(conversation_, cfg.options, token);
                if (!response) {
                    // Bypasses `push`, which takes events only; the queue's elements can also hold
                    // an error.
                    queue_.push_back(core::fail(std::move(response.error())));
                    ended_ = true;
                    return;
                }
                std::string reply = core::message_text(response->message);
                // Queued ahead of parsing, so the consumer gets the raw reply even when it cannot
                // be read.
                push(ev::LlmResponse{i_, reply});
                conversation_.push_back(assistant_text(reply));
                auto step = parsers::parse_react_step(reply);
                if (!step) {
                    push(ev::ParseError{i_, step.error().to_string(), std::move(reply)});
                    ended_ = true;
                    return;
                }
                if (auto* fin = std::get_if<parsers::ReactFinal>(&*step)) {
                    // Copies the answer, which the Final event then takes by move.
                    push(ev::ParsedFinal{i_, fin->thought, fin->answer});
                    push(ev::Final{std::move(fin->answer), i_});
                    ended_ = true;
                    return;
                }
                auto& action = std::get<parsers::ReactAction>(*step);
                push(ev::ParsedAction{i_, action.thought, action.tool, action.input});
                // Points into the agent's tool map and is used on a later `next`. It stays valid
                // because `agent_` keeps the agent alive and its map does not change.
                tool_ = agent_->tools().find(action.tool);
                if (!tool_) {
                    push(ev::ToolNotFound{i_, std::move(action.tool), agent_->tools().names()});
                    ended_ = true;
                    return;
                }
                push(ev::ToolStart{i_, action.tool, action.input});
                // Moved last, after the events above have made their copies; the Tool phase reads
                // the name and input from here.
                action_ = std::move(action);
                phase_ = Phase::Tool;
                return;
            }
            case Phase::Tool: {
                // Started in the tool's own turn, so the time a consumer takes between ToolStart
                // and its next request is left out.
                const auto began = std::chrono::steady_clock::now();
                auto outcome = (*tool_)->call(action_.input, token);
                const std::uint64_t ms = whole_ms(std::chrono::steady_clock::now() - began);
                std::string observation = observation_text(outcome);
                push(ev::ToolResult{i_, action_.tool, observation, !outcome.has_value(), ms});
                conversation_.push_back(Message::user("Observation: " + observation));
                // Back to the limit check: after the last permitted turn the tool has still run
                // and its result is delivered, and MaxIterations follows.
                phase_ = Phase::Top;
                return;
            }
        }
    }

    enum class Phase { Top, Model, Tool };
    std::shared_ptr<const TextReActAgent> agent_;
    std::string user_;
    std::vector<Message> conversation_;
    std::vector<core::Result<TextReActEvent>> queue_;
    Phase phase_ = Phase::Top;
    std::uint32_t i_ = 0;
    bool started_ = false;
    bool ended_ = false;
    const core::ToolPtr* tool_ = nullptr;
    parsers::ReactAction action_;
};

}  // namespace

std::unique_ptr<TextReActEventSource> TextReActAgent::stream(std::string user) const {
    // `shared_from_this` throws `std::bad_weak_ptr` if no shared_ptr owns the agent.
    return std::make_unique<TextReActStream>(shared_from_this(), std::move(user));
}

}  // namespace corvane::agents
