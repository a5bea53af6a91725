// A state graph: nodes, edges (static or routed at run time), a reducer, interrupt sets and run
// limits; and its compiled, shared form. Generic over the state type S, which must provide a
// StateTraits<S> specialisation (see json_state.hpp and agent_state.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/checkpoint.hpp"
#include "graph/error.hpp"
#include "graph/types.hpp"

namespace corvane::rt {
class CancelToken;
}

namespace corvane::graph {

// What the engine needs of a state type:
//   static GraphResult<std::string> encode(const S&);   checkpoint bytes (errors: MessagePackEncode)
//   static GraphResult<json> to_json(S&&);              for the default reducer (errors: Serialization)
//   static GraphResult<S> from_json(json&&);
template <class S>
struct StateTraits;

// A node: called with its own copy of the state; may be run by several threads at once. It should
// return soon after `cancel` is cancelled (its result is then discarded).
template <class S>
class Node {
public:
    virtual ~Node() = default;
    virtual GraphResult<NodeOutput> run(S state, const rt::CancelToken& cancel) const = 0;
};

// A conditional edge's router: the names of the successors for a state. Never fails.
template <class S>
class Router {
public:
    virtual ~Router() = default;
    virtual std::vector<std::string> route(const S& state) const = 0;
};

// One outgoing edge: a static target, or a router when `router` is set.
template <class S>
struct Edge {
    std::string target;
    std::shared_ptr<const Router<S>> router;

    static Edge to(std::string target) { return Edge{std::move(target), nullptr}; }
    static Edge routed(std::shared_ptr<const Router<S>> router) { return Edge{{}, std::move(router)}; }
};

template <class S>
using Reducer = std::function<GraphResult<S>(S state, json update)>;

// The merge rule every graph of the system uses, on the state's JSON form.
template <class S>
GraphResult<S> default_reducer(S state, json update) {
    auto j = StateTraits<S>::to_json(std::move(state));
    if (!j) return fail(std::move(j.error()));
    merge_json_state(*j, std::move(update));
    return StateTraits<S>::from_json(std::move(*j));
}

template <class S>
struct StateGraph {
    NameMap<std::shared_ptr<const Node<S>>> nodes;
    NameMap<std::vector<Edge<S>>> edges;  // per source, in insertion order, duplicates kept
    Reducer<S> reducer = &default_reducer<S>;
    NameSet interrupt_before;
    NameSet interrupt_after;
    std::size_t max_parallel = 16;  // 0 is run as 1
    std::size_t recursion_limit = 25;

    void add_edge(std::string from, std::string to) { edges[std::move(from)].push_back(Edge<S>::to(std::move(to))); }
    void add_router(std::string from, std::shared_ptr<const Router<S>> router) {
        edges[std::move(from)].push_back(Edge<S>::routed(std::move(router)));
    }
};

// A frozen definition with its checkpoint store; cheap to copy (both shared).
template <class S>
struct CompiledGraph {
    std::shared_ptr<const StateGraph<S>> graph;
    std::shared_ptr<Checkpointer> checkpointer;
};

inline bool is_virtual_node(std::string_view name) { return name == kStart || name == kEnd; }

// Checks the definition (an entry edge exists; every edge source and static target is a node or a
// virtual one) and freezes it with a fresh in-memory checkpointer.
template <class S>
GraphResult<CompiledGraph<S>> compile(StateGraph<S> def) {
    if (def.edges.find(kStart) == def.edges.end()) return fail(GraphError::no_entry());
    const auto known = [&](const std::string& name) { return is_virtual_node(name) || def.nodes.contains(name); };
    for (const auto& [source, list] : def.edges) {
        if (!known(source)) return fail(GraphError::unknown_node(source));
        for (const Edge<S>& e : list) {
            if (!e.router && !known(e.target)) return fail(GraphError::unknown_node(e.target));
        }
    }
    return CompiledGraph<S>{std::make_shared<const StateGraph<S>>(std::move(def)),
                            std::make_shared<MemoryCheckpointer>()};
}

// The successors of `node` for `state`, in edge order: static targets, then each router's names as
// returned. Nothing is sorted, de-duplicated or checked.
template <class S>
std::vector<std::string> edge_targets(const StateGraph<S>& graph, std::string_view node, const S& state) {
    std::vector<std::string> out;
    auto it = graph.edges.find(node);
    if (it == graph.edges.end()) return out;
    for (const Edge<S>& e : it->second) {
        if (e.router) {
            auto names = e.router->route(state);
            out.insert(out.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
        } else {
            out.push_back(e.target);
        }
    }
    return out;
}

}  // namespace corvane::graph
