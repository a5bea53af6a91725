/*
 * Checks the text outline and the Mermaid diagram made from a graph's shape, including how node
 * names become diagram ids. The graphs go to the renderer without being compiled, so a test can
 * use nodes with no route to them. Both outputs are compared as whole strings, which fixes order,
 * indentation and the final newline.
 */
#include <gtest/gtest.h>

#include "graph/render.hpp"
#include "helpers.hpp"

namespace corvane::graph {
namespace {

using namespace testing;

std::shared_ptr<const Router<json>> any_router() {
    // Rendering shows a router as a conditional edge to "?", so the empty result has no influence
    // on the drawing.
    return router([](const json&) { return std::vector<std::string>{}; });
}

TEST(Render, OutlineAndMermaid) {
    StateGraph<json> g;
    g.nodes["b"] = update_node(nullptr);
    g.nodes["a"] = update_node(nullptr);
    // Nodes and edges are added out of order on purpose, since the output must be sorted. Start is
    // listed although it appears only as the source of an edge.
    g.add_router("b", any_router());
    g.add_edge("a", "b");
    g.add_edge("__start__", "a");
    GraphShape shape = build_graph_shape(g);
    EXPECT_EQ(graph_to_ascii(shape),
              "corvane StateGraph\n"
              "  nodes (3):\n"
              "    - Start\n"
              "    - a\n"
              "    - b\n"
              "  edges:\n"
              "    Start -> a\n"
              "    a -> b\n"
              "    b -> ? (conditional)\n");
    EXPECT_EQ(graph_to_mermaid(shape),
              "graph TD\n"
              "    __start__((Start))\n"
              "    a[a]\n"
              "    b[b]\n"
              "    __start__ --> a\n"
              "    a --> b\n"
              "    b_q{?}\n"
              "    b -.-> b_q\n");
}

TEST(Render, SortingEndNodeDuplicatesAndIds) {
    StateGraph<json> g;
    // Names sort by byte value: digits, then capitals, then small letters, with "-" before ".".
    // The five nodes plus Start and End make seven.
    for (const char* n : {"zeta", "Alpha", "a-b", "a.b", "1st"}) g.nodes[n] = update_node(nullptr);
    g.add_edge("__start__", "zeta");
    g.add_edge("zeta", "__end__");
    // The repeated edge is drawn once.
    g.add_edge("zeta", "__end__");
    GraphShape shape = build_graph_shape(g);
    EXPECT_EQ(graph_to_ascii(shape),
              "corvane StateGraph\n"
              "  nodes (7):\n"
              "    - 1st\n"
              "    - Alpha\n"
              "    - End\n"
              "    - Start\n"
              "    - a-b\n"
              "    - a.b\n"
              "    - zeta\n"
              "  edges:\n"
              "    Start -> zeta\n"
              "    zeta -> End\n");
    EXPECT_EQ(graph_to_mermaid(shape),
              "graph TD\n"
              "    n1st[1st]\n"
              "    Alpha[Alpha]\n"
              "    __end__(((End)))\n"
              "    __start__((Start))\n"
              "    a_b[a-b]\n"
              "    a_b[a.b]\n"
              "    zeta[zeta]\n"
              "    __start__ --> zeta\n"
              "    zeta --> __end__\n");
    EXPECT_EQ(graph_to_ascii(build_graph_shape(StateGraph<json>{})), "corvane StateGraph\n  nodes (0):\n  edges:\n");
}

TEST(Render, MermaidIds) {
    // A character outside the id alphabet becomes one underscore however many bytes it has, so é
    // and "!" give two, and a stray invalid byte gives one. A leading digit or an empty name gets
    // an "n" in front.
    const std::pair<const char*, const char*> cases[] = {
        {"my node", "my_node"}, {"1st", "n1st"}, {"", "n"}, {"__start__", "__start__"},
        {"caf\xC3\xA9!", "caf__"}, {"\xF0\x9F\x98\x80x", "_x"}, {"a\xFF", "a_"},
    };
    for (auto [name, id] : cases) EXPECT_EQ(mermaid_id(name), id) << name;
}

}  // namespace
}  // namespace corvane::graph
