// corvane.graph: StateGraph (the builder), CompiledGraph, GraphStream and Send.
//
// The state of a Python graph is a JSON object. Nodes and routers are Python callables run on
// runtime threads under the interpreter lock; everything else (scheduling, merging, checkpoints)
// runs with the lock released.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/json_state.hpp"
#include "graph/render.hpp"
#include "python/channel_iter.hpp"
#include "python/convert.hpp"
#include "python/frame.hpp"
#include "python/graph_nodes.hpp"
#include "python/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::py::graph_binding {
namespace {

using Graph = graph::StateGraph<json>;
using Compiled = graph::CompiledGraph<json>;

// Wraps the definition in an optional so that compile() can take it away while the Python object
// lives on; later calls then find it empty and raise.
struct StateGraphValue {
    static constexpr bool holds_python = true;  // nodes and routers
    std::optional<Graph> def;  // absent once compiled
};
// Runs copy `compiled` into their own closures, so a run does not reach back into this Python
// object while the interpreter lock is released.
struct CompiledGraphValue {
    static constexpr bool holds_python = true;
    Compiled compiled;
};
// The cell holds the receiving end of the event channel and the interrupt handle of the run that
// fills it.
struct GraphStreamValue {
    static constexpr bool holds_python = true;  // its run holds the graph
    std::shared_ptr<ChannelCell<graph::GraphEvent>> cell;
};

// Declared ahead because the methods need the specs for borrowing, while the specs need the method
// tables, which name the methods.
ClassSpec& state_graph_spec();
ClassSpec& compiled_graph_spec();
ClassSpec& graph_stream_spec();

// ------------------------------------------------------------------------- result conversion

PyObject* check_dict(PyObject* o) {
    // Returns its argument unchanged, still borrowed, so that it can serve as the converter passed
    // to convert_arg().
    if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
    return o;
}


// Does not return. RuntimeError is the default; rewind_to and fork_at pass ValueError.
[[noreturn]] void raise_graph_error(const graph::GraphError& e, PyObject* type = PyExc_RuntimeError) {
    raise(type, e.to_string());
}

// Python callers get a dict whatever the state is: an object converts directly, and any other JSON
// value is wrapped, so a state of 5 comes back as {"value": 5}.
PyObject* state_to_dict(const json& state) {
    if (state.is_object()) return json_to_py(state);
    Ref v = Ref::check(json_to_py(state));
    Ref d = Ref::check(PyDict_New());
    // PyDict_SetItemString takes its own reference and does not steal, so `v` and `d` still
    // release theirs if this throws.
    if (PyDict_SetItemString(d.get(), "value", v.get()) < 0) throw PyErrSet{};
    return d.release();
}

// A dict built key by key in a fixed order; each value is a new reference, which set() takes.
class DictBuilder {
public:
    DictBuilder() : d_(Ref::check(PyDict_New())) {}
    // Takes ownership of `value`, and accepts null from a failed conversion: the check then
    // throws. This lets the helpers below pass a fresh CPython result straight in. The dict adds
    // its own reference, and `v` drops the one handed over.
    DictBuilder& set(const char* key, PyObject* value) {
        Ref v = Ref::check(value);
        if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw PyErrSet{};
        return *this;
    }
    DictBuilder& str(const char* key, std::string_view value) { return set(key, from_string(value)); }
    DictBuilder& u64(const char* key, std::uint64_t value) { return set(key, PyLong_FromUnsignedLongLong(value)); }
    DictBuilder& value(const char* key, const json& v) { return set(key, json_to_py(v)); }
    // Hands the dict to the caller and leaves the builder empty, so it has to be the last call.
    PyObject* release() { return d_.release(); }

private:
    Ref d_;
};

// Writes `type` first, then the fields of the event's kind. A node's end, for example, gives type,
// node, step and update, in that order.
PyObject* event_to_dict(const graph::GraphEvent& event) {
    DictBuilder d;
    d.str("type", graph::event_type_name(event));
    std::visit(
        [&d](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // `if constexpr` is required: the event types have different members, and an ordinary
            // `if` would have to compile each branch for each type.
            if constexpr (std::is_same_v<E, graph::GraphStart>) {
                d.str("thread_id", e.thread_id);
            } else if constexpr (std::is_same_v<E, graph::NodeStart>) {
                d.str("node", e.node).u64("step", e.step);
            } else if constexpr (std::is_same_v<E, graph::NodeEnd>) {
                d.str("node", e.node).u64("step", e.step).value("update", e.update);
            } else if constexpr (std::is_same_v<E, graph::NodeError>) {
                d.str("node", e.node).u64("step", e.step).str("error", e.error);
            } else if constexpr (std::is_same_v<E, graph::Interrupt>) {
                d.str("node", e.node).u64("step", e.step).value("payload", e.payload);
            } else if constexpr (std::is_same_v<E, graph::Custom>) {
                d.str("node", e.node).str("name", e.name).value("payload", e.payload);
            } else {
                // Takes whatever event type is not named above. A type added to the variant lands
                // here too, and compiles only if it has `thread_id` and `steps`.
                d.str("thread_id", e.thread_id).u64("steps", e.steps);
            }
        },
        event);
    return d.release();
}

// `state` is passed separately because the checkpoint itself holds it in encoded form;
// cg_state_history() decodes it beforehand.
PyObject* checkpoint_to_dict(const graph::Checkpoint& cp, const json& state) {
    DictBuilder d;
    d.str("thread_id", cp.thread_id).u64("step", cp.step).value("state", state);
    // Built even when there are no next nodes, so Python sees an empty list and not a missing key.
    Ref next = Ref::check(PyList_New(0));
    for (const std::string& n : cp.next_nodes) {
        Ref s = Ref::check(from_string(n));
        // PyList_Append adds its own reference, so `s` keeps and releases the one from
        // from_string().
        if (PyList_Append(next.get(), s.get()) < 0) throw PyErrSet{};
    }
    d.set("next_nodes", next.release());
    if (cp.pending_interrupt) {
        DictBuilder pi;
        pi.str("node", cp.pending_interrupt->node).value("payload", cp.pending_interrupt->payload);
        d.set("pending_interrupt", pi.release());
    } else {
        // set() consumes a reference, and None is borrowed here; without the increment, each
        // checkpoint lacking an interrupt would release a reference it never took. The key is
        // written in both cases, so readers need not test for it.
        Py_INCREF(Py_None);
        d.set("pending_interrupt", Py_None);
    }
    d.u64("ts_ms", cp.ts_ms);
    return d.release();
}

// ------------------------------------------------------------------------------- StateGraph

Graph& open_builder(Borrow<StateGraphValue>& me) {
    // The gate for the methods that edit the graph: once compile() has emptied the optional, they
    // raise. The returned reference points into the borrowed value, so it must not outlive `me`.
    if (!me->def) runtime_error("graph already compiled");
    return *me->def;
}

PyObject* state_graph_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_parallel", "recursion_limit"}, 0, "StateGraph");
        // Tests `a[0]` and not `a.opt(0)`: leaving the argument out selects the default, while an
        // explicit None goes to to_u64 like any other value.
        std::uint64_t max_parallel = a[0] ? convert_arg(a, 0, to_u64) : 16;
        std::uint64_t recursion_limit = a[1] ? convert_arg(a, 1, to_u64) : 25;
        Graph def;
        // Zero parallel nodes would mean no progress, so 0 is raised to 1. `recursion_limit` is
        // stored as given, 0 included.
        def.max_parallel = max_parallel == 0 ? 1 : max_parallel;
        def.recursion_limit = recursion_limit;
        return create_class_object(StateGraphValue{std::move(def)}, tp);
    });
}

PyObject* sg_add_node(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "func"}, 2, "add_node");
        // The methods that change the builder pass true as the third argument; the renderers,
        // which only read it, leave it out.
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        // Converted before the builder is checked, so a bad name is reported as such even on a
        // graph that is already compiled.
        std::string name = convert_arg(a, 0, to_string);
        Graph& g = open_builder(me);
        // Reads `name` before the next line moves it into the map.
        auto node = make_python_node(name, KeptRef::borrow(a[1]));
        // Adding a name a second time replaces the earlier node. Subgraphs go into the same map,
        // so a node and a subgraph of the same name replace each other as well.
        g.nodes.insert_or_assign(std::move(name), std::move(node));
        Py_RETURN_NONE;
    });
}

PyObject* sg_add_edge(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"from", "to"}, 2, "add_edge");
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        std::string from = convert_arg(a, 0, to_string);
        std::string to = convert_arg(a, 1, to_string);
        // Both names are passed on as they are; this method does not look them up among the nodes.
        open_builder(me).add_edge(std::move(from), std::move(to));
        Py_RETURN_NONE;
    });
}

PyObject* sg_add_conditional_edges(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"from", "router"}, 2, "add_conditional_edges");
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        std::string from = convert_arg(a, 0, to_string);
        Graph& g = open_builder(me);
        // The router is wrapped, not called: it first runs when a graph run reaches it.
        g.add_router(std::move(from), make_python_router(KeptRef::borrow(a[1])));
        Py_RETURN_NONE;
    });
}

PyObject* sg_add_subgraph(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "sub"}, 2, "add_subgraph");
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        std::string name = convert_arg(a, 0, to_string);
        // `sub` is declared outside the lambda so that the borrow lasts until the node is made.
        // Taking it inside convert_arg() ties a wrong type to the `sub` argument; the `, 0` merely
        // gives the converter a value to return.
        Borrow<CompiledGraphValue> sub;
        convert_arg(a, 1, [&](PyObject* o) { return sub.take(o, compiled_graph_spec()), 0; });
        Graph& g = open_builder(me);
        // `compiled` is not moved out, so the embedded CompiledGraph object keeps its graph and
        // can still be run by itself or embedded elsewhere.
        g.nodes.insert_or_assign(std::move(name), make_subgraph_node(sub->compiled));
        Py_RETURN_NONE;
    });
}

// set_entry, interrupt_before and interrupt_after: one node-name argument.
template <void (*Apply)(Graph&, std::string)>
PyObject* sg_name_method(PyObject* self, PyObject* args, PyObject* kw, const char* fname) {
    // The action is a template argument, so each wrapper below is a plain function that fits the
    // method table. `fname` is the method name handed to the argument parser.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"node"}, 1, fname);
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        std::string node = convert_arg(a, 0, to_string);
        Apply(open_builder(me), std::move(node));
        Py_RETURN_NONE;
    });
}

// An entry point is an ordinary edge from the start marker: set_entry("a") does the same as adding
// an edge from graph::kStart to "a".
void apply_entry(Graph& g, std::string node) { g.add_edge(std::string(graph::kStart), std::move(node)); }
void apply_before(Graph& g, std::string node) { g.interrupt_before.insert(std::move(node)); }
void apply_after(Graph& g, std::string node) { g.interrupt_after.insert(std::move(node)); }

PyObject* sg_set_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return sg_name_method<&apply_entry>(self, args, kw, "set_entry");
}
PyObject* sg_interrupt_before(PyObject* self, PyObject* args, PyObject* kw) {
    return sg_name_method<&apply_before>(self, args, kw, "interrupt_before");
}
PyObject* sg_interrupt_after(PyObject* self, PyObject* args, PyObject* kw) {
    return sg_name_method<&apply_after>(self, args, kw, "interrupt_after");
}

PyObject* sg_compile(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<StateGraphValue> me(self, state_graph_spec(), true);
        // Tests the optional directly because the code below needs the optional itself, to empty
        // it.
        if (!me->def) runtime_error("graph already compiled");
        // Moving out of the optional does not empty it: it would still test as present and hold a
        // moved-from graph. The reset is what makes later calls raise, and since it comes before
        // compiling, a graph that fails to compile leaves the builder closed too.
        Graph def = std::move(*me->def);
        me->def.reset();  // spent, whatever compiling says
        auto compiled = graph::compile(std::move(def));
        if (!compiled) raise_graph_error(compiled.error());
        return py_new(compiled_graph_spec(), CompiledGraphValue{std::move(*compiled)});
    });
}

template <bool Mermaid>
PyObject* sg_render(PyObject* self, PyObject*) {
    // One body serves to_mermaid and to_ascii; the flag selects the renderer and the matching
    // method name in the error. Rendering only reads the definition, so building can go on
    // afterwards.
    return guard([&]() -> PyObject* {
        Borrow<StateGraphValue> me(self, state_graph_spec());
        if (!me->def) {
            runtime_error(Mermaid ? "graph already compiled \u2014 use CompiledGraph.to_mermaid"
                                  : "graph already compiled \u2014 use CompiledGraph.to_ascii");
        }
        graph::GraphShape shape = graph::build_graph_shape(*me->def);
        return from_string(Mermaid ? graph::graph_to_mermaid(shape) : graph::graph_to_ascii(shape));
    });
}

// ---------------------------------------------------------------------------- CompiledGraph

// True when this thread is running an asyncio event loop (the loop then refuses asyncio.run).
bool event_loop_running_here() {
    Ref name = Ref::check(PyUnicode_FromString("asyncio"));
    // Looks in the table of loaded modules without importing. A null result is either an error,
    // told apart by PyErr_Occurred(), or a module that was never loaded.
    Ref asyncio = Ref::steal(PyImport_GetModule(name.get()));
    if (!asyncio) {
        if (PyErr_Occurred()) throw PyErrSet{};
        return false;  // never imported: no loop can run
    }
    // The underscore variant returns None when no loop is running in this thread, where
    // asyncio.get_running_loop would raise.
    Ref get = Ref::check(PyObject_GetAttrString(asyncio.get(), "_get_running_loop"));
    Ref loop = Ref::check(PyObject_CallObject(get.get(), nullptr));
    return loop.get() != Py_None;
}

// Runs a graph entry with the interpreter lock released. The engine runs a superstep's lone node
// on the thread that drives the run, here the caller's thread, which spares two thread hand-offs
// per superstep. A caller inside a running event loop gets the run moved to a runtime worker, so
// that coroutine nodes can still have their own loop.
template <class F>
auto run_entry(F entry) -> decltype(entry()) {
    // Without a loop here, the run stays on the caller's thread and a coroutine node can use
    // asyncio.run on it.
    if (!event_loop_running_here()) return allow_threads(entry);
    // The lock has to be released while waiting: nodes on the worker need it to run Python code,
    // and a caller that held it through join() would wait for them forever. The caller's thread,
    // and so its event loop, is blocked until the run ends.
    return allow_threads([&] {
        auto joined = rt::spawn(std::move(entry)).join();
        // This is a failure of the task itself. An error reported by the graph is part of the
        // joined value and is returned to the caller as usual.
        if (!joined) throw Fault(joined.error().text);
        return std::move(*joined);
    });
}

// Holds C++ values only, so it can move into a closure that runs without the interpreter lock.
struct RunArgs {
    json state;
    std::optional<std::string> thread_id;
};

// state: a dict (TypeError naming `state`); thread_id: None or a str; then the dict conversion,
// whose errors pass unchanged.
RunArgs run_args(const Args& a) {
    PyObject* state = convert_arg(a, 0, check_dict);
    RunArgs out;
    if (a.opt(1)) out.thread_id = convert_arg(a, 1, to_string);
    // Deep conversion comes last, after both arguments have passed their type checks. `state` is
    // still borrowed from the call's arguments at this point.
    out.state = dict_to_json_object(state);
    return out;
}

PyObject* cg_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"state", "thread_id"}, 1, "invoke");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        RunArgs ra = run_args(a);
        Compiled c = me->compiled;
        // The closure owns everything the run needs: a copy of the compiled graph, the state and
        // the thread id. run_entry() may move it to another thread, so it must not refer to locals
        // of this call.
        auto result = run_entry([c = me->compiled, state = std::move(ra.state), tid = std::move(ra.thread_id)]() mutable {
            return graph::graph_invoke(c, std::move(state), std::move(tid), interrupt_token());
        });
        // Raised here and not inside the closure, because setting a Python exception needs the
        // lock, which is held again once run_entry() has returned.
        if (!result) raise_graph_error(result.error());
        return state_to_dict(*result);
    });
}

PyObject* cg_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"state", "thread_id"}, 1, "stream");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        RunArgs ra = run_args(a);
        // Checked first, so that a runtime that cannot start raises from stream() itself, before a
        // channel or producer exists.
        if (auto shared = rt::Runtime::shared(); !shared) throw Fault(shared.error().message);
        // Up to 64 events can wait unread. The bound keeps a run that is faster than its reader
        // from piling up events without limit.
        auto [tx, rx] = rt::Channel<graph::GraphEvent>::bounded(64);
        // The run is a pump: it goes to the blocking pool and lives on its own, whatever happens to
        // the stream object.
        std::optional<std::string> refused;
        auto interrupts = start_stream_producer([&](InterruptSlot& slot) {
            // Gives back a reason when the producer was not accepted, and an empty optional
            // otherwise. `rx` is lent to this call, so it can move into the cell only afterwards.
            refused = spawn_producer([c = me->compiled, state = std::move(ra.state), tid = std::move(ra.thread_id),
                                      tx = std::move(tx), token = slot.token()]() mutable {
                graph::graph_stream(c, std::move(state), std::move(tid), std::move(tx), token);
            }, rx);
        });
        // The cell takes the receiver together with the interrupt handle, which ties the two to
        // the life of the stream object.
        auto cell = std::make_shared<ChannelCell<graph::GraphEvent>>(std::move(rx), std::move(interrupts));
        // A refusal is not raised from stream(); it is stored in the cell that iteration reads
        // from.
        cell->set_failure(std::move(refused));
        return py_new(graph_stream_spec(), GraphStreamValue{std::move(cell)});
    });
}

template <bool Mermaid>
PyObject* cg_render(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        // Goes through the same shape and renderers as StateGraph, so drawings made before and
        // after compiling have the same format.
        graph::GraphShape shape = graph::build_graph_shape(*me->compiled.graph);
        return from_string(Mermaid ? graph::graph_to_mermaid(shape) : graph::graph_to_ascii(shape));
    });
}

PyObject* cg_resume(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id", "update"}, 1, "resume");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        std::string thread_id = convert_arg(a, 0, to_string);
        // None counts as omitted here. Both give a null pointer, which the next line turns into an
        // empty object, so resume("t1") passes {} as the update.
        PyObject* update_obj = a.opt(1) ? convert_arg(a, 1, check_dict) : nullptr;
        json update = update_obj ? dict_to_json_object(update_obj) : json::object();
        // Driven like invoke: on the caller's thread, or on a worker when an event loop is running
        // here.
        auto result = run_entry([c = me->compiled, tid = std::move(thread_id), update = std::move(update)]() mutable {
            return graph::graph_resume(c, std::move(tid), std::move(update));
        });
        if (!result) raise_graph_error(result.error());
        return state_to_dict(*result);
    });
}

PyObject* cg_state_history(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id"}, 1, "state_history");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        std::string thread_id = convert_arg(a, 0, to_string);
        // A copy of the checkpointer handle, taken while the lock is held, so the closure below
        // does not touch the Python object.
        auto store = me->compiled.checkpointer;
        using Entry = std::pair<graph::Checkpoint, json>;
        // Listing, sorting and decoding all work on C++ values and run without the lock. Python
        // objects are made in a second pass below, once the lock is held again.
        auto entries = allow_threads([&]() -> graph::GraphResult<std::vector<Entry>> {
            auto list = store->list(thread_id);
            if (!list) return graph::fail(std::move(list.error()));
            // The result does not depend on the order the store lists in. Checkpoints with equal
            // steps keep their listed order because the sort is stable: steps 2, 0, 1 come out as
            // 0, 1, 2.
            std::stable_sort(list->begin(), list->end(),
                             [](const graph::Checkpoint& x, const graph::Checkpoint& y) { return x.step < y.step; });
            std::vector<Entry> out;
            out.reserve(list->size());
            for (graph::Checkpoint& cp : *list) {
                auto state = graph::json_value_from_msgpack(cp.state);
                if (!state) {
                    // One checkpoint that cannot be decoded fails the whole call; no shortened
                    // history is returned.
                    return graph::fail(graph::GraphError::checkpoint(fmt::format("decode state: {}", state.error())));
                }
                // The state was decoded from `cp` above, so the checkpoint can be moved now. It
                // still carries its encoded bytes, which checkpoint_to_dict() does not read.
                out.emplace_back(std::move(cp), std::move(*state));
            }
            return out;
        });
        if (!entries) raise_graph_error(entries.error());
        Ref list = Ref::check(PyList_New(0));
        for (const auto& [cp, state] : *entries) {
            Ref item = Ref::check(checkpoint_to_dict(cp, state));
            if (PyList_Append(list.get(), item.get()) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

PyObject* cg_rewind_to(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id", "target_step"}, 2, "rewind_to");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        std::string thread_id = convert_arg(a, 0, to_string);
        std::uint64_t step = convert_arg(a, 1, to_u64);
        auto store = me->compiled.checkpointer;
        // Capturing by reference is fine here: allow_threads() runs the closure to its end before
        // returning, and the locals outlive it.
        auto dropped = allow_threads([&] { return store->rewind_to(thread_id, step); });
        // Any error from the store becomes ValueError here, since the usual cause is a step the
        // caller chose. cg_fork_at() does likewise, while cg_clear_thread() raises RuntimeError.
        if (!dropped) raise_graph_error(dropped.error(), PyExc_ValueError);
        // The store's count of dropped checkpoints goes to Python as an int.
        return PyLong_FromSize_t(*dropped);
    });
}

PyObject* cg_fork_at(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id", "source_step", "new_thread_id"}, 3, "fork_at");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        std::string thread_id = convert_arg(a, 0, to_string);
        std::uint64_t step = convert_arg(a, 1, to_u64);
        std::string new_thread_id = convert_arg(a, 2, to_string);
        auto store = me->compiled.checkpointer;
        // All three arguments were converted to C++ values beforehand, so the copy can run without
        // the lock.
        auto copied = allow_threads([&] { return store->fork_at(thread_id, step, new_thread_id); });
        if (!copied) raise_graph_error(copied.error(), PyExc_ValueError);
        return PyLong_FromSize_t(*copied);
    });
}

PyObject* cg_clear_thread(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id"}, 1, "clear_thread");
        Borrow<CompiledGraphValue> me(self, compiled_graph_spec());
        std::string thread_id = convert_arg(a, 0, to_string);
        auto store = me->compiled.checkpointer;
        // The result carries no count, unlike rewind_to and fork_at, so success is simply None.
        auto r = allow_threads([&] { return store->clear_thread(thread_id); });
        if (!r) raise_graph_error(r.error());
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------------------------ GraphStream

PyObject* gs_iter(PyObject* self) { return channel_iter_self<GraphStreamValue>(self, graph_stream_spec()); }

PyObject* gs_next(PyObject* self) {
    // The lambda runs per event handed out, so an event becomes a dict when Python asks for it,
    // not when the graph emits it.
    return channel_iter_next<GraphStreamValue>(self, graph_stream_spec(), "graph stream exhausted",
                                               [](const graph::GraphEvent& event) { return event_to_dict(event); });
}

// ------------------------------------------------------------------------------------- Send

PyObject* send_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"goto", "update"}, 2, "Send");
        std::string target = convert_arg(a, 0, to_string);
        // `update` is kept as the Python object it is, with no check or conversion to JSON at this
        // point. A later change to a mutable update is therefore visible through the Send.
        return create_class_object(SendValue{std::move(target), KeptRef::borrow(a[1])}, tp);
    });
}

PyObject* send_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SendValue> me(self, send_spec());
        // Stays "?" when the update cannot be turned into text. A repr is mostly wanted while
        // debugging, so a broken `__str__` should not make it raise.
        std::string update = "?";
        if (PyObject* s = PyObject_Str(me->update.get())) {
            try {
                update = to_string(s);
            } catch (const PyErrSet&) {
                // The error is cleared inside the catch, so control still reaches the release of
                // `s` below.
                PyErr_Clear();
            }
            Py_DECREF(s);
        } else {
            // PyObject_Str runs the object's own code and may raise. Returning a string with that
            // exception still set would make CPython report a SystemError.
            PyErr_Clear();
        }
        return from_string(fmt::format("Send(goto='{}', update={})", me->goto_, update));
    });
}

PyObject* send_get_goto(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<SendValue> me(self, send_spec());
        return from_string(me->goto_);
    });
}

PyObject* send_get_update(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<SendValue> me(self, send_spec());
        // A getter must return a new reference. Without the increment, the caller's release would
        // take away the one the Send itself holds.
        Py_INCREF(me->update.get());
        return me->update.get();
    });
}

// ----------------------------------------------------------------------------------- tables

PyMethodDef kStateGraphMethods[] = {
    {"add_node", fn(&sg_add_node), kKw,
     "add_node($self, name, func)\n--\n\n"
     "Register a node. `func` is any Python callable from dict to dict, or returning None for an "
     "empty update. Its result is read in this order:\n"
     "- None: an empty update;\n"
     "- a dict holding any of `__update__`, `__goto__`, `__sends__`: the update (None for none), the "
     "next node name or list of names (replacing the node's edges), and a list of `Send` packets or "
     "{\"goto\", \"update\"} dicts run in the next superstep; other keys are ignored;\n"
     "- any other dict: the update, merged into the state;\n"
     "- anything else: the update {\"value\": result}.\n"
     "A coroutine function's result is run with `asyncio.run`."},
    {"add_edge", fn(&sg_add_edge), kKw, "add_edge($self, from, to)\n--\n\n"},
    {"add_conditional_edges", fn(&sg_add_conditional_edges), kKw,
     "add_conditional_edges($self, from, router)\n--\n\n"
     "Conditional edges: `router` is a Python callable `dict -> str | list[str]`."},
    {"add_subgraph", fn(&sg_add_subgraph), kKw,
     "add_subgraph($self, name, sub)\n--\n\n"
     "Embed a `CompiledGraph` as a single node: when the parent reaches `name`, the subgraph runs to "
     "completion on the current parent state and its final state becomes the node's update.\n\n"
     "Example:\n\n"
     "    team = team_builder.compile()\n"
     "    parent.add_subgraph(\"team\", team)\n"
     "    parent.add_edge(\"coordinator\", \"team\")"},
    {"set_entry", fn(&sg_set_entry), kKw, "set_entry($self, node)\n--\n\n"},
    {"interrupt_before", fn(&sg_interrupt_before), kKw, "interrupt_before($self, node)\n--\n\n"},
    {"interrupt_after", fn(&sg_interrupt_after), kKw, "interrupt_after($self, node)\n--\n\n"},
    {"compile", fn(&sg_compile), METH_NOARGS,
     "compile($self)\n--\n\nCompile the graph. Moves ownership \u2014 subsequent `add_*` calls raise."},
    {"to_mermaid", fn(&sg_render<true>), METH_NOARGS,
     "to_mermaid($self)\n--\n\n"
     "Render the graph as a Mermaid `graph TD` flowchart string. Conditional edges appear as dashed "
     "arrows to a `{?}` diamond, since their concrete targets are only known at run time."},
    {"to_ascii", fn(&sg_render<false>), METH_NOARGS,
     "to_ascii($self)\n--\n\nRender the graph as a plain-text adjacency listing."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kCompiledGraphMethods[] = {
    {"invoke", fn(&cg_invoke), kKw,
     "invoke($self, state, thread_id=None)\n--\n\n"
     "Run the graph synchronously to its end and return the final state. The interpreter lock is "
     "released for the whole run. Checkpoints are kept under `thread_id`; a run given none keeps "
     "none once it ends (it cannot be resumed)."},
    {"stream", fn(&cg_stream), kKw,
     "stream($self, state, thread_id=None)\n--\n\n"
     "Start streaming graph execution. Returns a `GraphStream`, which is both an iterator and an "
     "iterable (`for event in compiled.stream(state): ...`); each item is a `dict` describing one "
     "`GraphEvent`."},
    {"to_mermaid", fn(&cg_render<true>), METH_NOARGS,
     "to_mermaid($self)\n--\n\nRender the compiled graph as Mermaid `graph TD`."},
    {"to_ascii", fn(&cg_render<false>), METH_NOARGS,
     "to_ascii($self)\n--\n\nPlain-text adjacency listing of the compiled graph."},
    {"resume", fn(&cg_resume), kKw,
     "resume($self, thread_id, update=None)\n--\n\n"
     "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
     "via the reducer before execution continues."},
    {"fork_at", fn(&cg_fork_at), kKw,
     "fork_at($self, thread_id, source_step, new_thread_id)\n--\n\n"
     "Copy `thread_id` checkpoints with `step <= source_step` into\n"
     "`new_thread_id`. The new thread becomes an independent timeline\n"
     "branching off the original at `source_step`. Returns the number\n"
     "of checkpoints copied. Raises `ValueError` if `thread_id` has no\n"
     "checkpoint at `source_step` OR `new_thread_id` already has checkpoints."},
    {"rewind_to", fn(&cg_rewind_to), kKw,
     "rewind_to($self, thread_id, target_step)\n--\n\n"
     "Drop checkpoints with `step > target_step`. The retained checkpoint\n"
     "at `target_step` becomes the new latest; next `resume()` picks up\n"
     "from there. Returns the number of checkpoints dropped. Raises\n"
     "`ValueError` if `thread_id` has no checkpoint at `target_step`."},
    {"clear_thread", fn(&cg_clear_thread), kKw,
     "clear_thread($self, thread_id)\n--\n\n"
     "Drop ALL checkpoints for `thread_id`. Use for GDPR \"delete this\n"
     "session\" or resetting a stuck thread."},
    {"state_history", fn(&cg_state_history), kKw,
     "state_history($self, thread_id)\n--\n\n"
     "List every checkpoint for `thread_id` in step order. Each entry is\n"
     "a dict: `{step, state, next_nodes, pending_interrupt, ts_ms}`.\n"
     "Useful for UIs (\"show me the trajectory\"), debugging (\"what was\n"
     "state at step 3?\"), and fork-point selection."},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make both attributes read-only, although the object behind `update` can still be
// changed in place.
PyGetSetDef kSendGetSet[] = {
    {"goto", &send_get_goto, nullptr, nullptr, nullptr},
    {"update", &send_get_update, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built on first use and shared by all callers, so the borrow checks and the constructor agree on
// one class.
ClassSpec& state_graph_spec() {
    static ClassSpec spec = make_class<StateGraphValue>("StateGraph", "corvane.graph", kStateGraphMethods, nullptr,
                                                        {{Py_tp_new, reinterpret_cast<void*>(&state_graph_new)}});
    return spec;
}

ClassSpec& compiled_graph_spec() {
    // No constructor slot is passed: in this file, a CompiledGraph is created by
    // StateGraph.compile.
    static ClassSpec spec = make_class<CompiledGraphValue>("CompiledGraph", "corvane.graph", kCompiledGraphMethods);
    return spec;
}

ClassSpec& graph_stream_spec() {
    // Supplying both slots makes the object its own iterator, which is what lets a `for` loop take
    // the result of stream() directly. Like CompiledGraph, it gets no constructor slot;
    // cg_stream() creates it.
    static ClassSpec spec = make_class<GraphStreamValue>(
        "GraphStream", "corvane.graph", nullptr, nullptr,
        {{Py_tp_iter, reinterpret_cast<void*>(&gs_iter)}, {Py_tp_iternext, reinterpret_cast<void*>(&gs_next)}});
    return spec;
}

CORVANE_REGISTER_CLASS(state_graph_spec());
CORVANE_REGISTER_CLASS(compiled_graph_spec());
CORVANE_REGISTER_CLASS(graph_stream_spec());
CORVANE_REGISTER_CLASS(send_spec());

}  // namespace

// Defined outside the unnamed namespace, unlike the other three specs, so that code in other
// source files can refer to the Send class as well.
ClassSpec& send_spec() {
    static ClassSpec spec = make_class<SendValue>("Send", "corvane.graph", nullptr, kSendGetSet,
                                                  {{Py_tp_new, reinterpret_cast<void*>(&send_new)},
                                                   {Py_tp_repr, reinterpret_cast<void*>(&send_repr)}});
    return spec;
}

}  // namespace corvane::py::graph_binding
