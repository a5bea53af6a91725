// corvane.graph: Python callables as graph nodes and routers, compiled graphs as sub-graph nodes,
// and the Send packets that nodes return.
#pragma once

#include <memory>
#include <string>

#include "graph/json_state.hpp"
#include "python/frame.hpp"

namespace corvane::py::graph_binding {

using graph::json;

// The value of a `Send` object (the class is in graph.cpp).
struct SendValue {
    static constexpr bool holds_python = true;
    std::string goto_;
    KeptRef update;  // kept unconverted until a node's result is read
};
ClassSpec& send_spec();

// Calls `func` with the state as a dict (running a coroutine result with asyncio.run) and reads
// the result: None, a dict with `__update__` / `__goto__` / `__sends__`, any other dict (the
// update), anything else ({"value": result}). Failures: "node `{}` failed: {}".
std::shared_ptr<const graph::Node<json>> make_python_node(std::string name, KeptRef func);
// Calls `router` with the state as a dict: a str or the str items of a list; anything else, and
// every failure, gives no names.
std::shared_ptr<const graph::Router<json>> make_python_router(KeptRef router);
// Runs `sub` to its end on the node's state (own thread id, no events); its final state is the
// update. Failures: "subgraph: {}".
std::shared_ptr<const graph::Node<json>> make_subgraph_node(graph::CompiledGraph<json> sub);

}  // namespace corvane::py::graph_binding
