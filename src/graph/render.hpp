// A graph definition as a plain-text outline or a Mermaid flowchart. Both work from a sorted shape
// of the definition, so the texts do not depend on insertion or hash order.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "graph/graph.hpp"

namespace corvane::graph {

struct GraphShape {
    std::set<std::string> nodes;  // real nodes, edge sources and static targets
    std::set<std::pair<std::string, std::string>> static_edges;
    std::set<std::string> conditional_sources;
};

template <class S>
GraphShape build_graph_shape(const StateGraph<S>& graph) {
    GraphShape shape;
    for (const auto& [name, node] : graph.nodes) shape.nodes.insert(name);
    for (const auto& [source, edges] : graph.edges) {
        shape.nodes.insert(source);
        for (const Edge<S>& e : edges) {
            if (e.router) {
                shape.conditional_sources.insert(source);
            } else {
                shape.nodes.insert(e.target);
                shape.static_edges.emplace(source, e.target);
            }
        }
    }
    return shape;
}

// "Start" for "__start__", "End" for "__end__", any other name unchanged.
std::string_view display_label(std::string_view name) noexcept;
// ASCII letters, digits and "_" kept, every other code point one "_"; "n" before a leading digit;
// "n" for the empty name.
std::string mermaid_id(std::string_view name);

std::string graph_to_ascii(const GraphShape& shape);
std::string graph_to_mermaid(const GraphShape& shape);

}  // namespace corvane::graph
