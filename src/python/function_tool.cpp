// corvane.tools: FunctionTool (a Python callable as a tool) and the `tool` decorator, which derives
// the name, description and parameter schema from the function's signature and docstring.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/white_space.hpp"
#include "python/convert.hpp"
#include "python/error_summary.hpp"
#include "python/interrupt.hpp"
#include "python/tool_schema.hpp"
#include "python/tools.hpp"

namespace corvane::py {
namespace {

using json = nlohmann::json;

// A result with `__await__` is run to completion with asyncio.run (a fresh loop each time).
Ref resolve_awaitable(Ref result) {
    // Awaitability is decided by attribute lookup, so any object with `__await__` counts, not just
    // coroutines. AttributeError alone means a plain value; any other exception from the lookup
    // stays set and leaves as PyErrSet.
    PyObject* aw = PyObject_GetAttrString(result.get(), "__await__");
    if (!aw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        // The failed lookup left an exception set; it must be gone before more Python calls are
        // made with the plain result.
        PyErr_Clear();
        return result;
    }
    // Just the presence of the attribute matters, so its new reference is dropped unused.
    Py_DECREF(aw);
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    // `steal` takes the result without a check: a run that raised comes back as an empty Ref,
    // which call() tests for.
    return Ref::steal(py_call_method1(asyncio.get(), "run", result.get()));
}

// ------------------------------------------------------------------------------ the tool itself

class PyFunctionTool final : public core::Tool {
public:
    PyFunctionTool(std::string name, std::string description, json parameters, KeptRef func)
        : name_(std::move(name)), description_(std::move(description)), parameters_(std::move(parameters)),
          func_(std::move(func)) {}

    core::ToolSchema schema() const override { return core::ToolSchema{name_, description_, parameters_}; }
    std::string name() const override { return name_; }

    // Python failures become an error Result carrying the tool's name. The inner try sits inside
    // the lifetime of `gil`, so python_error_summary() reads the exception with the lock still
    // held, and the Refs of the inner block are released before the lock is. The outer try also
    // covers taking the lock, and turns a Fault into a Result when the interpreter is gone.
    core::Result<json> call(json arguments, const rt::CancelToken&) override {
        // A run already interrupted starts no more Python code.
        if (run_interrupted()) return core::fail(core::Error::other(fmt::format("tool `{}` failed: interrupted", name_)));
        // Declared outside the lock's scope so that the message outlives it; the final error is
        // formatted after the lock is released.
        std::string failure;
        try {
            WithGil gil;
            try {
                Ref value = Ref::check(json_to_py(arguments));
                Ref result;
                // A JSON object becomes keyword arguments: {"query": "x", "limit": 3} calls
                // func(query="x", limit=3). Any other JSON value is passed as one positional
                // argument, so [1, 2] calls func([1, 2]) and is not spread.
                if (PyDict_Check(value.get())) {
                    // PyObject_Call requires a real tuple for the positional arguments, even when
                    // there are none.
                    Ref empty = Ref::check(PyTuple_New(0));
                    result = Ref::check(PyObject_Call(func_.get(), empty.get(), value.get()));
                } else {
                    result = Ref::check(PyObject_CallFunctionObjArgs(func_.get(), value.get(), nullptr));
                }
                result = resolve_awaitable(std::move(result));
                // Catches the empty Ref that resolve_awaitable() returns when the awaited call
                // raised; the exception is still set for the summary.
                if (!result) throw PyErrSet{};
                // Converted inside the inner try, so a PyErrSet thrown for a value that has no
                // JSON form is reported as a failure of this tool.
                return py_to_json(result.get());
            } catch (const PyErrSet&) {
                failure = python_error_summary();
            }
        } catch (const Fault& f) {
            if (!WithGil::interpreter_gone()) throw;  // an internal fault stays one
            failure = f.text;
        }
        return core::fail(core::Error::other(fmt::format("tool `{}` failed: {}", name_, failure)));
    }

    const std::string& tool_name() const noexcept { return name_; }

private:
    std::string name_;
    std::string description_;
    json parameters_;
    KeptRef func_;  // released under the lock (or queued) by whoever drops the last holder
};

// The tool is shared, not owned outright: function_tool_of() hands out the same pointer, so a
// holder can keep the tool after the Python object is gone.
struct FunctionToolValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<PyFunctionTool> tool;
};

// `tp` is the type Python passed to the constructor; the decorator has none and passes null, which
// selects the registered FunctionTool class.
PyObject* make_function_tool(PyTypeObject* tp, std::string name, std::string description, json parameters,
                             PyObject* func) {
    // `func` is borrowed from the call's arguments, while the tool outlives the call, hence the
    // KeptRef.
    auto tool = std::make_shared<PyFunctionTool>(std::move(name), std::move(description), std::move(parameters),
                                                 KeptRef::borrow(func));
    FunctionToolValue value{std::move(tool)};
    if (tp) return create_class_object(std::move(value), tp);
    return py_new(function_tool_spec(), std::move(value));
}

PyObject* function_tool_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // All four arguments are required, and the indices below follow the order of this name
        // list.
        Args a(args, kw, {"name", "description", "parameters", "func"}, 4, "FunctionTool");
        std::string name = convert_arg(a, 0, to_string);
        std::string description = convert_arg(a, 1, to_string);
        PyObject* p = a[2];
        json parameters;
        if (PyDict_Check(p)) {
            parameters = dict_to_json_object(p);
        } else if (PyUnicode_Check(p)) {
            auto parsed = core::json_parse(to_string(p));
            // value_error() throws, so `*parsed` below is reached with a parsed value only.
            if (!parsed) value_error("bad JSON schema: " + parsed.error().to_string());
            parameters = std::move(*parsed);
        } else {
            value_error("parameters must be a dict or a JSON string");
        }
        return make_function_tool(tp, std::move(name), std::move(description), std::move(parameters), a[3]);
    });
}

PyObject* function_tool_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionToolValue> me(self, function_tool_spec());
        return from_string(me->tool->tool_name());
    });
}

PyObject* function_tool_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionToolValue> me(self, function_tool_spec());
        return from_string(fmt::format("FunctionTool(name='{}')", me->tool->tool_name()));
    });
}

PyGetSetDef kFunctionToolGetSet[] = {
    {"name", &function_tool_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------------- the `tool` decorator

PyObject* tool_decorator(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"func", "name"}, 1, "tool");
        PyObject* func = a[0];
        std::string name;
        // Name precedence: an explicit non-None `name`, then the name found on the callable, then
        // the literal "tool" for a callable that has none.
        if (a.opt(1)) {
            name = convert_arg(a, 1, to_string);
        } else if (auto n = python_type_name(func)) {
            name = *n;
        } else {
            name = "tool";
        }

        json schema = derive_tool_parameters(func);
        // Needs `name` as its fallback text, so it has to run before the next statement moves the
        // name away.
        std::string description = derive_tool_description(func, name);
        return make_function_tool(nullptr, std::move(name), std::move(description), std::move(schema), func);
    });
}

PyMethodDef kToolDef{
    "tool", fn(&tool_decorator), kKw,
    "tool(func, name=None)\n--\n\n"
    "Convert a Python function into a `FunctionTool`, with the JSON Schema of its\n"
    "parameters derived from type hints and the docstring.\n\n"
    "The tool name is `name` when given, else the function's `__name__`. The\n"
    "description is the first paragraph of the docstring (the name when there is\n"
    "none). Parameter types: str -> string, int -> integer, float -> number,\n"
    "bool -> boolean, list/tuple/set -> array, dict -> object, Optional[X] -> X;\n"
    "unknown types become \"string\", so decoration never fails on exotic types.\n"
    "Parameters without a default are required.\n\n"
    "    from corvane.agents import ReactAgent\n"
    "    from corvane.tools import tool\n\n"
    "    @tool\n"
    "    def search(query: str, limit: int = 10) -> list[str]:\n"
    "        \"\"\"Search the docs for `query`.\"\"\"\n"
    "        ...\n\n"
    "    agent = ReactAgent(model, tools=[search])"};

CORVANE_REGISTER_FUNCTION("tools", kToolDef);

}  // namespace

// Built on first use and then the same object for every caller, so creation, borrowing and
// registration all refer to one class.
ClassSpec& function_tool_spec() {
    static ClassSpec spec = make_class<FunctionToolValue>(
        "FunctionTool", "corvane.tools", nullptr, kFunctionToolGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&function_tool_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&function_tool_repr)}});
    return spec;
}

// Returns a copy of the shared pointer, so the tool stays valid after the borrow ends.
core::ToolPtr function_tool_of(PyObject* o) {
    Borrow<FunctionToolValue> b(o, function_tool_spec());
    return b->tool;
}

namespace {
CORVANE_REGISTER_CLASS(function_tool_spec());
}  // namespace

}  // namespace corvane::py
