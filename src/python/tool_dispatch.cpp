// corvane.agents.tool_dispatch_concurrent: a list of tool calls run concurrently against a set of
// tools, outside any agent loop, with one result per call in call order.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/fanout.hpp"
#include "python/convert.hpp"
#include "python/runtime.hpp"
#include "python/tools.hpp"

namespace corvane::py {
namespace {

using json = nlohmann::json;

// Accepts list and its subclasses, but not tuples or other iterables. The returned pointer is
// borrowed from the arguments and must not be released.
PyObject* list_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

// One call in either form; every conversion happens here, before any tool runs.
core::ToolCallRequest read_call(PyObject* call) {
    // Interned once and kept, so a long list of calls does not build the two key strings again for
    // each dict.
    static PyObject* k_name = PyUnicode_InternFromString("name");
    static PyObject* k_args = PyUnicode_InternFromString("args");
    if (PyTuple_Check(call)) {
        // The length check comes first so that both PyTuple_GetItem calls are in range; the items
        // they return are borrowed. ("add", {"x": 1}) becomes name "add" with arguments {"x": 1}.
        if (PyTuple_Size(call) != 2) value_error("tuple call must be (name, args)");
        std::string name = to_string(PyTuple_GetItem(call, 0));
        return core::ToolCallRequest{std::move(name), py_to_json(PyTuple_GetItem(call, 1))};
    }
    if (PyDict_Check(call)) {
        Ref name = dict_get(call, k_name);
        if (!name) value_error("missing 'name'");
        // Arguments start as an empty object, so {"name": "now"} calls the tool with {}. A tuple
        // has no such default and must carry both items.
        core::ToolCallRequest req{to_string(name.get()), json::object()};
        if (Ref args = dict_get(call, k_args)) req.arguments = py_to_json(args.get());
        return req;
    }
    value_error("each call must be a (name, args) tuple or a {name, args} dict");
}

// Works in three phases: read all Python input into C++ values, dispatch without touching Python
// objects, then build the result list. A bad call anywhere in `calls` therefore raises before any
// tool has run.
PyObject* tool_dispatch_concurrent(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tools", "calls", "max_concurrency", "fail_fast"}, 2, "tool_dispatch_concurrent");
        PyObject* tools = list_arg(a, 0);
        PyObject* calls = list_arg(a, 1);
        const std::uint64_t max_concurrency = a[2] ? convert_arg(a, 2, to_u64) : 8;
        const bool fail_fast = a[3] ? convert_arg(a, 3, to_bool) : false;

        std::vector<core::ToolPtr> handles = extract_tool_list(tools);
        core::ToolMap table;
        // The name is read through `h` before the assignment empties it, so `handles` holds only
        // null pointers after this loop.
        for (core::ToolPtr& h : handles) table[h->name()] = std::move(h);  // a later tool of a name wins

        std::vector<core::ToolCallRequest> requests;
        for_each_item(calls, [&](PyObject* call) { requests.push_back(read_call(call)); });

        // `table` and `requests` are moved into the dispatch and are not to be used afterwards.
        // The limit is clamped because a plain cast could wrap: with a 32-bit size_t, 4294967297
        // would turn into 1.
        auto outcomes = allow_threads([&] {
            return core::dispatch_tool_calls(std::move(table), std::move(requests),
                                             std::size_t(std::min<std::uint64_t>(max_concurrency, SIZE_MAX)));
        });

        // Looked at only once the dispatch has returned, so it cancels nothing. With outcomes ok,
        // error A, error B it raises A, even if B happened first, and the good result is dropped.
        if (fail_fast) {
            for (auto& o : outcomes)
                if (!o) runtime_error(o.error().to_string());
        }
        // PyList_New leaves the slots null. They are filled by index, which keeps result i lined
        // up with call i, and the list is not handed out until the loop is done.
        Ref list = Ref::check(PyList_New(Py_ssize_t(outcomes.size())));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            PyObject* entry;
            if (outcomes[i]) {
                entry = json_to_py(*outcomes[i]);
            } else {
                Ref d = Ref::check(PyDict_New());
                Ref text = Ref::steal(from_string(outcomes[i].error().to_string()));
                if (PyDict_SetItemString(d.get(), "error", text.get()) != 0) throw PyErrSet{};
                entry = d.release();
            }
            // Catches a failed json_to_py. `list` then frees the entries stored so far; slots that
            // are still null do no harm.
            if (!entry) throw PyErrSet{};
            // Takes over the reference to `entry`, so there is no Py_DECREF here.
            PyList_SetItem(list.get(), Py_ssize_t(i), entry);
        }
        return list.release();
    });
}

PyMethodDef kToolDispatchDef{
    "tool_dispatch_concurrent", fn(&tool_dispatch_concurrent), kKw,
    "tool_dispatch_concurrent(tools, calls, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Run many tool calls concurrently, at most `max_concurrency` in flight.\n\n"
    "Each call is routed to a tool by name and gets its own result slot, so a failed\n"
    "call, or a call of a tool that is not in the list, does not spoil the others;\n"
    "`fail_fast=True` raises on the first error (in call order) instead, after every\n"
    "call has finished. `tools` is a list of tool objects (the set `ReactAgent`\n"
    "accepts); `calls` is a list of `{\"name\": ..., \"args\": ...}` dicts or\n"
    "`(name, args)` tuples, one per invocation. The result is aligned one to one with\n"
    "`calls`: each slot holds the tool's JSON result or, when that call failed and\n"
    "`fail_fast` is off, a dict with an \"error\" text."};

CORVANE_REGISTER_FUNCTION("agents", kToolDispatchDef);

}  // namespace
}  // namespace corvane::py
