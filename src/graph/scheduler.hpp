// Running a compiled graph: the superstep loop and the entries for invoke and stream.
//
// These are declared for any state type and instantiated in this area for the JSON-object state
// (json_state.hpp) and the agent state (agent_state.hpp); scheduler_impl.hpp holds the bodies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/run.hpp"

namespace corvane::graph {

// Runs supersteps from `frontier` until nothing is left, an interrupt stops the run, a node fails
// or the recursion limit is reached. Node tasks run on the runtime current on this thread (else
// the shared one), at most max_parallel at a time; a checkpoint is stored after every superstep.
template <class S>
GraphResult<S> superstep_loop(S state, std::vector<NodeTask> frontier, GraphRun<S>& run);

// Emits graph_start, runs from the edges of "__start__", and emits graph_end on success.
template <class S>
GraphResult<S> run_from_start(GraphRun<S>& run, S state);

// Runs the graph to its end without an event consumer. A run given no thread id gets a fresh one,
// and its checkpoints are dropped when it ends (success, failure or interrupt). Cancelling `caller`
// makes the run stop waiting, abort its node tasks and fail with Cancelled.
template <class S>
GraphResult<S> graph_invoke(const CompiledGraph<S>& compiled, S state, std::optional<std::string> thread_id,
                            const rt::CancelToken& caller = {});

// As graph_invoke with `events` as the consumer; the outcome shows only in the events. A generated
// thread id is reported by graph_start, so its checkpoints are kept. The channel closes once this
// returns and the run's node tasks have ended.
template <class S>
void graph_stream(const CompiledGraph<S>& compiled, S state, std::optional<std::string> thread_id,
                  rt::Sender<GraphEvent> events, const rt::CancelToken& caller = {});

}  // namespace corvane::graph
