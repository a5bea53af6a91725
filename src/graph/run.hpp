// One run of a compiled graph: its record, its thread id and its event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "graph/graph.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"

namespace corvane::graph {

struct GraphStart {
    std::string thread_id;
};
struct NodeStart {
    std::string node;
    std::uint64_t step = 0;
};
struct NodeEnd {
    std::string node;
    std::uint64_t step = 0;
    json update;
};
struct NodeError {
    std::string node;
    std::uint64_t step = 0;
    std::string error;
};
struct Interrupt {
    std::string node;
    std::uint64_t step = 0;
    json payload;
};
struct Custom {
    std::string node;
    std::string name;
    json payload;
};
struct GraphEnd {
    std::string thread_id;
    std::uint64_t steps = 0;
};

// Alternatives in this order; event_type_name gives each one's type name ("graph_start", ...).
using GraphEvent = std::variant<GraphStart, NodeStart, NodeEnd, NodeError, Interrupt, Custom, GraphEnd>;
std::string_view event_type_name(const GraphEvent& event) noexcept;

// A thread id for a run that was given none: "t" and the current Unix time in milliseconds, made
// unique within the process (a later id is at least one more than the one before), so two runs
// started in the same millisecond never share a thread's checkpoints.
std::string next_thread_id();

// The record of one run, used by one task at a time (the entry, then the scheduler).
template <class S>
struct GraphRun {
    std::string thread_id;
    std::shared_ptr<const StateGraph<S>> graph;
    std::shared_ptr<Checkpointer> checkpointer;
    rt::CancelToken caller;    // the entry's caller: when it ends, the run stops waiting and fails
    rt::CancelSource cancel;   // the run's own token (a child of `caller`); node tasks get children
    std::optional<rt::Sender<GraphEvent>> events;  // only for streamed runs
    std::uint64_t step = 0;                        // supersteps started
    bool skip_interrupt_before = false;            // set by resume for its first superstep
};

template <class S>
GraphRun<S> new_graph_run(const CompiledGraph<S>& compiled, std::optional<std::string> thread_id,
                          const rt::CancelToken& caller = {}) {
    return GraphRun<S>{thread_id ? std::move(*thread_id) : next_thread_id(),
                       compiled.graph,
                       compiled.checkpointer,
                       caller,
                       rt::CancelSource(caller),
                       std::nullopt,
                       0,
                       false};
}

// Sends `event` to the consumer, waiting while the channel is full; without a consumer, or when it
// has gone away, the event is dropped. Only the end of `caller` cuts the wait short: a run that was
// cancelled (a node failed) still reports every task it started.
inline void send_event(const std::optional<rt::Sender<GraphEvent>>& events, GraphEvent event,
                       const rt::CancelToken& caller) {
    if (events) (void)events->send(std::move(event), caller);
}

template <class S>
void emit_event(const GraphRun<S>& run, GraphEvent event) {
    send_event(run.events, std::move(event), run.caller);
}

}  // namespace corvane::graph
