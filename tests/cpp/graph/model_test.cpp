/*
 * Covers the graph model below the level of a full run: edge resolution, reducers, node outputs,
 * error texts, compile checks, byte encodings and thread ids. Graphs are assembled by hand with
 * the helper nodes and routers, and some are deliberately incomplete to reach the compile errors.
 * The encoding tests compare hex dumps byte for byte, so a changed layout fails even when a round
 * trip would still succeed.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/message_json.hpp"
#include "graph/agent_state.hpp"
#include "graph/json_state.hpp"
#include "graph/render.hpp"
#include "graph/run.hpp"
#include "helpers.hpp"

namespace corvane::graph {
namespace {

using namespace testing;

std::string hex(std::string_view bytes) {
    std::string out;
    // Reading as unsigned char keeps bytes from 0x80 up non-negative, so each byte becomes exactly
    // two digits.
    for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

TEST(EdgeTargets, WalksEdgesInOrderWithoutDedup) {
    StateGraph<json> g;
    g.add_edge("a", "b");
    g.add_router("a", router([](const json&) { return std::vector<std::string>{"c", "b"}; }));
    g.add_edge("a", "b");
    g.add_router("x", router([](const json&) { return std::vector<std::string>{}; }));
    g.add_router("y", router([](const json&) { return std::vector<std::string>{"__end__"}; }));
    json state = json::object();
    // Direct edges and router results come out in the order they were added: b from the edge, c
    // and b from the router, then b from the second edge.
    EXPECT_EQ(edge_targets(g, "a", state), (std::vector<std::string>{"b", "c", "b", "b"}));
    EXPECT_TRUE(edge_targets(g, "x", state).empty());
    EXPECT_EQ(edge_targets(g, "y", state), std::vector<std::string>{"__end__"});
    EXPECT_TRUE(edge_targets(g, "nowhere", state).empty());
}

TEST(DefaultReducer, MergeRules) {
    struct Case {
        json state, update, expected;
    };
    // Two arrays under the same key are joined; any other pair is replaced whole, so "meta" loses
    // "item" instead of being merged deeply. An update that is not an object changes nothing, and
    // neither does an update to a state that is not one.
    const Case cases[] = {
        {{{"items", {1}}, {"count", 1}},
         {{"items", {2, 3}}, {"count", 2}, {"meta", {{"item", 1}}}},
         {{"items", {1, 2, 3}}, {"count", 2}, {"meta", {{"item", 1}}}}},
        {{{"items", {1}}}, {{"items", 5}}, {{"items", 5}}},
        {{{"meta", {{"item", 1}}}}, {{"meta", {{"count", 2}}}}, {{"meta", {{"count", 2}}}}},
        {{{"a", 1}}, json::array({1, 2}), {{"a", 1}}},
        {{{"a", 1}}, 7, {{"a", 1}}},
        {json::array({1}), {{"a", 1}}, json::array({1})},
    };
    for (const Case& c : cases) {
        auto r = default_reducer<json>(c.state, c.update);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.state.dump() << " + " << c.update.dump();
    }
}

TEST(NodeOutputAndTasks, BuildersAndSplit) {
    // Each call appends, so the targets add up in call order, and a null update is a valid start.
    NodeOutput out = node_output_goto(node_output_goto(node_output_from_update(nullptr), "x"), "y");
    EXPECT_EQ(out.goto_, (std::vector<std::string>{"x", "y"}));
    out = node_output_send(std::move(out), Send{"w", {{"item", 1}}});
    ASSERT_EQ(out.sends.size(), 1u);

    std::vector<NodeTask> frontier{NodeTask::normal("a"), NodeTask::fork("b", {{"item", 1}}), NodeTask::normal("c")};
    SplitTasks split = split_tasks(frontier);
    // Splitting keeps the relative order within each kind but loses how the two kinds were
    // interleaved.
    EXPECT_EQ(split.names, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(split.sends, (std::vector<Send>{Send{"b", {{"item", 1}}}}));
    EXPECT_EQ(describe_tasks(frontier),
              "[Normal(\"a\"), Forked { node: \"b\", override_update: {\"item\":1} }, Normal(\"c\")]");
}

TEST(GraphErrorText, FixedTexts) {
    EXPECT_EQ(GraphError::interrupted("review").to_string(), "interrupted at node `review`");
    EXPECT_EQ(GraphError::other("plain text").to_string(), "plain text");
    EXPECT_EQ(GraphError::checkpoint("poisoned").to_string(), "checkpoint error: poisoned");
    EXPECT_EQ(GraphError::unknown_node("zz").to_string(), "unknown node `zz`");
    EXPECT_EQ(GraphError::no_entry().to_string(), "entry point not set");
    EXPECT_EQ(GraphError::cycle().to_string(), "cycle detected in graph");
    // A wrapped core error keeps its own "other: " prefix, while the graph's own other() prints
    // the bare text.
    EXPECT_EQ(GraphError::core(core::Error::other("x")).to_string(), "other: x");
}

TEST(Compile, ChecksEntryAndNames) {
    EXPECT_EQ(compile(StateGraph<json>{}).error().kind(), GraphError::Kind::NoEntry);

    StateGraph<json> unknown_target;
    unknown_target.nodes["a"] = update_node(nullptr);
    unknown_target.add_edge("__start__", "a");
    unknown_target.add_edge("a", "ghost");
    auto r = compile(std::move(unknown_target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unknown node `ghost`");

    StateGraph<json> unknown_source;
    // The start router is there so that the entry check passes and the unknown source is what gets
    // reported.
    unknown_source.add_router("__start__", router([](const json&) { return std::vector<std::string>{}; }));
    unknown_source.add_router("ghost", router([](const json&) { return std::vector<std::string>{}; }));
    EXPECT_EQ(compile(std::move(unknown_source)).error().to_string(), "unknown node `ghost`");

    // Router-only entry and an edge to "__end__" are fine; so is an edge into "__start__".
    StateGraph<json> ok;
    ok.nodes["a"] = update_node(nullptr);
    // A router's targets are known only when it runs, so compiling checks the name it leaves from
    // and not the names it returns.
    ok.add_router("__start__", router([](const json&) { return std::vector<std::string>{"a"}; }));
    ok.add_edge("a", "__end__");
    ok.add_edge("a", "__start__");
    EXPECT_TRUE(compile(std::move(ok)));
}

TEST(JsonStateBytes, SmallestFormsAndRoundTrip) {
    auto bytes = json_value_to_msgpack(json{{"items", {1, -1, 300}}});
    ASSERT_TRUE(bytes);
    // 81 is a map of one entry, A5 a five-byte string and 93 an array of three. 1 and -1 take one
    // byte each, and 300 is 0x012C behind the CD marker.
    EXPECT_EQ(hex(*bytes), "81 A5 69 74 65 6D 73 93 01 FF CD 01 2C");

    // The values need wider forms: -70000 does not fit 16 bits, the largest 64-bit unsigned number
    // must not turn negative, and 300 characters need a two-byte length.
    json value = {{"b", {{"x", nullptr}, {"y", true}}}, {"a", 1.5}, {"n", -70000}, {"u", 18446744073709551615ull},
                  {"s", std::string(300, 'q')}};
    auto encoded = json_value_to_msgpack(value);
    ASSERT_TRUE(encoded);
    auto decoded = json_value_from_msgpack(*encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, value);
}

TEST(JsonStateBytes, DecoderRefusesBadInput) {
    // Wraps the number 1 in the given number of arrays. Encoding has to succeed at every depth
    // used here, so the refusals below come from the decoder.
    const auto nested = [](int depth) {
        json v = 1;
        for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
        return *json_value_to_msgpack(v);
    };
    // The limit lies between 1023 and 1024 levels; the depth of 100000 must also end in an error
    // and not in an exhausted stack.
    EXPECT_TRUE(json_value_from_msgpack(nested(1023)));
    EXPECT_FALSE(json_value_from_msgpack(nested(1024)));
    EXPECT_FALSE(json_value_from_msgpack(nested(100000)));
    EXPECT_FALSE(json_value_from_msgpack(std::string("\x91\x01\x02", 3)));  // trailing byte
    EXPECT_FALSE(json_value_from_msgpack(std::string("\x92\x01", 2)));      // truncated
    // The explicit length matters here, because building the string from a plain literal would
    // stop at the zero byte.
    EXPECT_FALSE(json_value_from_msgpack(std::string("\xC4\x01\x00", 3)));  // binary
    EXPECT_FALSE(json_value_from_msgpack(""));
}

core::Message user(std::string text) { return core::Message::user(std::move(text)); }

TEST(AgentStateBytes, PositionalForm) {
    core::AgentState s;
    s.messages.push_back(user("hi"));
    auto bytes = encode_agent_state(s);
    ASSERT_TRUE(bytes);
    // Arrays without field names: the state is [messages, iterations], the message is [role,
    // parts] and the part is ["text", "hi"]. The final 00 is the iteration count.
    EXPECT_EQ(hex(*bytes), "92 91 92 A4 75 73 65 72 91 92 A4 74 65 78 74 A2 68 69 00");
    s.iterations = 200;
    // Only the last byte changes. Cutting the old dump's final two digits lines up with the new
    // tail, where 200 is C8 behind the CC marker.
    EXPECT_EQ(hex(*encode_agent_state(s)).substr(hex(*bytes).size() - 2), "CC C8");

    core::Message named = user("x");
    named.name = "bob";
    core::AgentState one{{named}, 0};
    // A name without a tool_call_id stands third.
    EXPECT_EQ(hex(*encode_agent_state(one)), "92 91 93 A4 75 73 65 72 91 92 A4 74 65 78 74 A1 78 A3 62 6F 62 00");
}

TEST(AgentStateReducer, AppendsMessagesAndSetsIterations) {
    core::AgentState s{{user("a")}, 1};
    // The messages are appended to the existing ones, whereas iterations is overwritten: 1 becomes
    // 3, not 4.
    json update = {{"messages", json::array({core::message_to_json_value(user("b"))})}, {"iterations", 3}};
    auto r = default_reducer<core::AgentState>(s, update);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->iterations, 3u);
    ASSERT_EQ(r->messages.size(), 2u);
    EXPECT_EQ(r->messages[1], user("b"));
}

TEST(ThreadIds, UniqueAndDigits) {
    // Never behind the clock (ids only run ahead of it while more than one run a millisecond starts).
    const std::uint64_t before = now_ms();
    EXPECT_GE(std::stoull(next_thread_id().substr(1)), before);
    std::set<std::string> seen;
    // Many of these calls can fall into the same millisecond, so ids taken straight from the clock
    // would repeat.
    for (int i = 0; i < 1000; ++i) {
        std::string id = next_thread_id();
        ASSERT_EQ(id[0], 't');
        ASSERT_TRUE(id.size() > 1 && id.find_first_not_of("0123456789", 1) == std::string::npos) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace corvane::graph
