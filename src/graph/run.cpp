/*
 * Names the graph events and hands out thread ids that are unique within the process.
 */
#include "graph/run.hpp"

#include <algorithm>
#include <atomic>

namespace corvane::graph {

std::string_view event_type_name(const GraphEvent& event) noexcept {
    // Indexed by the variant's alternative, so the order must match GraphEvent.
    static constexpr std::string_view kNames[] = {"graph_start", "node_start", "node_end", "node_error",
                                                  "interrupt",   "custom",     "graph_end"};
    return kNames[event.index()];
}

std::string next_thread_id() {
    static std::atomic<std::uint64_t> last{0};
    const std::uint64_t now = now_ms();
    std::uint64_t prev = last.load(std::memory_order_relaxed);
    std::uint64_t id;
    do {
        // With 1000 as the last id, a call at 1000 gets 1001. A failed exchange reloads prev, so
        // the id is recomputed.
        id = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, id, std::memory_order_relaxed));
    return "t" + std::to_string(id);
}

}  // namespace corvane::graph
