/*
 * Builds the outputs that nodes hand back, turns tasks into text or splits them by kind, and moves
 * state between steps as JSON deltas. json_state_changes reduces a before and after pair to an
 * update, and merge_json_state folds an update into a state. The two depend on each other: the
 * merge appends arrays, so the diff has to send only the new tail of an array that grew. The
 * functions share no state and work on what the caller passes in.
 */
#include "graph/types.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/json_write.hpp"

namespace corvane::graph {

NodeOutput node_output_from_update(json update) { return NodeOutput{std::move(update), std::nullopt, {}}; }

NodeOutput node_output_goto(NodeOutput out, std::string target) {
    // Created on the first target only, so chained calls add up: "a" then "b" gives both.
    if (!out.goto_) out.goto_.emplace();
    out.goto_->push_back(std::move(target));
    return out;
}

NodeOutput node_output_send(NodeOutput out, Send send) {
    out.sends.push_back(std::move(send));
    return out;
}

std::string describe_task(const NodeTask& task) {
    std::string out;
    if (task.forked) {
        out = "Forked { node: ";
        core::append_json_string(out, task.node);
        out += ", override_update: ";
        core::json_dump_to(out, task.override_update);
        out += " }";
    } else {
        out = "Normal(";
        core::append_json_string(out, task.node);
        out += ')';
    }
    return out;
}

std::string describe_tasks(const std::vector<NodeTask>& tasks) {
    std::string out = "[";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i) out += ", ";
        out += describe_task(tasks[i]);
    }
    out += ']';
    return out;
}

SplitTasks split_tasks(const std::vector<NodeTask>& tasks) {
    SplitTasks out;
    for (const NodeTask& t : tasks) {
        if (t.forked) {
            out.sends.push_back(Send{t.node, t.override_update});
        } else {
            out.names.push_back(t.node);
        }
    }
    return out;
}

std::uint64_t now_ms() noexcept {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = duration_cast<seconds>(since);
    // Only the part below one second is turned into nanoseconds, so 12.3456789 s becomes 12000 +
    // 345.
    auto nanos = duration_cast<nanoseconds>(since - secs);
    return std::uint64_t(secs.count()) * 1000 + std::uint64_t(nanos.count()) / 1'000'000;
}

json json_state_changes(const json& before, json after) {
    if (!before.is_object() || !after.is_object()) return after;
    json changes = json::object();
    // Walks `after` only: a key found just in `before` is not reported, since a merge has no way
    // to delete it.
    for (auto& [key, value] : after.get_ref<json::object_t&>()) {
        auto it = before.find(key);
        if (it == before.end()) {
            changes.emplace(key, std::move(value));
            continue;
        }
        if (*it == value) continue;
        if (it->is_array() && value.is_array()) {
            const auto& old = it->get_ref<const json::array_t&>();
            auto& now = value.get_ref<json::array_t&>();
            // The old array must be an exact prefix: [1,2] to [1,2,3] yields [3], which the merge
            // appends.
            if (now.size() > old.size() && std::equal(old.begin(), old.end(), now.begin())) {
                changes.emplace(key, json::array_t(std::make_move_iterator(now.begin() + std::ptrdiff_t(old.size())),
                                                   std::make_move_iterator(now.end())));
                continue;
            }
        }
        changes.emplace(key, std::move(value));
    }
    return changes;
}

void merge_json_state(json& state, json&& update) {
    if (!state.is_object() || !update.is_object()) return;
    auto& target = state.get_ref<json::object_t&>();
    for (auto& [key, value] : update.get_ref<json::object_t&>()) {
        auto it = target.find(key);
        if (it == target.end()) {
            target.emplace(key, std::move(value));
        } else if (it->second.is_array() && value.is_array()) {
            auto& dst = it->second.get_ref<json::array_t&>();
            auto& src = value.get_ref<json::array_t&>();
            dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
        } else {
            // Nested objects are replaced, not merged: {"a":{"x":1}} updated with {"a":{"y":2}}
            // ends as {"a":{"y":2}}.
            it->second = std::move(value);
        }
    }
}

}  // namespace corvane::graph
