/*
 * Helpers for the superstep loop that need no state type: the frontier is compacted in place
 * before its tasks run, the thread count is bounded, and trace events are written.
 */
#include "graph/scheduler_impl.hpp"

#include "core/keyed_hash.hpp"

namespace corvane::graph::detail {

void prepare_frontier(std::vector<NodeTask>& frontier) {
    // Runs before the names are checked against the graph's nodes: a router may return any names,
    // a model's among them.
    core::KeyedSet<std::string> seen;
    std::size_t out = 0;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        NodeTask& t = frontier[i];
        if (t.node == kEnd) continue;
        // A fork never enters `seen`, so fork a, a, a keeps the fork and one normal a.
        if (!t.forked && !seen.insert(t.node).second) continue;
        // Until something is dropped, out equals i, and a self-move could empty the task.
        if (out != i) frontier[out] = std::move(t);
        ++out;
    }
    frontier.resize(out);
}

std::size_t permit_count(std::size_t max_parallel) noexcept {
    return std::clamp<std::size_t>(max_parallel, 1, std::size_t(1) << 30);
}

void trace_join_error(const std::string& text) {
    using namespace core::trace;
    if (!enabled(Level::Warn, kTraceTarget)) return;
    event(Level::Warn, kTraceTarget, fmt::format("node join error: {}", text));
}

void trace_superstep_done(std::uint64_t step, const std::vector<NodeTask>& next) {
    using namespace core::trace;
    if (!enabled(Level::Debug, kTraceTarget)) return;
    // Built only after the level check, sparing the work when Debug is off.
    std::string text = describe_tasks(next);
    event(Level::Debug, kTraceTarget, "superstep done", {{"step", step}, {"next", text}});
}

}  // namespace corvane::graph::detail
