// What Python cannot reach: a tool task that ends abnormally (the graph run still answers the call;
// the streams end with "tool join: ..."), and the update rule's typed path against the JSON round
// trip it stands for.
#include <deque>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/react.hpp"
#include "agents/react_stream.hpp"
#include "core/message_json.hpp"
#include "graph/agent_state.hpp"
#include "graph/scheduler.hpp"
#include "rt/runtime.hpp"

namespace corvane::agents {
namespace {

using json = nlohmann::json;
using core::Message;

// Only the role, the calls and the finish reason are set; the message's content stays as
// default-constructed. sample_state reuses the message and adds content of its own.
core::ChatResponse reply_with_calls(std::vector<core::ToolCall> calls) {
    core::ChatResponse r;
    r.message.role = core::Role::Assistant;
    r.message.tool_calls = std::move(calls);
    r.finish_reason = core::FinishReason::ToolCalls;
    return r;
}

// Borrows Message::user to build the text content, then turns the role into Assistant. The finish
// reason keeps the ChatResponse default, and with no tool calls in the message the agent ends its
// run on this reply.
core::ChatResponse reply_text(std::string text) {
    core::ChatResponse r;
    r.message = Message::user(std::move(text));
    r.message.role = core::Role::Assistant;
    return r;
}

// Answers from a script, one response per call; records the requests.
class ScriptedModel final : public core::ChatModel {
public:
    explicit ScriptedModel(std::deque<core::ChatResponse> script) : script_(std::move(script)) {}
    std::string_view name() const override { return "scripted"; }
    core::Result<core::ChatResponse> invoke(std::vector<Message> messages, const core::ChatOptions&,
                                            const rt::CancelToken&) override {
        std::lock_guard g(mu_);
        // Recorded before the script is checked, so a call past the end of the script still counts
        // in requests.size().
        requests.push_back(std::move(messages));
        // An exhausted script becomes an error result; without this check front() and pop_front()
        // would run on an empty deque, which is undefined.
        if (script_.empty()) return core::fail(core::Error::other("script ran out"));
        auto r = std::move(script_.front());
        script_.pop_front();
        return r;
    }
    core::Result<core::EventStreamPtr> stream(std::vector<Message>, const core::ChatOptions&,
                                              const rt::CancelToken&) override {
        // Tests with this model must therefore keep model streaming off, as the false passed to
        // react_stream does.
        return core::fail(core::Error::other("no streams"));
    }
    // Written under mu_ by invoke; the tests read it without the lock, once block_on has returned.
    std::vector<std::vector<Message>> requests;

private:
    std::mutex mu_;
    std::deque<core::ChatResponse> script_;
};

// The failing variant throws instead of returning an error Result, because the tests are after a
// tool task that ends abnormally, not a tool that reports failure.
class NamedTool final : public core::Tool {
public:
    NamedTool(std::string name, bool throws) : name_(std::move(name)), throws_(throws) {}
    core::ToolSchema schema() const override { return {name_, "test tool", json::object()}; }
    core::Result<json> call(json, const rt::CancelToken&) override {
        if (throws_) throw std::runtime_error("boom");
        return json("fine");
    }

private:
    std::string name_;
    bool throws_;
};

// A script picks the outcome by the tool name in its calls: "bad" throws, "ok" answers "fine". The
// caller keeps its own pointer to the model, so it can look at the recorded requests afterwards.
std::shared_ptr<ReactAgent> agent_with(std::shared_ptr<ScriptedModel> model) {
    std::vector<core::ToolPtr> tools{std::make_shared<NamedTool>("bad", true), std::make_shared<NamedTool>("ok", false)};
    auto agent = ReactAgent::create(std::move(model), std::move(tools), ReactAgentConfig{});
    EXPECT_TRUE(agent.has_value());
    return *agent;
}

TEST(ReactAgent, ThrowingToolStillGetsAnAnswerSoTheNextRequestIsWellFormed) {
    auto model = std::make_shared<ScriptedModel>(std::deque<core::ChatResponse>{
        reply_with_calls({{"c1", "bad", json::object()}, {"c2", "ok", json::object()}}), reply_text("done")});
    auto agent = agent_with(model);
    auto state = rt::block_on([&] { return agent->invoke("go"); });
    ASSERT_TRUE(state.has_value());
    // Two results are nested: the outer one belongs to block_on, the inner one to the agent's run.
    // Both must hold a value before **state may be read.
    ASSERT_TRUE(state->has_value()) << (*state).error().to_string();
    const auto& msgs = (**state).messages;
    // The five are the user's "go", the assistant message with both calls, one answer for each
    // call, and the final "done". The answers thus sit at indexes 2 and 3.
    ASSERT_EQ(msgs.size(), 5u);
    std::map<std::string, std::string> answers;
    // Keyed by call id, so the test does not depend on which of the two answers comes first.
    for (int i : {2, 3}) answers[*msgs[i].tool_call_id] = core::message_text(msgs[i]);
    EXPECT_EQ(answers["c1"], "error: tool join failed: task panicked: boom");
    EXPECT_EQ(answers["c2"], "fine");
    // The second request carried an answer for each call.
    ASSERT_EQ(model->requests.size(), 2u);
    // Everything but the final reply: "go", the assistant's calls and the two answers.
    EXPECT_EQ(model->requests[1].size(), 4u);
}

TEST(ReactAgent, LoneThrowingCallIsAnsweredToo) {
    auto model = std::make_shared<ScriptedModel>(
        std::deque<core::ChatResponse>{reply_with_calls({{"c1", "bad", json::object()}}), reply_text("done")});
    auto agent = agent_with(model);
    auto state = rt::block_on([&] { return agent->invoke("go"); });
    ASSERT_TRUE(state.has_value() && state->has_value());
    const auto& msgs = (**state).messages;
    // One answer fewer than with two calls: "go", the call, its answer at index 2, then "done".
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(*msgs[2].tool_call_id, "c1");
    EXPECT_EQ(core::message_text(msgs[2]), "error: tool join failed: task panicked: boom");
}

TEST(ReactStream, ThrowingToolEndsTheStreamWithAToolJoinError) {
    auto model = std::make_shared<ScriptedModel>(
        std::deque<core::ChatResponse>{reply_with_calls({{"c1", "bad", json::object()}}), reply_text("never")});
    auto agent = agent_with(model);
    auto out = rt::block_on([&] {
        auto s = react_stream(*agent, {Message::user("go")}, false);
        std::vector<std::string> seen;
        // An empty optional ends the loop, while an error item does not: it is noted and next is
        // called again. Anything sent after the error would show up as a fifth entry.
        while (auto item = s->next({})) {
            if (!*item) seen.push_back((*item).error().to_string());
            else seen.push_back(std::to_string((**item).index()));
        }
        return seen;
    });
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ((*out)[0], "0");  // iteration start
    EXPECT_EQ((*out)[1], "2");  // model message
    EXPECT_EQ((*out)[2], "3");  // tool call start
    EXPECT_EQ((*out)[3], "tool join: task panicked: boom");
    // The reply "never" stays in the script: after the failed tool the stream does not go back to
    // the model, unlike invoke, which feeds the error text into a second request.
    EXPECT_EQ(model->requests.size(), 1u);
}

// A model whose stream yields the given deltas and then ends, without a Done event.
class CutStreamModel final : public core::ChatModel {
public:
    std::string_view name() const override { return "cut"; }
    core::Result<core::ChatResponse> invoke(std::vector<Message>, const core::ChatOptions&,
                                            const rt::CancelToken&) override {
        return core::fail(core::Error::other("no invoke"));
    }
    core::Result<core::EventStreamPtr> stream(std::vector<Message>, const core::ChatOptions&,
                                              const rt::CancelToken&) override {
        struct Cut final : core::EventStream {
            // The empty middle piece checks that an empty delta yields no TokenDelta. The deque
            // belongs to the stream object, so each call of stream starts with all three pieces.
            std::deque<std::string> pieces{"par", "", "tial"};
            std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken&) override {
                if (pieces.empty()) return std::nullopt;
                auto p = std::move(pieces.front());
                pieces.pop_front();
                return core::ChatStreamEvent(core::StreamDelta{std::move(p)});
            }
        };
        return core::EventStreamPtr(std::make_unique<Cut>());
    }
};

TEST(ReactStream, ModelStreamEndingWithoutDoneIsAnError) {
    auto agent = ReactAgent::create(std::make_shared<CutStreamModel>(), {}, ReactAgentConfig{});
    ASSERT_TRUE(agent.has_value());
    auto out = rt::block_on([&] {
        // With true the agent reads the model through stream; this model's invoke would fail with
        // "no invoke".
        auto s = react_stream(**agent, {Message::user("go")}, true);
        std::vector<std::string> seen;
        while (auto item = s->next({})) {
            // The three dereferences go from the optional to the Result to the event variant;
            // get_if needs the address of that variant.
            if (!*item) seen.push_back((*item).error().to_string());
            else if (auto* d = std::get_if<TokenDelta>(&**item)) seen.push_back("delta " + d->text);
            else seen.push_back(std::to_string((**item).index()));
        }
        return seen;
    });
    ASSERT_TRUE(out.has_value());
    // "0" is the iteration start, then come the two non-empty pieces. The text gathered so far is
    // not passed off as a finished model message: the error follows directly.
    EXPECT_EQ(*out, (std::vector<std::string>{"0", "delta par", "delta tial", "model stream ended without Done event"}));
}

TEST(ReactAgent, RunsKeepNoCheckpoints) {
    // The first run uses up two replies, the tool call and "done"; "again" is left for the run
    // under the thread id "mine".
    auto model = std::make_shared<ScriptedModel>(std::deque<core::ChatResponse>{
        reply_with_calls({{"c1", "ok", json::object()}}), reply_text("done"), reply_text("again")});
    auto agent = agent_with(model);
    // Drops the one-letter prefix of a thread id, so "t12" gives 12; the loop below puts the "t"
    // back.
    auto number = [](const std::string& id) { return std::stoull(id.substr(1)); };
    const auto before = number(graph::next_thread_id());
    auto state = rt::block_on([&] { return agent->invoke("go"); });
    ASSERT_TRUE(state.has_value() && state->has_value());
    const auto after = number(graph::next_thread_id());
    auto& store = *agent->compiled().checkpointer;
    // Ids drawn between the two samples are the ones the run could have used: with 7 before and 9
    // after, only "t8" is looked up.
    for (auto n = before + 1; n < after; ++n) EXPECT_TRUE(store.list("t" + std::to_string(n))->empty());
    // The same graph run under a thread id of its own does leave them.
    auto kept = rt::block_on([&] {
        core::AgentState s;
        s.messages.push_back(Message::user("x"));
        return graph::graph_invoke(agent->compiled(), std::move(s), std::string("mine"));
    });
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    // The counterpart to the loop above: it shows that this store does record runs, so the empty
    // lists mean something.
    EXPECT_FALSE(store.list("mine")->empty());
}

// Fills many kinds of field, among them non-ASCII text, nested arguments with a null, an image
// part, a name and the cache flag, so that a field lost on one path shows as a difference. Each
// call builds an equal state.
core::AgentState sample_state() {
    core::AgentState s;
    s.messages.push_back(Message::user("hello \u00e9"));
    Message a = reply_with_calls({{"c1", "calc", json{{"b", 1.5}, {"a", json::array({1, nullptr})}}}}).message;
    a.content.push_back(core::TextPart{"thinking"});
    a.content.push_back(core::ImagePart{core::ImageUrl{"http://127.0.0.1/x.png"}});
    a.name = "bot";
    a.cache = true;
    s.messages.push_back(a);
    s.messages.push_back(Message::tool_result("c1", "3"));
    // Not zero, and different from the 2 and 7 in the updates, so a kept count can be told from a
    // replaced or reset one.
    s.iterations = 1;
    return s;
}

TEST(ApplyUpdate, TypedPathEqualsTheJsonRoundTrip) {
    const json reply = core::message_to_json_value(reply_text("ok").message);
    const json tool = core::message_to_json_value(Message::tool_result("c9", "x"));
    // No outcome is listed per entry, since the test only demands that both paths agree. The
    // iteration counts probe the edges of an unsigned 32-bit number: 4294967295 is the largest,
    // 4294967296 one past it, and -1, 1.0 and "2" differ in sign or JSON type. The last entry
    // joins valid messages with a bad count.
    const std::vector<json> updates = {
        json::object(),
        json(nullptr),
        json(5),
        json{{"messages", json::array()}},
        json{{"messages", json::array({reply})}, {"iterations", 2}},
        json{{"messages", json::array({tool, reply})}},
        json{{"iterations", 7}},
        json{{"iterations", 4294967295u}},
        json{{"messages", json::array({reply})}, {"other", "kept out"}},
        json{{"iterations", -1}},
        json{{"iterations", 1.0}},
        json{{"iterations", 4294967296u}},
        json{{"messages", "not an array"}},
        json{{"messages", json::array({json{{"role", "robot"}}})}},
        json{{"messages", json::array({reply})}, {"iterations", "2"}},
    };
    for (const json& u : updates) {
        auto fast = apply_update(sample_state(), u);
        auto slow = graph::default_reducer<core::AgentState>(sample_state(), u);
        // Fatal on purpose: the branches below read the value or the error of both results, which
        // is valid only if they agree on success. The dumped update tells which entry failed.
        ASSERT_EQ(fast.has_value(), slow.has_value()) << u.dump();
        if (fast) {
            EXPECT_EQ(*fast, *slow) << u.dump();
        } else {
            // The error text must match too, so the typed path has to report a bad update in the
            // same words as the round trip.
            EXPECT_EQ(fast.error().to_string(), slow.error().to_string()) << u.dump();
        }
    }
}

}  // namespace
}  // namespace corvane::agents
