// ReAct in prose for models without native tool calling: each reply is read as Thought / Action /
// Action Input or Final Answer; the named tool runs and its result goes back as a user message
// "Observation: ...". The loop runs in the agent itself (no graph), with a trace of every turn, or
// as a pull stream of events. The agent never changes after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tool_map.hpp"
#include "core/interfaces.hpp"

namespace corvane::agents {

struct TextReActConfig {
    core::ChatOptions options;  // used unchanged: no tool list is added
    std::optional<std::string> system_prompt;
    std::uint32_t max_iterations = 10;
    bool auto_format_instructions = true;
};

enum class StoppedReason { FinalAnswer, MaxIterations, ParseError, ToolNotFound };
// "final_answer", "max_iterations", "parse_error", "tool_not_found".
std::string_view stopped_reason_text(StoppedReason r) noexcept;

struct TraceAction {
    std::string raw_response;
    std::optional<std::string> thought;
    std::string tool;
    nlohmann::json input;
    std::string observation;
    bool is_error = false;
};
struct TraceFinal {
    std::string raw_response;
    std::optional<std::string> thought;
    std::string answer;
};
struct TraceParseError {
    std::string raw_response;
    std::string error;
};
using TraceEntry = std::variant<TraceAction, TraceFinal, TraceParseError>;

struct TextReActResult {
    std::vector<TraceEntry> trace;
    std::optional<std::string> final_answer;  // only with FinalAnswer
    std::uint32_t iterations = 0;
    StoppedReason stopped_reason = StoppedReason::MaxIterations;
};

namespace text_react {
struct IterationStart {
    std::uint32_t iteration;
};
struct LlmResponse {
    std::uint32_t iteration;
    std::string text;
};
struct ParsedAction {
    std::uint32_t iteration;
    std::optional<std::string> thought;
    std::string tool;
    nlohmann::json input;
};
struct ParsedFinal {
    std::uint32_t iteration;
    std::optional<std::string> thought;
    std::string answer;
};
struct ParseError {
    std::uint32_t iteration;
    std::string error;
    std::string raw_response;
};
struct ToolStart {
    std::uint32_t iteration;
    std::string tool;
    nlohmann::json input;
};
struct ToolResult {
    std::uint32_t iteration;
    std::string tool;
    std::string observation;
    bool is_error;
    std::uint64_t duration_ms;
};
struct Final {
    std::string answer;
    std::uint32_t iterations;
};
struct MaxIterations {
    std::uint32_t iterations;
};
struct ToolNotFound {
    std::uint32_t iteration;
    std::string tool;
    std::vector<std::string> available;
};
}  // namespace text_react

using TextReActEvent =
    std::variant<text_react::IterationStart, text_react::LlmResponse, text_react::ParsedAction, text_react::ParsedFinal,
                 text_react::ParseError, text_react::ToolStart, text_react::ToolResult, text_react::Final,
                 text_react::MaxIterations, text_react::ToolNotFound>;

// Events, or the error of a failed model call (the last item).
class TextReActEventSource {
public:
    virtual ~TextReActEventSource() = default;
    virtual std::optional<core::Result<TextReActEvent>> next(const rt::CancelToken& token) = 0;
};

class TextReActAgent : public std::enable_shared_from_this<TextReActAgent> {
public:
    TextReActAgent(core::ChatModelPtr model, const std::vector<core::ToolPtr>& tools, TextReActConfig config);

    // Fails only with the error of a model call.
    core::Result<TextReActResult> invoke(std::string user, const rt::CancelToken& cancel = {}) const;
    // Holds a reference to this agent; nothing runs before the first `next`. The agent must be
    // owned by a shared_ptr.
    std::unique_ptr<TextReActEventSource> stream(std::string user) const;

    // "{name}: {description}" per tool, in map order.
    std::vector<std::string> tool_description_lines() const;
    // The conversation a run starts from.
    std::vector<core::Message> start_conversation(std::string user) const;

    const TextReActConfig& config() const noexcept { return config_; }
    const ToolMap& tools() const noexcept { return tools_; }
    const core::ChatModelPtr& model() const noexcept { return model_; }

private:
    TextReActConfig config_;
    core::ChatModelPtr model_;
    ToolMap tools_;
};

// What the model sees of a tool's outcome: a JSON string as its text, any other value as compact
// JSON, a failure as "tool error: {}".
std::string observation_text(const core::Result<nlohmann::json>& outcome);

}  // namespace corvane::agents
