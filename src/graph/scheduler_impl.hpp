// The bodies of the scheduler's templates. Include only where a state type is instantiated.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/trace.hpp"
#include "graph/scheduler.hpp"
#include "graph/step_batch.hpp"

namespace corvane::graph {

namespace detail {

inline constexpr std::string_view kTraceTarget = "corvane_graph::scheduler";

// Drops "__end__" tasks and repeated normal tasks (forked ones always stay), keeping the order.
void prepare_frontier(std::vector<NodeTask>& frontier);
// Threads for max_parallel: 0 runs as 1; beyond what any frontier can use there is no difference.
std::size_t permit_count(std::size_t max_parallel) noexcept;
void trace_join_error(const std::string& text);
void trace_superstep_done(std::uint64_t step, const std::vector<NodeTask>& next);

// Clears a thread when it goes out of scope (nothing when `store` is null).
struct DropThread {
    Checkpointer* store;
    const std::string& thread_id;
    ~DropThread() {
        if (!store) return;
        try {
            (void)store->clear_thread(thread_id);
        } catch (...) {  // a store that cannot even fail cleanly keeps the thread
        }
    }
};

template <class S>
GraphResult<void> put_checkpoint(const GraphRun<S>& run, const S& state, const std::vector<NodeTask>& frontier,
                                 std::optional<PendingInterrupt> interrupt, std::uint64_t step) {
    auto bytes = StateTraits<S>::encode(state);
    if (!bytes) return fail(std::move(bytes.error()));
    SplitTasks split = split_tasks(frontier);
    return run.checkpointer->put(Checkpoint{run.thread_id, step, std::move(*bytes), std::move(split.names),
                                            std::move(split.sends), std::move(interrupt), now_ms()});
}

// The body of one node task, once its start is announced: run the node unless the run was
// cancelled, and report a cancellation that happened meanwhile as Cancelled (the output is then
// discarded).
template <class S>
NodeTaskResult run_node_task(std::string name, const std::shared_ptr<const Node<S>>& node, S input,
                             std::uint64_t step, const rt::CancelToken& cancel) {
    std::optional<core::trace::Span> span;
    if (core::trace::enabled(core::trace::Level::Info, kTraceTarget)) {
        span.emplace(core::trace::Level::Info, kTraceTarget, "node",
                     std::initializer_list<core::trace::Field>{{"name", name}, {"step", step}});
    }
    if (cancel.cancelled()) return {std::move(name), fail(GraphError::cancelled())};
    auto result = node->run(std::move(input), cancel);
    if (cancel.cancelled()) return {std::move(name), fail(GraphError::cancelled())};
    return {std::move(name), std::move(result)};
}

// run_node_task on this thread, with a thrown exception reported as a task's abnormal end.
template <class S>
std::expected<NodeTaskResult, rt::JoinError> run_in_place(std::string name, const std::shared_ptr<const Node<S>>& node,
                                                          S input, std::uint64_t step,
                                                          const rt::CancelToken& cancel) {
    try {
        return run_node_task<S>(std::move(name), node, std::move(input), step, cancel);
    } catch (const std::exception& e) {
        return std::unexpected(rt::JoinError{rt::JoinError::Kind::panicked, std::string("task panicked: ") + e.what()});
    } catch (...) {
        return std::unexpected(rt::JoinError{rt::JoinError::Kind::panicked, "task panicked: unknown exception"});
    }
}

}  // namespace detail

template <class S>
GraphResult<S> superstep_loop(S state, std::vector<NodeTask> frontier, GraphRun<S>& run) {
    const StateGraph<S>& g = *run.graph;
    for (;;) {
        // The limit is tested before the frontier: a run completes only when its frontier empties
        // after fewer than recursion_limit supersteps.
        if (run.step >= g.recursion_limit) {
            return fail(GraphError::other(fmt::format("recursion limit ({}) reached", g.recursion_limit)));
        }
        detail::prepare_frontier(frontier);
        if (frontier.empty()) return state;

        const bool skip_before = std::exchange(run.skip_interrupt_before, false);
        if (!skip_before && !g.interrupt_before.empty()) {
            for (const NodeTask& t : frontier) {
                if (!g.interrupt_before.contains(t.node)) continue;
                if (auto r = detail::put_checkpoint(run, state, frontier, PendingInterrupt{t.node, nullptr}, run.step);
                    !r) {
                    return fail(std::move(r.error()));
                }
                emit_event(run, Interrupt{t.node, run.step, nullptr});
                return fail(GraphError::interrupted(t.node));
            }
        }
        const std::uint64_t step = ++run.step;

        // Input states first: an unknown node or a failing override merge ends the call before
        // anything runs.
        std::vector<std::pair<const std::shared_ptr<const Node<S>>*, S>> inputs;
        inputs.reserve(frontier.size());
        for (const NodeTask& t : frontier) {
            auto it = g.nodes.find(t.node);
            if (it == g.nodes.end()) return fail(GraphError::unknown_node(t.node));
            S input = state;
            if (t.forked && !t.override_update.is_null()) {
                auto merged = g.reducer(std::move(input), t.override_update);
                if (!merged) return fail(std::move(merged.error()));
                input = std::move(*merged);
            }
            inputs.emplace_back(&it->second, std::move(input));
        }

        std::vector<NodeTask> next;
        std::optional<GraphError> failure;
        // Handles one finished task (in completion order), sending its end. A returned stop ends the
        // call at once, its last event (if any) sent after the ends of the tasks that started.
        auto finish = [&](const std::string& task_node,
                          std::expected<detail::NodeTaskResult, rt::JoinError> done) -> std::optional<detail::StepStop> {
            if (!done) {
                const rt::JoinError& je = done.error();
                if (je.kind == rt::JoinError::Kind::cancelled) {
                    // Cancelled while it waited for a permit: reported as if it had started and
                    // then seen the cancellation.
                    if (run.events) {
                        emit_event(run, NodeStart{task_node, step});
                        emit_event(run, NodeError{task_node, step, GraphError::cancelled().to_string()});
                    }
                    if (!failure) failure = GraphError::cancelled();
                    return std::nullopt;
                }
                detail::trace_join_error(je.text);
                GraphError panicked = GraphError::node_panicked(je.text);
                // A stream reports it as any failed node, or it would just end with no word why.
                if (run.events) emit_event(run, NodeError{task_node, step, panicked.to_string()});
                if (!failure) failure = std::move(panicked);
                return std::nullopt;
            }
            std::string& name = done->node;
            GraphResult<NodeOutput>& result = done->result;
            if (!result) {
                // A failing node cancels the superstep's other tasks but does not stop it: each
                // is still announced and ended, those not started by now as "cancelled" without
                // running. The cancellation goes first, so any start the stream shows after this
                // error is one of those.
                run.cancel.cancel();
                if (run.events) emit_event(run, NodeError{name, step, result.error().to_string()});
                if (!failure) failure = std::move(result.error());
                return std::nullopt;
            }
            NodeOutput& out = *result;
            if (run.events) emit_event(run, NodeEnd{name, step, out.update});
            if (!out.update.is_null()) {
                auto merged = g.reducer(std::move(state), std::move(out.update));
                if (!merged) return detail::StepStop{std::move(merged.error()), std::nullopt};
                state = std::move(*merged);
            }
            if (out.goto_) {
                for (std::string& n : *out.goto_) next.push_back(NodeTask::normal(std::move(n)));
            } else {
                for (std::string& n : edge_targets(g, name, state)) next.push_back(NodeTask::normal(std::move(n)));
            }
            for (Send& s : out.sends) next.push_back(NodeTask::fork(std::move(s.node), std::move(s.update)));
            if (g.interrupt_after.contains(name)) {
                if (auto r = detail::put_checkpoint(run, state, next, PendingInterrupt{name, nullptr}, step); !r) {
                    return detail::StepStop{std::move(r.error()), std::nullopt};
                }
                // Sent once the siblings that started have their ends (the batch cancels them).
                return detail::StepStop{GraphError::interrupted(name), Interrupt{name, step, nullptr}};
            }
            return std::nullopt;
        };

        if (inputs.size() == 1) {
            // A lone task has nobody to run beside: it runs right here, which spares two thread
            // hand-offs per superstep; what it reports is the same.
            auto& [node, input] = inputs.front();
            if (run.events) emit_event(run, NodeStart{frontier.front().node, step});
            auto done = detail::run_in_place<S>(frontier.front().node, *node, std::move(input), step,
                                                run.cancel.token());
            if (auto stop = finish(frontier.front().node, std::move(done))) {
                if (stop->last_event) emit_event(run, std::move(*stop->last_event));
                return fail(std::move(stop->error));
            }
        } else {
            auto runtime = rt::current_or_shared();
            if (!runtime) return fail(GraphError::other(runtime.error().message));
            std::vector<typename detail::StepBatch<S>::Item> items;
            items.reserve(inputs.size());
            for (std::size_t i = 0; i < inputs.size(); ++i)
                items.push_back({frontier[i].node, *inputs[i].first, std::move(inputs[i].second)});
            auto batch = std::make_shared<detail::StepBatch<S>>(std::move(items), step, run.events, run.caller,
                                                                run.cancel.token(),
                                                                detail::permit_count(g.max_parallel), *runtime);
            using FinishFn = decltype(finish);
            struct Ctx {
                FinishFn& handle;
                const std::vector<NodeTask>& tasks;
            } ctx{finish, frontier};
            detail::Finisher finisher{&ctx, [](void* p, std::size_t index, detail::TaskDone done) {
                                          auto& c = *static_cast<Ctx*>(p);
                                          return c.handle(c.tasks[index].node, std::move(done));
                                      }};
            if (auto stopped = batch->drive(finisher, run.caller)) return fail(std::move(*stopped));
        }
        if (failure) return fail(std::move(*failure));
        if (auto r = detail::put_checkpoint(run, state, next, std::nullopt, step); !r) return fail(std::move(r.error()));
        detail::trace_superstep_done(step, next);
        frontier = std::move(next);
    }
}

template <class S>
GraphResult<S> run_from_start(GraphRun<S>& run, S state) {
    emit_event(run, GraphStart{run.thread_id});
    std::vector<NodeTask> frontier;
    for (std::string& n : edge_targets(*run.graph, kStart, state)) frontier.push_back(NodeTask::normal(std::move(n)));
    auto result = superstep_loop(std::move(state), std::move(frontier), run);
    if (result) emit_event(run, GraphEnd{run.thread_id, run.step});
    return result;
}

template <class S>
GraphResult<S> graph_invoke(const CompiledGraph<S>& compiled, S state, std::optional<std::string> thread_id,
                            const rt::CancelToken& caller) {
    const bool unnamed = !thread_id;
    GraphRun<S> run = new_graph_run(compiled, std::move(thread_id), caller);
    // Nobody learns the id of a run given none, so nobody could ever read, resume or clear its
    // checkpoints: they go when it ends, however it ends.
    detail::DropThread drop{unnamed ? run.checkpointer.get() : nullptr, run.thread_id};
    return run_from_start(run, std::move(state));
}

template <class S>
void graph_stream(const CompiledGraph<S>& compiled, S state, std::optional<std::string> thread_id,
                  rt::Sender<GraphEvent> events, const rt::CancelToken& caller) {
    GraphRun<S> run = new_graph_run(compiled, std::move(thread_id), caller);
    run.events.emplace(std::move(events));
    auto result = run_from_start(run, std::move(state));
    // A refused thread ended the run: the stream says so after what it delivered, never as if
    // complete (its read raises the refusal).
    if (!result && result.error().kind() == GraphError::Kind::NoThread) run.events->close_refused(result.error().os_error());
}

// Instantiates the run entries for state type S (in one .cpp per state type).
#define CORVANE_GRAPH_INSTANTIATE(S)                                                                            \
    template GraphResult<S> superstep_loop<S>(S, std::vector<NodeTask>, GraphRun<S>&);                         \
    template GraphResult<S> run_from_start<S>(GraphRun<S>&, S);                                                 \
    template GraphResult<S> graph_invoke<S>(const CompiledGraph<S>&, S, std::optional<std::string>,            \
                                            const rt::CancelToken&);                                            \
    template void graph_stream<S>(const CompiledGraph<S>&, S, std::optional<std::string>, rt::Sender<GraphEvent>, \
                                  const rt::CancelToken&);

}  // namespace corvane::graph
