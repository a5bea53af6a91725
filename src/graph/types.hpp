// The values a graph run passes around: node outputs, fan-out packets, the tasks of a superstep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::graph {

using json = nlohmann::json;

// The virtual entry and end nodes; neither is ever a real node.
inline constexpr std::string_view kStart = "__start__";
inline constexpr std::string_view kEnd = "__end__";

// Hash maps and sets keyed by node name, looked up by string_view without a copy.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// A fan-out packet: run `node` once more in the next superstep, on the state merged with `update`.
struct Send {
    std::string node;
    json update;
    friend bool operator==(const Send&, const Send&) = default;
};

// What one node run produced.
struct NodeOutput {
    json update;                                    // the state delta; null: no update
    std::optional<std::vector<std::string>> goto_;  // present: replaces edge routing (also when empty)
    std::vector<Send> sends;
};

NodeOutput node_output_from_update(json update);
NodeOutput node_output_goto(NodeOutput out, std::string target);
NodeOutput node_output_send(NodeOutput out, Send send);

// One task of a superstep: a node on the shared state, or (forked) on the state merged with an
// override.
struct NodeTask {
    std::string node;
    bool forked = false;
    json override_update;  // forked tasks only

    static NodeTask normal(std::string node) { return NodeTask{std::move(node), false, nullptr}; }
    static NodeTask fork(std::string node, json update) { return NodeTask{std::move(node), true, std::move(update)}; }
    friend bool operator==(const NodeTask&, const NodeTask&) = default;
};

// Text form for diagnostics: Normal("a") or Forked { node: "b", override_update: {"x":1} }.
std::string describe_task(const NodeTask& task);
std::string describe_tasks(const std::vector<NodeTask>& tasks);

// The names of the normal tasks and the (node, override) pairs of the forked ones, each in order.
struct SplitTasks {
    std::vector<std::string> names;
    std::vector<Send> sends;
};
SplitTasks split_tasks(const std::vector<NodeTask>& tasks);

// Wall-clock milliseconds since 1970 (0 before it).
std::uint64_t now_ms() noexcept;

// The reducer's merge, in place: object into object key by key, arrays appended, other values
// replaced; any other combination leaves `state` as it was.
void merge_json_state(json& state, json&& update);
// The update that merge_json_state turns `before` into `after` with: the keys `after` adds or whose
// value it changes, and of an array that only grew, just its new items. Keys left alone are left
// out, so merging the changes of a state that went through merges repeats nothing.
json json_state_changes(const json& before, json after);

}  // namespace corvane::graph
