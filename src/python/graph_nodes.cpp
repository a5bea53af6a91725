// corvane.graph: the node, router and sub-graph adapters of Python graphs.
#include "python/graph_nodes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/convert.hpp"
#include "python/interrupt.hpp"
#include "rt/cancel.hpp"

namespace corvane::py::graph_binding {
namespace {

using Compiled = graph::CompiledGraph<json>;

// ------------------------------------------------------------------------------ small helpers

PyObject* interned(const char* text) {
    // The new reference is never released: callers keep it in function-local statics, so each key
    // lives as long as the process. If this throws, the static stays uninitialised and the next
    // call tries again.
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw PyErrSet{};
    return s;
}

// "Type: str(exception)" for the pending Python exception, which is cleared. The binding layer's
// own internal fault is not a node failure: it travels on as one.
std::string take_exception_text() {
    // Has to come before the fetch, because it looks at the pending exception. An interrupt is
    // passed on to the entry, the slot or the main thread and then left pending, so the text below
    // is still built for it.
    catch_interrupt();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "SystemError: attempted to fetch exception but none was set";
    PyErr_NormalizeException(&type, &value, &tb);
    // Owned only after normalising, which may replace all three pointers. `t` also keeps the raw
    // `type` alive for the name lookup and the fault test further down.
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string name = "<unknown>";
    if (PyObject* qn = PyObject_GetAttrString(type, "__qualname__")) {
        if (PyUnicode_Check(qn)) {
            try {
                name = to_string(qn);
            } catch (const PyErrSet&) {
                PyErr_Clear();
            }
        }
        Py_DECREF(qn);
    }
    // Covers a class without a readable `__qualname__`; the name then stays "<unknown>". Nothing
    // may be pending when str() runs next.
    PyErr_Clear();
    std::string text;
    PyObject* s = v ? PyObject_Str(v.get()) : nullptr;
    if (s) {
        try {
            text = to_string(s);
        } catch (const PyErrSet&) {
            PyErr_Clear();
            text = "<exception str() failed>";
        }
        Py_DECREF(s);
    } else {
        PyErr_Clear();
        text = "<exception str() failed>";
    }
    PyObject* fault = internal_fault_type();
    // Tested last because the Fault carries the finished text. Otherwise a ValueError("bad") from
    // node `n` returns "ValueError: bad" and ends up as "node `n` failed: ValueError: bad".
    if (fault && PyErr_GivenExceptionMatches(type, fault)) throw Fault(text);
    return name + ": " + text;
}

// A break of the node result contract; its text goes into "node `{}` failed: {}".
struct ContractViolation {
    // Not owned, so it must outlive the unwinding; each throw here uses a string literal.
    const char* text;
};

PyObject* call1(PyObject* fn, PyObject* arg) { return PyObject_CallFunctionObjArgs(fn, arg, nullptr); }

// ------------------------------------------------------------------------ nodes and routers

graph::NodeOutput read_structured(PyObject* result, bool has_sends, bool has_goto, bool has_update) {
    static PyObject* k_update = interned("__update__");
    static PyObject* k_goto = interned("__goto__");
    static PyObject* k_sends = interned("__sends__");
    static PyObject* k_goto_item = interned("goto");
    static PyObject* k_update_item = interned("update");

    // Starts from an empty update, so a result with only `__goto__` or `__sends__` changes no
    // state. Keys beside the control keys are not read: {"__goto__": "a", "x": 1} goes to `a` and
    // drops `x`.
    graph::NodeOutput out = graph::node_output_from_update(json::object());
    if (has_update) {
        Ref u = Ref::check(PyObject_GetItem(result, k_update));
        if (u.get() != Py_None) out.update = py_to_json(u.get());
    }
    if (has_goto) {
        Ref g = Ref::check(PyObject_GetItem(result, k_goto));
        if (PyUnicode_Check(g.get())) {
            out = graph::node_output_goto(std::move(out), to_string(g.get()));
        } else if (PyList_Check(g.get())) {
            for_each_item(g.get(), [&](PyObject* item) {
                // Items that are not str are skipped, not rejected: ["a", 3, "b"] adds a goto for
                // `a` and then for `b`. Only a `__goto__` that is neither str nor list breaks the
                // contract.
                if (PyUnicode_Check(item)) out = graph::node_output_goto(std::move(out), to_string(item));
            });
        } else {
            throw ContractViolation{"__goto__ must be a str or list[str]"};
        }
    }
    if (has_sends) {
        Ref s = Ref::check(PyObject_GetItem(result, k_sends));
        // Stricter than `__goto__`: one bad item fails the whole node, and the sends already
        // gathered in `out` are lost with it.
        if (!PyList_Check(s.get())) throw ContractViolation{"__sends__ must be a list"};
        for_each_item(s.get(), [&](PyObject* item) {
            if (is_instance(item, send_spec())) {
                SendValue* send = peek<SendValue>(item, send_spec());  // never borrowed exclusively
                if (!send) throw ContractViolation{"__sends__ items must be Send or dict"};
                Ref keep = Ref::borrow(send->update.get());  // the conversion may run Python code
                // Copied before the conversion, so Python code that runs during it cannot change
                // the target of this send.
                std::string node = send->goto_;
                out = graph::node_output_send(std::move(out), graph::Send{std::move(node), py_to_json(keep.get())});
            } else if (PyDict_Check(item)) {
                PyObject* target = PyDict_GetItemWithError(item, k_goto_item);  // borrowed
                // Null means either a missing key or a failed lookup, and only the pending
                // exception tells them apart. The first is a contract violation, the second keeps
                // its own Python error.
                if (!target) {
                    if (PyErr_Occurred()) throw PyErrSet{};
                    throw ContractViolation{"__sends__ dict missing 'goto'"};
                }
                // The dict lends its values. Holding them keeps them alive even if Python code run
                // by a conversion changes the dict.
                Ref keep_target = Ref::borrow(target);
                std::string node = to_string(target);
                // Stays JSON null when the dict has no 'update': {"goto": "b"} sends null to `b`,
                // not an empty object.
                json update;
                PyObject* u = PyDict_GetItemWithError(item, k_update_item);
                if (u) {
                    Ref keep_update = Ref::borrow(u);
                    update = py_to_json(u);
                } else if (PyErr_Occurred()) {
                    throw PyErrSet{};
                }
                out = graph::node_output_send(std::move(out), graph::Send{std::move(node), std::move(update)});
            } else {
                throw ContractViolation{"__sends__ items must be Send or dict"};
            }
        });
    }
    return out;
}

// A node's return value, read in this order: None, a dict with control keys, any other dict,
// anything else (wrapped as {"value": ...}).
graph::NodeOutput read_node_result(PyObject* result) {
    if (result == Py_None) return graph::node_output_from_update(json::object());
    if (PyDict_Check(result)) {
        static PyObject* k_update = interned("__update__");
        static PyObject* k_goto = interned("__goto__");
        static PyObject* k_sends = interned("__sends__");
        const auto contains = [result](PyObject* key) {
            int r = PySequence_Contains(result, key);
            if (r < 0) clear_callback_error();  // a failing test counts as absent
            return r == 1;
        };
        // One control key is enough to make the dict structured; without any, the whole dict is
        // the update, so {"x": 1} sets `x` to 1.
        const bool has_sends = contains(k_sends);
        const bool has_goto = contains(k_goto);
        const bool has_update = contains(k_update);
        if (has_sends || has_goto || has_update) return read_structured(result, has_sends, has_goto, has_update);
        return graph::node_output_from_update(dict_to_json_object(result));
    }
    // A plain return value of 5 becomes the update {"value": 5}. Lists and strings take this path
    // too.
    json wrapped = json::object();
    wrapped["value"] = py_to_json(result);
    return graph::node_output_from_update(std::move(wrapped));
}

// A coroutine (anything with __await__) is run to completion with asyncio.run.
Ref resolve_awaitable(Ref result) {
    PyObject* aw = PyObject_GetAttrString(result.get(), "__await__");
    if (!aw) {
        // Only AttributeError means "not awaitable". Any other error raised by the lookup is the
        // node's failure and travels on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        return result;
    }
    // Only the presence of `__await__` matters; asyncio.run gets the object itself. It refuses to
    // start in a thread whose event loop is already running, and that error then becomes the
    // node's failure text.
    Py_DECREF(aw);
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    return Ref::steal(py_call_method1(asyncio.get(), "run", result.get()));
}

class PythonNode final : public graph::Node<json> {
public:
    PythonNode(std::string name, KeptRef func) : name_(std::move(name)), func_(std::move(func)) {}

    graph::GraphResult<graph::NodeOutput> run(json state, const rt::CancelToken&) const override {
        std::string failure;
        // Asked before the lock is taken, so once an interrupt is held for this run or an outer
        // one, no further node function is started.
        if (run_interrupted()) return graph::fail(graph::GraphError::other(fmt::format("node `{}` failed: interrupted", name_)));
        // Two layers, because the inner handlers touch Python and need the lock that `gil` still
        // holds, while the outer one runs after `gil` is destroyed. A Fault thrown by
        // take_exception_text() inside the inner handler also lands in the outer one.
        try {
            WithGil gil;
            try {
                Ref arg = Ref::check(json_to_py(state));
                Ref result = Ref::check(call1(func_.get(), arg.get()));
                result = resolve_awaitable(std::move(result));
                return read_node_result(result.get());
            } catch (const PyErrSet&) {
                failure = take_exception_text();
            } catch (const ContractViolation& v) {
                failure = v.text;
            }
        } catch (const Fault& f) {
            if (!WithGil::interpreter_gone()) throw;  // an internal fault stays one
            failure = f.text;
        }
        // Reached only through a handler that filled `failure`. The text is plain C++ data by now,
        // so no lock is needed.
        return graph::fail(graph::GraphError::other(fmt::format("node `{}` failed: {}", name_, failure)));
    }

private:
    std::string name_;
    KeptRef func_;
};

// A router's str or list of str; every other result, and every failure, gives no names.
class PythonRouter final : public graph::Router<json> {
public:
    explicit PythonRouter(KeptRef router) : router_(std::move(router)) {}

    // No exception leaves this method: unlike PythonNode::run, even an internal fault ends as an
    // empty list.
    std::vector<std::string> route(const json& state) const override {
        std::vector<std::string> names;
        if (run_interrupted()) return names;
        try {
            WithGil gil;
            try {
                Ref arg = Ref::check(json_to_py(state));
                Ref result = Ref::check(call1(router_.get(), arg.get()));
                if (PyUnicode_Check(result.get())) {
                    names.push_back(to_string(result.get()));
                } else if (PyList_Check(result.get())) {
                    for_each_item(result.get(), [&](PyObject* item) {
                        if (PyUnicode_Check(item)) names.push_back(to_string(item));
                    });
                }
            } catch (const PyErrSet&) {
                // Still under the lock. An interrupt is handed on before the error is cleared, so
                // a Ctrl-C inside a router is not lost with it.
                clear_callback_error();
                // Drops names gathered before the failure: if the third item of a list cannot be
                // converted, the first two must not be routed to.
                names.clear();
            }
        } catch (...) {
            names.clear();
        }
        return names;
    }

private:
    KeptRef router_;
};

// Runs a compiled graph to completion as one node (no events; a generated thread id, whose
// checkpoints go when the inner run ends, since its result lives on in the parent's); what it
// changed in the state it was given is the node's update (its whole final state would append every
// list it received a second time).
class SubgraphNode final : public graph::Node<json> {
public:
    explicit SubgraphNode(Compiled sub) : sub_(std::move(sub)) {}

    graph::GraphResult<graph::NodeOutput> run(json state, const rt::CancelToken& cancel) const override {
        // The inner run gets a copy, since `state` is needed unchanged below as the base of the
        // comparison. Passing `cancel` on lets a cancelled outer run stop the inner one. No lock
        // is taken here; Python nodes inside `sub_` take it themselves.
        auto result = graph::graph_invoke(sub_, json(state), std::nullopt, cancel);
        if (!result) return graph::fail(graph::GraphError::other(fmt::format("subgraph: {}", result.error().to_string())));
        return graph::node_output_from_update(graph::json_state_changes(state, std::move(*result)));
    }

private:
    Compiled sub_;
};

}  // namespace

// The node takes over `func` and holds it until the last shared_ptr goes. Its run() is const and
// keeps nothing between calls.
std::shared_ptr<const graph::Node<json>> make_python_node(std::string name, KeptRef func) {
    return std::make_shared<const PythonNode>(std::move(name), std::move(func));
}

std::shared_ptr<const graph::Router<json>> make_python_router(KeptRef router) {
    return std::make_shared<const PythonRouter>(std::move(router));
}

// `sub` is taken by value and moved in, so the node has its own compiled graph, whatever the
// caller does with theirs.
std::shared_ptr<const graph::Node<json>> make_subgraph_node(Compiled sub) {
    return std::make_shared<const SubgraphNode>(std::move(sub));
}

}  // namespace corvane::py::graph_binding
