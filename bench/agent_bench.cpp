// One ReAct step on the graph engine, with an instant model and an instant tool, as the
// conversation grows; and the update rule's typed path beside the whole-state JSON round trip it
// stands for. Prints best-of-N times.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/react.hpp"
#include "core/message_json.hpp"
#include "graph/agent_state.hpp"
#include "rt/runtime.hpp"

using namespace corvane;
using json = nlohmann::json;

namespace {

// Asks for one tool call until the conversation holds `turns` replies, then answers.
class LoopingModel final : public core::ChatModel {
public:
    // `turns` is the number of replies the model gives in one run, the final answer included, so 1
    // means it answers at once and no tool is called.
    explicit LoopingModel(std::uint32_t turns) : turns_(turns) {}
    std::string_view name() const override { return "looping"; }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions&,
                                            const rt::CancelToken&) override {
        // The count comes from the conversation passed in, not from a member, so one instance can
        // serve thousands of runs in a row without a reset.
        std::uint32_t replies = 0;
        for (const auto& m : messages) replies += m.role == core::Role::Assistant;
        core::ChatResponse r;
        r.message.role = core::Role::Assistant;
        // With `turns_` = 4, conversations holding 0, 1 and 2 replies get a tool call and the one
        // holding 3 gets "done", since 3 + 1 < 4 is false: four model calls and three tool calls.
        // The reply count in the id keeps the ids of one run distinct.
        if (replies + 1 < turns_) {
            r.message.tool_calls.push_back(core::ToolCall{"call_" + std::to_string(replies), "noop", json{{"x", 1}}});
            r.finish_reason = core::FinishReason::ToolCalls;
        } else {
            r.message.content.push_back(core::TextPart{"done"});
        }
        return r;
    }
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&,
                                              const rt::CancelToken&) override {
        return core::fail(core::Error::other("unused"));
    }

private:
    std::uint32_t turns_;
};

class NoopTool final : public core::Tool {
public:
    core::ToolSchema schema() const override { return {"noop", "does nothing", json{{"type", "object"}}}; }
    core::Result<json> call(json, const rt::CancelToken&) override { return json("ok"); }
};

// Returns microseconds per call of `f`. A round times `inner` calls together, so the cost of
// reading the clock is spread over them, and the fastest round is kept because interruptions can
// only lengthen one.
template <class F>
double best_us(int reps, int inner, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < inner; ++i) f();
        std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count() / inner);
    }
    return best;
}

// Builds a history of alternating tool calls and results: message 0 asks for "call_1" and message
// 1 answers it, message 2 asks for "call_3", and so on. An even count leaves no call unanswered,
// as with the 10, 100 and 1000 used below.
core::AgentState conversation(int messages) {
    core::AgentState s;
    const std::string prose(200, 'x');
    for (int i = 0; i < messages; ++i) {
        if (i % 2) {
            s.messages.push_back(core::Message::tool_result("call_" + std::to_string(i), prose));
        } else {
            core::Message m;
            m.role = core::Role::Assistant;
            m.content.push_back(core::TextPart{prose});
            m.tool_calls.push_back(core::ToolCall{"call_" + std::to_string(i + 1), "noop", json{{"x", i}}});
            s.messages.push_back(std::move(m));
        }
    }
    return s;
}

}  // namespace

int main() {
    std::printf("ReAct run on the graph engine, instant model and tool: time per model step\n");
    std::printf("%8s %14s %14s\n", "turns", "run (us)", "per step (us)");
    for (std::uint32_t turns : {1u, 2u, 4u, 8u, 12u}) {
        agents::ReactAgentConfig config;
        // Well above the largest `turns` (12), so the limit does not end a run before the model
        // answers.
        config.max_iterations = 50;
        auto agent = *agents::ReactAgent::create(std::make_shared<LoopingModel>(turns), {std::make_shared<NoopTool>()},
                                                 std::move(config));
        double us = *rt::block_on([&] {
            return best_us(5, 2000, [&] {
                auto s = agent->invoke("go");
                // A run that failed or stopped early would look fast, so it ends the bench instead
                // of entering the figures.
                if (!s || s->iterations != turns) {
                    std::fprintf(stderr, "bad run: %s\n", s ? std::to_string(s->iterations).c_str() : s.error().to_string().c_str());
                    std::abort();
                }
            });
        });
        // The per-step figure spreads the fixed cost of a run over its steps, so it is expected to
        // fall as `turns` grows unless the longer conversation costs more.
        std::printf("%8u %14.1f %14.1f\n", turns, us, us / turns);
    }

    std::printf("\nUpdate rule: appending one reply to a conversation of n messages\n");
    std::printf("%8s %14s %14s %8s\n", "n", "typed (us)", "round trip (us)", "ratio");
    const json update = json{{"messages", json::array({core::message_to_json_value(core::Message::user("next"))})},
                             {"iterations", 3}};
    for (int n : {10, 100, 1000}) {
        // Const and built outside the timed calls, so both paths start from the same n messages
        // every time and the state does not grow from call to call.
        const core::AgentState base = conversation(n);
        double typed = best_us(5, 200, [&] { (void)agents::apply_update(base, update); });
        double slow = best_us(5, 200, [&] { (void)graph::default_reducer<core::AgentState>(base, update); });
        std::printf("%8d %14.2f %14.2f %8.1f\n", n, typed, slow, slow / typed);
    }
}
