// The `tool` decorator's derivation in an embedded interpreter: annotation types, the parameter
// schema of a signature and the description from a docstring.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python/tool_schema.hpp"

using nlohmann::json;
namespace py = corvane::py;

namespace {

// Each test gets its own globals dict, so functions defined by one test's run() are not visible to
// the next. The interpreter is shared: the first SetUp starts it and TearDown drops only the dict,
// so imported modules stay loaded.
class ToolSchema : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Py_IsInitialized()) Py_Initialize();
        globals_ = PyDict_New();
        // Code run against a bare dict needs this entry to find names such as `int` and the import
        // machinery. The builtins reference is borrowed and the dict takes its own, so nothing is
        // released here.
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
        run("import inspect, typing, functools\nfrom typing import Any, Dict, List, Literal, Optional, Union\n"
            "class User: pass\n");
    }
    void TearDown() override { Py_DECREF(globals_); }

    // Gives a new reference the caller must release, or null. Py_eval_input yields the value of an
    // expression, Py_file_input yields None after running statements. PyErr_Print also clears the
    // error, so a failure does not stay pending into the next Python call.
    PyObject* exec(const char* code, int mode) {
        PyObject* compiled = Py_CompileString(code, "<test>", mode);
        PyObject* r = compiled ? PyEval_EvalCode(compiled, globals_, globals_) : nullptr;
        Py_XDECREF(compiled);
        if (!r) PyErr_Print();
        return r;
    }
    void run(const char* code) {
        PyObject* r = exec(code, Py_file_input);
        // A fatal assertion in a helper leaves only this helper; when a test body calls run(), the
        // body goes on after a failure.
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    PyObject* eval(const std::string& expr) { return exec(expr.c_str(), Py_eval_input); }
    // Runs `f` under the frame's guard; the raised error as "Type: text", or "" on success.
    template <class F>
    std::string error_of(F&& f) {
        // The callback returns None on success so that a null from the guard can only mean a
        // raised error. Results of `f` itself travel through its captures.
        PyObject* r = py::guard([&]() -> PyObject* {
            f();
            Py_RETURN_NONE;
        });
        if (r) {
            Py_DECREF(r);
            return "";
        }
        PyObject *t, *v, *tb;
        // Fetching moves the three references here and clears the error. Normalising makes `v` an
        // exception instance, whose str() is the message; `tb` may be null, hence the XDECREFs
        // below.
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* name = PyObject_GetAttrString(t, "__name__");
        PyObject* s = PyObject_Str(v);
        std::string out = py::to_string(name) + ": " + py::to_string(s);
        Py_XDECREF(name);
        Py_XDECREF(s);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return out;
    }
    PyObject* globals_ = nullptr;
};

TEST_F(ToolSchema, AnnotationTypes) {
    // Optional and Union take their first member that is not None, so Union[str, int] gives string
    // and Union[None, int] gives integer. The quoted 'int' evaluates to a str object rather than
    // the type, and `int | None` is expected to fall back to string, unlike Optional[int].
    const std::pair<const char*, const char*> cases[] = {
        {"inspect.Parameter.empty", "string"}, {"str", "string"},         {"int", "integer"},
        {"float", "number"},                   {"bool", "boolean"},       {"bytes", "string"},
        {"list", "array"},                     {"tuple", "array"},        {"set", "array"},
        {"frozenset", "array"},                {"list[int]", "array"},    {"List[str]", "array"},
        {"tuple[int, ...]", "array"},          {"dict", "object"},        {"dict[str, int]", "object"},
        {"Dict[str, str]", "object"},          {"Optional[int]", "integer"}, {"Union[None, int]", "integer"},
        {"Optional[list[str]]", "array"},      {"Union[str, int]", "string"}, {"Literal['a', 'b']", "string"},
        {"Any", "string"},                     {"User", "string"},        {"'int'", "string"},
        {"int | None", "string"},
    };
    PyObject* empty = eval("inspect.Parameter.empty");
    for (const auto& [expr, want] : cases) {
        PyObject* ann = eval(expr);
        ASSERT_NE(ann, nullptr) << expr;
        // Stays null if the call raises; EXPECT_STREQ then reports a mismatch instead of reading
        // through it.
        const char* got = nullptr;
        EXPECT_EQ(error_of([&] { got = py::json_type_for_annotation(ann, empty); }), "") << expr;
        EXPECT_STREQ(got, want) << expr;
        Py_DECREF(ann);
    }
    Py_DECREF(empty);
}

TEST_F(ToolSchema, ParametersFromSignatures) {
    run("def search(query: str, limit: int = 10) -> list[str]:\n    'Search the docs for `query`.'\n"
        "def var(*args, **kwargs): pass\n"
        "def opt(x: Optional[int]): pass\n"
        "def lst(x: list[str] = []): pass\n"
        "def kwonly(a, *, b: float, c: bool = True): pass\n");
    // A parameter is required when it has no default, so `x: Optional[int]` still is. The variadic
    // ones are left out, and an unannotated `a` becomes a string. Comparing parsed JSON ignores
    // key order, but the order inside "required" counts.
    const std::pair<const char*, const char*> cases[] = {
        {"search", R"({"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"})"},
        {"var", R"({"properties":{},"required":[],"type":"object"})"},
        {"opt", R"({"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"})"},
        {"lst", R"({"properties":{"x":{"items":{},"type":"array"}},"required":[],"type":"object"})"},
        {"kwonly", R"({"properties":{"a":{"type":"string"},"b":{"type":"number"},"c":{"type":"boolean"}},"required":["a","b"],"type":"object"})"},
    };
    for (const auto& [name, want] : cases) {
        PyObject* f = eval(name);
        json got;
        EXPECT_EQ(error_of([&] { got = py::derive_tool_parameters(f); }), "") << name;
        EXPECT_EQ(got, json::parse(want)) << name;
        Py_DECREF(f);
    }
}

TEST_F(ToolSchema, PostponedAnnotationsAreStrings) {
    // The future import affects only the unit it is compiled in, hence the nested compile; exec
    // with globals() then puts `late` where eval() finds it. Its annotations are the texts "int"
    // and "list", so both come out as string.
    run("exec(compile('from __future__ import annotations\\ndef late(n: int, xs: list): pass', 'm', 'exec'), globals())");
    PyObject* f = eval("late");
    json got;
    EXPECT_EQ(error_of([&] { got = py::derive_tool_parameters(f); }), "");
    EXPECT_EQ(got["properties"], json::parse(R"({"n":{"type":"string"},"xs":{"type":"string"}})"));
    Py_DECREF(f);
}

TEST_F(ToolSchema, SignatureErrorsPropagate) {
    PyObject* f = eval("int");  // a builtin without a signature
    const std::string err = error_of([&] { py::derive_tool_parameters(f); });
    // rfind from position 0 is a prefix test, which leaves the rest of Python's message free to
    // differ.
    EXPECT_EQ(err.rfind("ValueError: no signature found", 0), 0u) << err;
    Py_DECREF(f);
}

TEST_F(ToolSchema, DescriptionsFromDocstrings) {
    // The docstring of `b` opens with a blank line, so its first paragraph is empty and the
    // fallback is used, as for the blank docstring of `e`. In `c` the middle line holds spaces, so
    // there is no "\n\n" and the whole text counts as one paragraph.
    run("def a():\n    'First line.\\n\\n    More.'\n"
        "def b():\n    '\\n\\nSecond paragraph only.'\n"
        "def c():\n    'First.\\n    \\n    Second.'\n"
        "def d(): pass\n"
        "def e():\n    '   '\n");
    const std::pair<const char*, const char*> cases[] = {
        {"a", "First line."}, {"b", "fallback"}, {"c", "First.\n    \n    Second."}, {"d", "fallback"}, {"e", "fallback"},
    };
    for (const auto& [name, want] : cases) {
        PyObject* f = eval(name);
        EXPECT_EQ(py::derive_tool_description(f, "fallback"), want) << name;
        Py_DECREF(f);
    }
    // The no-break space is trimmed like the ASCII blanks, so trimming must know Unicode white
    // space.
    EXPECT_EQ(py::doc_first_paragraph("\u00a0 x \n\ny"), "x");
}

TEST_F(ToolSchema, TypeNames) {
    PyObject* lam = eval("lambda: 0");
    PyObject* part = eval("functools.partial(print)");
    EXPECT_EQ(py::python_type_name(lam), "<lambda>");
    // A partial object has no `__name__`, so there is no name to give; a lambda does have one, the
    // text "<lambda>".
    EXPECT_EQ(py::python_type_name(part), std::nullopt);
    Py_DECREF(lam);
    Py_DECREF(part);
}

}  // namespace
