// corvane.tools: FunctionTool (a Python callable as a tool) and the `tool` decorator, which derives
// the name, description and parameter schema from the function's signature and docstring.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/white_space.hpp"
#include "python/convert.hpp"
#include "python/tools.hpp"

namespace corvane::py {
namespace {

using json = nlohmann::json;

// "Type: str(exception)" for the pending exception, which is cleared. The binding layer's own
// internal fault is not a tool failure and travels on as one.
std::string take_exception_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "SystemError: attempted to fetch exception but none was set";
    PyErr_NormalizeException(&type, &value, &tb);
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
    PyErr_Clear();
    std::string text = "<exception str() failed>";
    if (PyObject* s = v ? PyObject_Str(v.get()) : nullptr) {
        try {
            text = to_string(s);
        } catch (const PyErrSet&) {
            PyErr_Clear();
        }
        Py_DECREF(s);
    } else {
        PyErr_Clear();
    }
    PyObject* fault = internal_fault_type();
    if (fault && PyErr_GivenExceptionMatches(type, fault)) throw Fault(text);
    return name + ": " + text;
}

// A result with `__await__` is run to completion with asyncio.run (a fresh loop each time).
Ref resolve_awaitable(Ref result) {
    PyObject* aw = PyObject_GetAttrString(result.get(), "__await__");
    if (!aw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        return result;
    }
    Py_DECREF(aw);
    Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
    return Ref::steal(py_call_method1(asyncio.get(), "run", result.get()));
}

// ------------------------------------------------------------------------------ the tool itself

class PyFunctionTool final : public core::Tool {
public:
    PyFunctionTool(std::string name, std::string description, json parameters, Ref func)
        : name_(std::move(name)), description_(std::move(description)), parameters_(std::move(parameters)),
          func_(std::move(func)) {}

    core::ToolSchema schema() const override { return core::ToolSchema{name_, description_, parameters_}; }
    std::string name() const override { return name_; }

    core::Result<json> call(json arguments, const rt::CancelToken&) override {
        std::string failure;
        try {
            WithGil gil;
            try {
                Ref value = Ref::check(json_to_py(arguments));
                Ref result;
                if (PyDict_Check(value.get())) {
                    Ref empty = Ref::check(PyTuple_New(0));
                    result = Ref::check(PyObject_Call(func_.get(), empty.get(), value.get()));
                } else {
                    result = Ref::check(PyObject_CallFunctionObjArgs(func_.get(), value.get(), nullptr));
                }
                result = resolve_awaitable(std::move(result));
                if (!result) throw PyErrSet{};
                return py_to_json(result.get());
            } catch (const PyErrSet&) {
                failure = take_exception_text();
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
    Ref func_;  // released under the lock (or queued) by whoever drops the last holder
};

struct FunctionToolValue {
    std::shared_ptr<PyFunctionTool> tool;
};

PyObject* make_function_tool(PyTypeObject* tp, std::string name, std::string description, json parameters,
                             PyObject* func) {
    auto tool = std::make_shared<PyFunctionTool>(std::move(name), std::move(description), std::move(parameters),
                                                 Ref::borrow(func));
    FunctionToolValue value{std::move(tool)};
    if (tp) return create_class_object(std::move(value), tp);
    return py_new(function_tool_spec(), std::move(value));
}

PyObject* function_tool_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "description", "parameters", "func"}, 4, "FunctionTool");
        std::string name = convert_arg(a, 0, to_string);
        std::string description = convert_arg(a, 1, to_string);
        PyObject* p = a[2];
        json parameters;
        if (PyDict_Check(p)) {
            parameters = dict_to_json_object(p);
        } else if (PyUnicode_Check(p)) {
            auto parsed = core::json_parse(to_string(p));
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

// The `__name__` of `o` when it is a str; nothing otherwise (any failure of the read counts so).
std::optional<std::string> type_name_of(PyObject* o) {
    PyObject* n = PyObject_GetAttrString(o, "__name__");
    if (!n) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref keep = Ref::steal(n);
    if (!PyUnicode_Check(n)) return std::nullopt;
    try {
        return to_string(n);
    } catch (const PyErrSet&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

const char* type_for_name(const std::string& name, bool generic_origin) {
    if (name == "list" || name == "tuple" || name == "set" || name == "frozenset") return "array";
    if (name == "dict") return "object";
    if (generic_origin) return "string";
    if (name == "str") return "string";
    if (name == "int") return "integer";
    if (name == "float") return "number";
    if (name == "bool") return "boolean";
    return "string";
}

const char* json_type_for_annotation(PyObject* annotation, PyObject* empty) {
    if (annotation == empty) return "string";
    Ref typing = Ref::check(PyImport_ImportModule("typing"));
    Ref get_origin = Ref::check(PyObject_GetAttrString(typing.get(), "get_origin"));
    Ref get_args = Ref::check(PyObject_GetAttrString(typing.get(), "get_args"));
    Ref union_ = Ref::check(PyObject_GetAttrString(typing.get(), "Union"));
    Ref origin = Ref::check(PyObject_CallFunctionObjArgs(get_origin.get(), annotation, nullptr));
    Ref args = Ref::check(PyObject_CallFunctionObjArgs(get_args.get(), annotation, nullptr));
    PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
    if (origin.get() != Py_None && origin.get() == union_.get()) {
        Ref iter = Ref::check(PyObject_GetIter(args.get()));
        while (PyObject* item = PyIter_Next(iter.get())) {
            Ref member = Ref::steal(item);
            if (item != none_type) return json_type_for_annotation(item, empty);
        }
        if (PyErr_Occurred()) throw PyErrSet{};
    }
    if (origin.get() != Py_None) {
        if (auto name = type_name_of(origin.get())) return type_for_name(*name, true);
    }
    auto name = type_name_of(annotation);
    if (!name) return "string";
    return type_for_name(*name, false);
}

std::string doc_first_paragraph(std::string_view doc) {
    std::size_t cut = doc.find("\n\n");
    if (cut != std::string_view::npos) doc = doc.substr(0, cut);
    return std::string(core::trim_white_space(doc));
}

PyObject* tool_decorator(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"func", "name"}, 1, "tool");
        PyObject* func = a[0];
        std::string name;
        if (a.opt(1)) {
            name = convert_arg(a, 1, to_string);
        } else if (auto n = type_name_of(func)) {
            name = *n;
        } else {
            name = "tool";
        }

        Ref inspect = Ref::check(PyImport_ImportModule("inspect"));
        Ref signature = Ref::steal(py_call_method1(inspect.get(), "signature", func));
        if (!signature) throw PyErrSet{};
        Ref parameter_cls = Ref::check(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref empty = Ref::check(PyObject_GetAttrString(parameter_cls.get(), "empty"));
        Ref params = Ref::check(PyObject_GetAttrString(signature.get(), "parameters"));
        Ref items = Ref::check(PyObject_CallMethod(params.get(), "items", nullptr));
        Ref iter = Ref::check(PyObject_GetIter(items.get()));

        json properties = json::object();
        json required = json::array();
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref item = Ref::steal(raw);
            if (!PyTuple_Check(raw) || PyTuple_Size(raw) != 2) type_error("bad signature item");
            PyObject* pname = PyTuple_GetItem(raw, 0);
            PyObject* param = PyTuple_GetItem(raw, 1);
            std::string param_name = to_string(pname);
            Ref kind = Ref::check(PyObject_GetAttrString(param, "kind"));
            long k = PyLong_AsLong(kind.get());
            if (k == -1 && PyErr_Occurred()) PyErr_Clear();
            if (k == 2 || k == 4) continue;  // *args, **kwargs
            Ref annotation = Ref::check(PyObject_GetAttrString(param, "annotation"));
            const char* type = json_type_for_annotation(annotation.get(), empty.get());
            json prop{{"type", type}};
            if (std::string_view(type) == "array") prop["items"] = json::object();
            properties[param_name] = std::move(prop);
            Ref def = Ref::check(PyObject_GetAttrString(param, "default"));
            if (def.get() == empty.get()) required.push_back(param_name);
        }
        if (PyErr_Occurred()) throw PyErrSet{};

        std::string description;
        if (PyObject* doc = PyObject_GetAttrString(func, "__doc__")) {
            Ref keep = Ref::steal(doc);
            if (PyUnicode_Check(doc)) {
                try {
                    description = doc_first_paragraph(to_string(doc));
                } catch (const PyErrSet&) {
                    PyErr_Clear();
                }
            }
        } else {
            PyErr_Clear();
        }
        if (description.empty()) description = name;

        json schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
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

ClassSpec& function_tool_spec() {
    static ClassSpec spec = make_class<FunctionToolValue>(
        "FunctionTool", "corvane.tools", nullptr, kFunctionToolGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&function_tool_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&function_tool_repr)}});
    return spec;
}

core::ToolPtr function_tool_of(PyObject* o) {
    Borrow<FunctionToolValue> b(o, function_tool_spec());
    return b->tool;
}

namespace {
CORVANE_REGISTER_CLASS(function_tool_spec());
}  // namespace

}  // namespace corvane::py
