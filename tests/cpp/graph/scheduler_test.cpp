#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/message_json.hpp"
#include "graph/agent_state.hpp"
#include "graph/json_state.hpp"
#include "graph/step_batch.hpp"
#include "helpers.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::graph {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs a streamed run to its end and returns every event.
std::vector<GraphEvent> stream_all(const CompiledGraph<json>& g, json state, std::string thread_id) {
    auto [tx, rx] = rt::Channel<GraphEvent>::unbounded();
    graph_stream(g, std::move(state), std::move(thread_id), std::move(tx));
    std::vector<GraphEvent> out;
    while (auto e = rx.recv()) out.push_back(std::move(*e));
    return out;
}

std::vector<std::string> event_types(const std::vector<GraphEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(event_type_name(e));
    return out;
}

// A node that waits (up to 10 s) for its cancellation and reports whether it saw it (and, when
// asked, that it is running).
std::shared_ptr<const Node<json>> waits_for_cancel(std::atomic<int>* cancelled_seen, std::atomic<int>* running = nullptr) {
    return node([cancelled_seen, running](json, const rt::CancelToken& cancel) -> GraphResult<NodeOutput> {
        if (running) ++*running;
        rt::sleep_for(10s, cancel);
        if (cancel.cancelled()) ++*cancelled_seen;
        return node_output_from_update(json{{"late", true}});
    });
}

StateGraph<json> chain(int length) {
    StateGraph<json> g;
    std::string prev(kStart);
    for (int i = 0; i < length; ++i) {
        std::string name = "n" + std::to_string(i);
        g.nodes[name] = update_node(json{{"visited", {i}}});
        g.add_edge(prev, name);
        prev = name;
    }
    return g;
}

TEST(Scheduler, ChainMergesAndCheckpointsEverySuperstep) {
    StateGraph<json> g = chain(3);
    g.add_edge("n2", "__end__");
    auto c = must_compile(std::move(g));
    auto r = graph_invoke(c, json{{"visited", json::array()}}, "t1");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (json{{"visited", {0, 1, 2}}}));
    auto history = *c.checkpointer->list("t1");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].step, 1u);
    EXPECT_EQ(history[0].next_nodes, std::vector<std::string>{"n1"});
    EXPECT_EQ(history[2].next_nodes, std::vector<std::string>{"__end__"});
    EXPECT_EQ(*json_value_from_msgpack(history[1].state), (json{{"visited", {0, 1}}}));
    EXPECT_FALSE(history[2].pending_interrupt);
}

TEST(Scheduler, RecursionLimitIsTestedBeforeTheEmptyFrontier) {
    struct Case {
        int length;
        std::size_t limit;
        bool ok;
    };
    for (Case cs : {Case{24, 25, true}, Case{25, 25, false}, Case{1, 0, false}, Case{0, 0, false}}) {
        StateGraph<json> g = chain(cs.length);
        g.recursion_limit = cs.limit;
        if (cs.length == 0) g.add_edge("__start__", "__end__");
        auto r = graph_invoke(must_compile(std::move(g)), json::object(), std::nullopt);
        EXPECT_EQ(bool(r), cs.ok) << cs.length << "/" << cs.limit;
        if (!r) {
            EXPECT_EQ(r.error().to_string(), fmt::format("recursion limit ({}) reached", cs.limit));
        }
    }
}

TEST(Scheduler, FrontierRunsForkedTasksEachAndNormalOnce) {
    std::atomic<int> plain{0}, forked{0}, b_runs{0};
    StateGraph<json> g;
    g.nodes["a"] = node([&](json s, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        ++(s.contains("x") ? forked : plain);
        return node_output_from_update(nullptr);
    });
    g.nodes["b"] = node([&](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        ++b_runs;
        return node_output_from_update(nullptr);
    });
    g.add_edge("__start__", "a");
    auto c = must_compile(std::move(g));
    GraphRun<json> run = new_graph_run(c, std::optional<std::string>("t"));
    auto r = superstep_loop(json::object(),
                            {NodeTask::normal("a"), NodeTask::fork("a", {{"x", 1}}), NodeTask::normal("a"),
                             NodeTask::normal("b"), NodeTask::normal("__end__")},
                            run);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(forked, 1);
    EXPECT_EQ(b_runs, 1);
    EXPECT_EQ(run.step, 1u);
    EXPECT_EQ(*r, json::object());  // forked overrides never reach the shared state
}

TEST(Scheduler, SendsFanOutAndReducerAppends) {
    StateGraph<json> g;
    g.nodes["split"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        NodeOutput out = node_output_from_update(json{{"items", {1, 2, 3}}});
        for (int i : {1, 2, 3}) out = node_output_send(std::move(out), Send{"w", {{"item", i}}});
        return out;
    });
    g.nodes["w"] = node([](json s, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return node_output_from_update(json{{"results", {s["item"].get<int>() * 10}}});
    });
    g.nodes["sum"] = node([](json s, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return node_output_from_update(json{{"count", s["results"].size()}});
    });
    g.add_edge("__start__", "split");
    g.add_edge("w", "sum");
    auto c = must_compile(std::move(g));
    auto r = graph_invoke(c, json{{"results", json::array()}}, "fan");
    ASSERT_TRUE(r) << r.error().to_string();
    auto results = (*r)["results"].get<std::vector<int>>();
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ((*r)["count"], 3);
    EXPECT_FALSE(r->contains("item"));
    auto first = *c.checkpointer->at_step("fan", 1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->next_nodes.empty());
    EXPECT_EQ(first->pending_sends.size(), 3u);
}

TEST(Scheduler, FirstNodeErrorWinsAndCancelsSiblings) {
    std::atomic<int> cancelled_seen{0}, running{0};
    StateGraph<json> g;
    g.nodes["a"] = waits_for_cancel(&cancelled_seen, &running);
    g.nodes["c"] = waits_for_cancel(&cancelled_seen, &running);
    g.nodes["b"] = node([&](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        // Fails once both siblings run, so their starts come before its error however slow the
        // machine (this needs three threads at once: max_parallel allows them).
        for (int i = 0; i < 10000 && running < 2; ++i) std::this_thread::sleep_for(1ms);
        return fail(GraphError::other("b broke"));
    });
    for (const char* n : {"a", "b", "c"}) g.add_edge("__start__", n);
    auto c = must_compile(std::move(g));
    auto r = graph_invoke(c, json::object(), "e1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "b broke");
    EXPECT_EQ(cancelled_seen, 2);
    EXPECT_TRUE(c.checkpointer->list("e1")->empty());

    running = 0;
    auto events = stream_all(c, json::object(), "e2");
    auto types = event_types(events);
    ASSERT_EQ(types.size(), 7u);
    EXPECT_EQ(types.front(), "graph_start");
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_start"), 3);
    const auto& first_error = std::get<NodeError>(events[4]);
    EXPECT_EQ(first_error.node, "b");
    EXPECT_EQ(first_error.error, "b broke");
    for (int i : {5, 6}) EXPECT_EQ(std::get<NodeError>(events[i]).error, "cancelled");
}

TEST(Scheduler, NodeQueuedBehindAFailureEndsCancelled) {
    std::atomic<int> cancelled_seen{0};
    StateGraph<json> g;
    g.max_parallel = 1;
    g.nodes["bad"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return fail(GraphError::other("bad"));
    });
    g.nodes["later"] = waits_for_cancel(&cancelled_seen);
    g.add_edge("__start__", "bad");
    g.add_edge("__start__", "later");
    auto events = stream_all(must_compile(std::move(g)), json::object(), "p");
    auto types = event_types(events);
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_start"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_error"), 2);
    // "later" got its permit only after "bad" ended: it starts, then ends cancelled.
    EXPECT_EQ(std::get<NodeStart>(events[1]).node, "bad");
    EXPECT_EQ(std::get<NodeError>(events.back()).node, "later");
    EXPECT_EQ(std::get<NodeError>(events.back()).error, "cancelled");
}

// Many sends to one node, the first of them failing, streamed into a channel with room for 2 that
// is read only after a pause: tasks that start after the run was cancelled still wait for room to
// announce themselves, so each end or error comes after its own node_start. A failure cancels the
// tasks not started yet: any start the stream shows after the failure's error ends "cancelled"
// (how many that is depends on the timing, except on one thread, where all 49 others are).
TEST(Scheduler, TasksStartedAfterAFailureStillAnnounceThemselves) {
    for (std::size_t width : {1u, 4u}) {
        SCOPED_TRACE(width);
        StateGraph<json> g;
        g.max_parallel = width;
        g.nodes["fan"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
            NodeOutput out;
            for (int i = 0; i < 50; ++i) out.sends.push_back(Send{"w", json{{"i", i}}});
            return out;
        });
        g.nodes["w"] = node([](json s, const rt::CancelToken&) -> GraphResult<NodeOutput> {
            if (s["i"] == 0) return fail(GraphError::other("w broke"));
            return node_output_from_update(nullptr);
        });
        g.add_edge("__start__", "fan");
        auto c = must_compile(std::move(g));
        auto [tx, rx] = rt::Channel<GraphEvent>::bounded(2);
        std::thread run([&, tx = std::move(tx)]() mutable { graph_stream(c, json::object(), "s", std::move(tx)); });
        std::this_thread::sleep_for(100ms);
        int started = 0, ended = 0, cancelled = 0, broke = 0, started_after_failure = 0;
        while (auto e = rx.recv()) {
            if (auto* s = std::get_if<NodeStart>(&*e); s && s->node == "w") {
                ++started;
                started_after_failure += broke;
            }
            if (auto* err = std::get_if<NodeError>(&*e)) {
                ++ended;
                cancelled += err->error == "cancelled";
                broke += err->error == "w broke";
            }
            if (auto* end = std::get_if<NodeEnd>(&*e); end && end->node == "w") ++ended;
            EXPECT_LE(ended, started);
        }
        run.join();
        EXPECT_EQ(started, 50);
        EXPECT_EQ(ended, 50);
        EXPECT_EQ(broke, 1);
        EXPECT_GE(cancelled, started_after_failure);
        if (width == 1) {
            EXPECT_EQ(cancelled, 49);
        }
    }
}

// What is wrong with a stream's account of its tasks ("" when nothing): every end must follow a
// start of its node, every start must have its end, and nothing may follow an interrupt.
std::string account_problems(const std::vector<GraphEvent>& events) {
    std::map<std::string, int> running;
    std::string out;
    bool interrupted = false;
    for (const GraphEvent& e : events) {
        if (interrupted) out += fmt::format("{} after the interrupt; ", event_type_name(e));
        std::string ended;
        if (const auto* s = std::get_if<NodeStart>(&e)) ++running[s->node];
        if (const auto* end = std::get_if<NodeEnd>(&e)) ended = end->node;
        if (const auto* err = std::get_if<NodeError>(&e)) ended = err->node;
        if (!ended.empty() && running[ended]-- == 0) out += ended + " ended unstarted; ";
        interrupted = interrupted || std::holds_alternative<Interrupt>(e);
    }
    for (const auto& [n, count] : running)
        if (count > 0) out += n + " never ended; ";
    return out;
}

std::atomic<bool> g_held_claimed{false};

// Holds the task of node "held" between its claim and its start until its superstep is cancelled.
void hold_until_cancelled(std::string_view node, const rt::CancelToken& cancel) {
    if (node != "held") return;
    g_held_claimed = true;
    rt::sleep_for(10s, cancel);
}

// The first task runs on the driving thread and ends only once a helper has claimed its sibling,
// which is held before its start while the first task's end is handled. A stop (an interrupt after
// the first task, or its update refused) leaves nothing of the sibling on the stream: it never
// starts. A failure of the first task cancels the sibling before it runs; it is still reported.
TEST(Scheduler, ASiblingClaimedBeforeTheSuperstepStopsIsNeverAnnouncedAfterIt) {
    enum class End { interrupt, refused_merge, failure };
    for (End how : {End::interrupt, End::refused_merge, End::failure}) {
        SCOPED_TRACE(static_cast<int>(how));
        g_held_claimed = false;
        std::atomic<int> held_runs{0};
        StateGraph<json> g;
        g.nodes["first"] = node([how](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
            for (int i = 0; i < 10000 && !g_held_claimed; ++i) std::this_thread::sleep_for(1ms);
            if (how == End::failure) return fail(GraphError::other("first broke"));
            return node_output_from_update(json{{"first", 1}});
        });
        g.nodes["held"] = node([&](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
            ++held_runs;
            return node_output_from_update(nullptr);
        });
        g.nodes["after"] = update_node(nullptr);
        g.add_edge("__start__", "first");
        g.add_edge("__start__", "held");
        g.add_edge("first", "after");
        if (how == End::interrupt) g.interrupt_after.insert("first");
        if (how == End::refused_merge) {
            g.reducer = [](json state, json update) -> GraphResult<json> {
                if (update.contains("first")) return fail(GraphError::other("merge refused"));
                return default_reducer<json>(std::move(state), std::move(update));
            };
        }
        auto c = must_compile(std::move(g));
        detail::g_before_task_start = &hold_until_cancelled;
        auto events = stream_all(c, json::object(), "held");
        detail::g_before_task_start = nullptr;
        EXPECT_TRUE(g_held_claimed);
        EXPECT_EQ(held_runs, 0);
        EXPECT_EQ(account_problems(events), "");
        auto types = event_types(events);
        if (how == End::interrupt) {
            EXPECT_EQ(types, (std::vector<std::string>{"graph_start", "node_start", "node_end", "interrupt"}));
        } else if (how == End::refused_merge) {
            EXPECT_EQ(types, (std::vector<std::string>{"graph_start", "node_start", "node_end"}));
        } else {
            EXPECT_EQ(std::count(types.begin(), types.end(), "node_start"), 2);
            EXPECT_EQ(std::count(types.begin(), types.end(), "node_error"), 2);
            for (const GraphEvent& e : events) {
                if (const auto* err = std::get_if<NodeError>(&e); err && err->node == "held") {
                    EXPECT_EQ(err->error, "cancelled");
                }
            }
        }
    }
}

// A store that records the thread of every checkpoint put into it.
class RecordingStore final : public Checkpointer {
public:
    GraphResult<void> put(Checkpoint c) override {
        threads.push_back(c.thread_id);
        return inner.put(std::move(c));
    }
    GraphResult<std::optional<Checkpoint>> latest(std::string_view t) override { return inner.latest(t); }
    GraphResult<std::optional<Checkpoint>> at_step(std::string_view t, std::uint64_t step) override {
        return inner.at_step(t, step);
    }
    GraphResult<std::vector<Checkpoint>> list(std::string_view t) override { return inner.list(t); }
    GraphResult<void> clear_thread(std::string_view t) override { return inner.clear_thread(t); }

    MemoryCheckpointer inner;
    std::vector<std::string> threads;
};

TEST(Scheduler, InvokeWithoutAThreadIdKeepsNothingOnceItEnds) {
    StateGraph<json> ok = chain(2);
    StateGraph<json> broken = chain(2);
    broken.nodes["n1"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return fail(GraphError::other("n1 broke"));
    });
    StateGraph<json> stopped = chain(2);
    stopped.interrupt_after.insert("n0");
    for (StateGraph<json>* def : {&ok, &broken, &stopped}) {
        auto store = std::make_shared<RecordingStore>();
        CompiledGraph<json> c{must_compile(*def).graph, store};
        (void)graph_invoke(c, json::object(), std::nullopt);
        ASSERT_FALSE(store->threads.empty());  // it did write checkpoints while it ran
        for (const std::string& t : store->threads) EXPECT_TRUE(store->list(t)->empty()) << t;
        // Under a caller's id, they stay.
        (void)graph_invoke(c, json::object(), "named");
        EXPECT_FALSE(store->list("named")->empty());
    }
}

TEST(Scheduler, PanickingNodeDoesNotCancelSiblings) {
    std::atomic<int> cancelled_seen{0};
    StateGraph<json> g;
    g.nodes["boom"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        throw std::runtime_error("boom");
    });
    g.nodes["ok"] = node([&](json, const rt::CancelToken& cancel) -> GraphResult<NodeOutput> {
        rt::sleep_for(50ms, cancel);
        if (cancel.cancelled()) ++cancelled_seen;
        return node_output_from_update(nullptr);
    });
    g.add_edge("__start__", "boom");
    g.add_edge("__start__", "ok");
    auto c = must_compile(std::move(g));
    auto events = stream_all(c, json::object(), "x");
    auto r = graph_invoke(c, json::object(), "y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::NodePanicked);
    EXPECT_EQ(r.error().to_string(), "node `task panicked: boom` panicked");
    EXPECT_EQ(cancelled_seen, 0);
    // The sibling reports its end, the panicked task an error naming it, with the run's text.
    auto types = event_types(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_end"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_error"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "graph_end"), 0);
    for (const GraphEvent& e : events) {
        if (const auto* err = std::get_if<NodeError>(&e)) {
            EXPECT_EQ(err->node, "boom");
            EXPECT_EQ(err->error, "node `task panicked: boom` panicked");
        }
    }

    // A lone node runs on the driving thread; its exception is reported the same way.
    StateGraph<json> lone;
    lone.nodes["boom"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        throw std::runtime_error("boom");
    });
    lone.add_edge("__start__", "boom");
    auto lone_compiled = must_compile(std::move(lone));
    auto r2 = graph_invoke(lone_compiled, json::object(), std::nullopt);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), "node `task panicked: boom` panicked");
    EXPECT_EQ(event_types(stream_all(lone_compiled, json::object(), "z")),
              (std::vector<std::string>{"graph_start", "node_start", "node_error"}));
}

TEST(Scheduler, InterruptBeforeThenResume) {
    std::atomic<int> review_runs{0};
    StateGraph<json> g;
    g.nodes["review"] = node([&](json s, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        ++review_runs;
        return node_output_from_update(json{{"seen", s["messages"]}});
    });
    g.add_edge("__start__", "review");
    g.interrupt_before.insert("review");
    auto c = must_compile(std::move(g));

    auto events = stream_all(c, json{{"messages", {"a"}}, {"n", 1}}, "r");
    EXPECT_EQ(event_types(events), (std::vector<std::string>{"graph_start", "interrupt"}));
    auto r = graph_invoke(c, json{{"messages", {"a"}}, {"n", 1}}, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "interrupted at node `review`");
    EXPECT_EQ(review_runs, 0);
    auto cp = **c.checkpointer->latest("t");
    EXPECT_EQ(cp.step, 0u);
    EXPECT_EQ(cp.next_nodes, std::vector<std::string>{"review"});
    ASSERT_TRUE(cp.pending_interrupt);
    EXPECT_EQ(cp.pending_interrupt->node, "review");

    auto resumed = graph_resume(c, "t", json{{"messages", {"b"}}, {"n", 2}});
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(review_runs, 1);
    EXPECT_EQ((*resumed)["seen"], json::array({"a", "b"}));
    EXPECT_EQ((*resumed)["n"], 2);
    // The resumed run numbers from 1 and appends to the thread.
    auto history = *c.checkpointer->list("t");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].step, 1u);

    // A completed thread resumes without running anything.
    auto again = graph_resume(c, "t", nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *resumed);
    EXPECT_EQ(review_runs, 1);

    EXPECT_EQ(graph_resume(c, "nope", nullptr).error().to_string(), "checkpoint error: no checkpoint for nope");
}

TEST(Scheduler, InterruptAfterAbortsTheSiblingAndRecordsOnlyItsSuccessors) {
    std::atomic<int> cancelled_seen{0};
    StateGraph<json> g;
    g.nodes["x"] = update_node(json{{"x", 1}});
    g.nodes["y"] = waits_for_cancel(&cancelled_seen);
    g.nodes["after_x"] = update_node(nullptr);
    g.nodes["after_y"] = update_node(nullptr);
    g.add_edge("__start__", "x");
    g.add_edge("__start__", "y");
    g.add_edge("x", "after_x");
    g.add_edge("y", "after_y");
    g.interrupt_after.insert("x");
    auto c = must_compile(std::move(g));
    auto events = stream_all(c, json::object(), "ia");
    auto types = event_types(events);
    EXPECT_EQ(types.back(), "interrupt");
    EXPECT_EQ(account_problems(events), "");  // a sibling that started ends before the interrupt
    EXPECT_EQ(std::count(types.begin(), types.end(), "node_end"), 1);
    auto cp = **c.checkpointer->latest("ia");
    EXPECT_EQ(cp.step, 1u);
    EXPECT_EQ(cp.next_nodes, std::vector<std::string>{"after_x"});
    EXPECT_EQ(*json_value_from_msgpack(cp.state), (json{{"x", 1}}));
}

// The first task of a superstep runs on the driving thread. When it waits, its siblings still run
// elsewhere, and a sibling whose update cannot be merged ends the superstep and cancels the waiting
// node: nothing waits for the driving thread to come back first.
TEST(Scheduler, FailingMergeEndsTheSuperstepWhileTheFirstTaskWaits) {
    std::atomic<int> ran{0};
    std::atomic<int> cancelled_seen{0};
    StateGraph<json> g;
    g.nodes["wait"] = node([&](json, const rt::CancelToken& cancel) -> GraphResult<NodeOutput> {
        ++ran;
        rt::sleep_for(10s, cancel);
        if (cancel.cancelled()) ++cancelled_seen;
        return node_output_from_update(json{{"late", true}});
    });
    g.nodes["bad"] = update_node(json{{"bad", 1}});
    g.reducer = [](json state, json update) -> GraphResult<json> {
        if (update.contains("bad")) return fail(GraphError::other("merge refused"));
        return default_reducer<json>(std::move(state), std::move(update));
    };
    g.add_edge("__start__", "wait");
    g.add_edge("__start__", "bad");
    auto c = must_compile(std::move(g));
    auto r = graph_invoke(c, json::object(), "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "merge refused");
    // On a busy machine the sibling may fail before the first task starts, which then never runs;
    // once started, it is cancelled, and the call has waited for it (it ran on the calling thread).
    EXPECT_EQ(cancelled_seen, ran);
}

// Tasks that wait for each other complete only if every one of them gets a thread: a barrier over
// all tasks of a superstep, for several max_parallel settings.
TEST(Scheduler, TasksOfASuperstepRunSideBySide) {
    for (std::size_t width : {2u, 5u, 16u}) {
        std::atomic<std::size_t> arrived{0};
        StateGraph<json> g;
        g.max_parallel = width;
        g.nodes["fan"] = node([width](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
            NodeOutput out = node_output_from_update(nullptr);
            for (std::size_t i = 0; i < width; ++i) out = node_output_send(std::move(out), Send{"meet", nullptr});
            return out;
        });
        g.nodes["meet"] = node([&, width](json, const rt::CancelToken& cancel) -> GraphResult<NodeOutput> {
            ++arrived;
            for (int i = 0; i < 5000 && arrived < width && !cancel.cancelled(); ++i) rt::sleep_for(1ms, cancel);
            return node_output_from_update(json{{"met", {arrived >= width}}});
        });
        g.add_edge("__start__", "fan");
        auto r = graph_invoke(must_compile(std::move(g)), json{{"met", json::array()}}, std::nullopt);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)["met"], json(std::vector<bool>(width, true))) << width;
    }
}

TEST(Scheduler, UnknownGotoFailsAfterTheCheckpoint) {
    StateGraph<json> g;
    g.nodes["a"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return node_output_goto(node_output_from_update(nullptr), "ghost");
    });
    g.add_edge("__start__", "a");
    auto c = must_compile(std::move(g));
    auto r = graph_invoke(c, json::object(), "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unknown node `ghost`");
    EXPECT_EQ(c.checkpointer->list("u")->size(), 1u);
}

TEST(Scheduler, StreamEventsOfOneNode) {
    StateGraph<json> g;
    g.nodes["a"] = update_node(json{{"a", 1}});
    g.add_edge("__start__", "a");
    auto events = stream_all(must_compile(std::move(g)), json::object(), "s");
    ASSERT_EQ(event_types(events), (std::vector<std::string>{"graph_start", "node_start", "node_end", "graph_end"}));
    EXPECT_EQ(std::get<GraphStart>(events[0]).thread_id, "s");
    EXPECT_EQ(std::get<NodeEnd>(events[2]).update, (json{{"a", 1}}));
    EXPECT_EQ(std::get<GraphEnd>(events[3]).steps, 1u);
}

TEST(Scheduler, CallerCancellationAbortsTheRun) {
    std::atomic<int> cancelled_seen{0};
    StateGraph<json> g;
    g.nodes["slow"] = waits_for_cancel(&cancelled_seen);
    g.add_edge("__start__", "slow");
    auto c = must_compile(std::move(g));
    rt::CancelSource caller;
    auto task = rt::spawn([&] { return graph_invoke(c, json::object(), std::nullopt, caller.token()); });
    std::this_thread::sleep_for(20ms);
    caller.cancel();
    auto r = task.join();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "cancelled");
}

// Nodes that block in nested graph runs on a runtime of two workers: every blocked worker must be
// replaced, or the inner runs never get a thread.
TEST(Scheduler, NestedBlockingRunsCompleteOnTwoWorkers) {
    auto runtime = rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    constexpr int kFanOut = 32;
    std::atomic<int> arrived{0};

    StateGraph<json> inner;
    inner.nodes["barrier"] = node([&](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        ++arrived;
        for (int i = 0; i < 10000 && arrived < kFanOut; ++i) rt::sleep_for(1ms);
        return node_output_from_update(json{{"done", arrived >= kFanOut}});
    });
    inner.add_edge("__start__", "barrier");
    auto inner_c = must_compile(std::move(inner));

    StateGraph<json> outer;
    outer.max_parallel = kFanOut;
    outer.nodes["fan"] = node([](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        NodeOutput out = node_output_from_update(nullptr);
        for (int i = 0; i < kFanOut; ++i) out = node_output_send(std::move(out), Send{"call", nullptr});
        return out;
    });
    outer.nodes["call"] = node([&](json s, const rt::CancelToken& cancel) -> GraphResult<NodeOutput> {
        auto r = graph_invoke(inner_c, std::move(s), std::nullopt, cancel);
        if (!r) return fail(std::move(r.error()));
        return node_output_from_update(json{{"all", {(*r)["done"]}}});
    });
    outer.add_edge("__start__", "fan");
    auto outer_c = must_compile(std::move(outer));

    auto task = rt::spawn_on(**runtime, [&] { return graph_invoke(outer_c, json{{"all", json::array()}}, "n"); });
    auto r = task.join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ((**r)["all"], json(std::vector<bool>(kFanOut, true)));
}

TEST(Scheduler, RunsOverTheAgentState) {
    StateGraph<core::AgentState> g;
    class Model final : public Node<core::AgentState> {
    public:
        GraphResult<NodeOutput> run(core::AgentState s, const rt::CancelToken&) const override {
            json msgs = json::array({core::message_to_json_value(core::Message::user("reply"))});
            return node_output_from_update(json{{"messages", msgs}, {"iterations", s.iterations + 1}});
        }
    };
    g.nodes["model"] = std::make_shared<const Model>();
    g.add_edge("__start__", "model");
    auto c = compile(std::move(g));
    ASSERT_TRUE(c);
    auto r = graph_invoke(*c, core::AgentState{{core::Message::user("hi")}, 0}, "agent");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->iterations, 1u);
    ASSERT_EQ(r->messages.size(), 2u);
    auto cp = **c->checkpointer->latest("agent");
    EXPECT_EQ(cp.state, *encode_agent_state(*r));
}

}  // namespace
}  // namespace corvane::graph
