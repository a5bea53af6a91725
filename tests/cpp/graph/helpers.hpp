// Small C++ nodes and routers for driving the engine in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graph/json_state.hpp"
#include "rt/cancel.hpp"

namespace corvane::graph::testing {

using NodeFn = std::function<GraphResult<NodeOutput>(json state, const rt::CancelToken& cancel)>;

// Adapts a callable to the node interface. run() is const, so any state a test wants to change has
// to be captured by reference or pointer.
class FnNode final : public Node<json> {
public:
    explicit FnNode(NodeFn fn) : fn_(std::move(fn)) {}
    GraphResult<NodeOutput> run(json state, const rt::CancelToken& cancel) const override {
        return fn_(std::move(state), cancel);
    }

private:
    NodeFn fn_;
};

// Adapts a callable that maps the state to target names; it sees the state by const reference and
// cannot alter it.
class FnRouter final : public Router<json> {
public:
    explicit FnRouter(std::function<std::vector<std::string>(const json&)> fn) : fn_(std::move(fn)) {}
    std::vector<std::string> route(const json& state) const override { return fn_(state); }

private:
    std::function<std::vector<std::string>(const json&)> fn_;
};

inline std::shared_ptr<const Node<json>> node(NodeFn fn) { return std::make_shared<const FnNode>(std::move(fn)); }

// A node that merges a fixed update.
inline std::shared_ptr<const Node<json>> update_node(json update) {
    // The closure holds its own copy of the update and passes it on unchanged, so the node gives
    // the same output on every run, whatever the state.
    return node([update](json, const rt::CancelToken&) -> GraphResult<NodeOutput> {
        return node_output_from_update(update);
    });
}

inline std::shared_ptr<const Router<json>> router(std::function<std::vector<std::string>(const json&)> fn) {
    return std::make_shared<const FnRouter>(std::move(fn));
}

// Throws with the compile error's text, so a badly built fixture ends the test at once instead of
// handing back an unusable graph.
inline CompiledGraph<json> must_compile(StateGraph<json> g) {
    auto c = compile(std::move(g));
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
}

}  // namespace corvane::graph::testing
