// The binding frame inside an embedded interpreter: conversions, argument matching, borrows and
// class building, without the rest of the package.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python/convert.hpp"
#include "python/frame.hpp"

using nlohmann::json;
namespace py = corvane::py;

namespace {

// gtest runs SetUp of a registered environment before the first test, so the tests can use the
// Python API without starting it themselves. There is no TearDown, so the interpreter stays up
// until the process ends.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_Initialize(); }
};
// Registered during static initialization, ahead of the test run. gtest takes ownership of the
// environment, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates a Python expression (with `decimal` and `math` imported) to a new reference.
PyObject* eval(const char* expr) {
    // A new dictionary for each call keeps names from leaking between expressions. The builtins
    // put into it are where names such as float and range are found; PyEval_GetBuiltins returns a
    // borrowed reference, so there is nothing to release.
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* code = Py_CompileString("import decimal, functools, math", "<test>", Py_file_input);
    PyObject* r = PyEval_EvalCode(code, globals, globals);
    Py_XDECREF(r);
    Py_XDECREF(code);
    // Compiled apart from the imports because Py_eval_input accepts a single expression and yields
    // its value, while Py_file_input runs statements and yields None. Sharing globals makes the
    // imported modules visible here.
    code = Py_CompileString(expr, "<test>", Py_eval_input);
    r = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(code);
    Py_DECREF(globals);
    // Printing also clears the error indicator, so a failed expression does not disturb later API
    // calls. The caller then gets null.
    if (!r) PyErr_Print();
    return r;
}

// Runs f under the frame's guard and returns "TypeName: text" of the raised error, or "" on success.
template <class F>
std::string error_of(F&& f) {
    // guard turns a failure inside f into a null result with the Python error set. A successful f
    // has to return some object, hence None, whose reference is dropped below.
    PyObject* r = py::guard([&]() -> PyObject* {
        f();
        Py_RETURN_NONE;
    });
    if (r) {
        Py_DECREF(r);
        return "";
    }
    PyObject *t, *v, *tb;
    // Fetching hands over the references and clears the indicator, so the next call starts without
    // a pending error. Normalizing makes v a real exception instance, whose str() is the message.
    // The traceback may be null, which is why Py_XDECREF is used.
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

// A failed conversion is reported together with the expression, and the caller then gets a null
// json.
json to_json(const char* expr) {
    PyObject* o = eval(expr);
    EXPECT_NE(o, nullptr) << expr;
    json out;
    std::string err = error_of([&] { out = py::py_to_json(o); });
    Py_DECREF(o);
    EXPECT_EQ(err, "") << expr;
    return out;
}

// Returns "" when the conversion succeeds. The marker for a failed eval keeps a broken test
// expression from passing for a conversion error.
std::string to_json_error(const char* expr) {
    PyObject* o = eval(expr);
    if (!o) return "<eval failed>";
    std::string err = error_of([&] { (void)py::py_to_json(o); });
    Py_DECREF(o);
    return err;
}

}  // namespace

TEST(PyToJson, KindsInOrder) {
    struct Case {
        const char* expr;
        json want;
    };
    // Integers up to 2**63-1 keep an integer kind and 2**63 becomes a double. NaN and infinity
    // become null. A Decimal turns into a number and a list subclass into an array, while a tuple,
    // bytes and a set end up as their Python text, such as "(1, 2)".
    const Case cases[] = {
        {"None", json(nullptr)},
        {"True", json(true)},
        {"1", json(std::uint64_t(1))},
        {"1.0", json(1.0)},
        {"2**63-1", json(std::uint64_t(9223372036854775807ull))},
        {"-2**63", json(std::int64_t(INT64_MIN))},
        {"2**63", json(9223372036854775808.0)},
        {"float('nan')", json(nullptr)},
        {"float('-inf')", json(nullptr)},
        {"decimal.Decimal('1.5')", json(1.5)},
        {"(1, 2)", json("(1, 2)")},
        {"b'ab'", json("b'ab'")},
        {"{1, 2} - {1, 2}", json("set()")},
        {"[]", json::array()},
        {"{}", json::object()},
        {"[{'a': [1, {'b': None}]}]", json::parse(R"([{"a":[1,{"b":null}]}])")},
        {"type('L', (list,), {})([1, 'x'])", json::parse(R"([1,"x"])")},
    };
    for (const auto& c : cases) {
        json got = to_json(c.expr);
        EXPECT_EQ(got, c.want) << c.expr;
        // nlohmann::json compares numbers by value across kinds, so 1 equals 1.0; the kind needs a
        // check of its own.
        EXPECT_EQ(got.type(), c.want.type()) << c.expr;
    }
    // Larger than a double: the decimal digits.
    EXPECT_EQ(to_json("10**400").get<std::string>(), "1" + std::string(400, '0'));
    // The unsigned kind for non-negative, signed for negative.
    EXPECT_TRUE(to_json("5").is_number_unsigned());
    // is_number_integer() is true for the unsigned kind as well, so the signed kind takes both
    // checks.
    EXPECT_TRUE(to_json("-5").is_number_integer() && !to_json("-5").is_number_unsigned());
}

TEST(PyToJson, Failures) {
    // Keys have to be str and are not converted. The next line expects the same message for a dict
    // inside a list, with nothing added about its position.
    EXPECT_EQ(to_json_error("{1: 2}"), "TypeError: 'int' object cannot be converted to 'PyString'");
    EXPECT_EQ(to_json_error("[{'a': 1}, {2: 3}]"), "TypeError: 'int' object cannot be converted to 'PyString'");
    EXPECT_EQ(to_json_error("type('S', (), {'__str__': lambda s: (_ for _ in ()).throw(ValueError('no'))})()"),
              "ValueError: no");
    // Deep or self-containing input is refused, never a crash.
    EXPECT_NE(to_json_error("(lambda l: (l.append(l), l)[1])([])").find("ValueError"), std::string::npos);
    // reduce wraps the list 2000 times: finite nesting, unlike the list above that contains
    // itself, but still too deep.
    EXPECT_NE(to_json_error("functools.reduce(lambda a, _: [a], range(2000), [])").find("ValueError"), std::string::npos);
    // A str with an unpaired surrogate cannot be encoded.
    EXPECT_NE(to_json_error("'\\ud800'").find("UnicodeEncodeError"), std::string::npos);
}

TEST(JsonToPy, RoundTripAndKeyOrder) {
    // The keys go in as b, a and come back as a, b, because the default nlohmann::json object is
    // sorted by key; Python's insertion order is lost.
    json v = to_json("{'b': 1, 'a': 2}");
    PyObject* back = py::json_to_py(v);
    // A dict iterates over its keys, so the list holds the keys in the order of the dict.
    PyObject* keys = PySequence_List(back);
    PyObject* repr = PyObject_Repr(keys);
    EXPECT_EQ(py::to_string(repr), "['a', 'b']");
    Py_DECREF(repr);
    Py_DECREF(keys);
    Py_DECREF(back);

    // 2**64-1 needs the unsigned conversion: read as a signed 64-bit value it would turn into -1,
    // which is the value checked separately below.
    PyObject* big = py::json_to_py(json(std::uint64_t(18446744073709551615ull)));
    PyObject* s = PyObject_Str(big);
    EXPECT_EQ(py::to_string(s), "18446744073709551615");
    Py_DECREF(s);
    Py_DECREF(big);
    PyObject* neg = py::json_to_py(json(std::int64_t(-1)));
    EXPECT_EQ(PyLong_AsLong(neg), -1);
    Py_DECREF(neg);
}

TEST(Args, MatchingAndWrapping) {
    // Matches a real tuple and dict against the parameters a and b, of which the 1 makes just the
    // first required. None as the keyword expression stands for a call without keywords. The tuple
    // and dict are released after error_of returns, when Args is gone.
    auto call = [](const char* args_expr, const char* kw_expr) {
        PyObject* args = eval(args_expr);
        PyObject* kw = eval(kw_expr);
        std::string err = error_of([&] {
            py::Args a(args, kw == Py_None ? nullptr : kw, {"a", "b"}, 1, "f");
            (void)py::convert_arg(a, 0, py::to_u64);
            // b is optional and its slot is null when the call leaves it out, so it must be tested
            // before converting.
            if (a[1]) (void)py::convert_arg(a, 1, py::to_string);
        });
        Py_DECREF(args);
        Py_DECREF(kw);
        return err;
    };
    EXPECT_EQ(call("(1, 'x')", "None"), "");
    EXPECT_EQ(call("()", "{'a': 1, 'b': 'x'}"), "");
    // rfind with position 0 tests for a prefix, which leaves the wording open. The four calls are
    // too many positionals, a missing a, a given twice and an unknown keyword.
    EXPECT_EQ(call("(1, 'x', 3)", "None").rfind("TypeError", 0), 0u);
    EXPECT_EQ(call("()", "None").rfind("TypeError", 0), 0u);
    EXPECT_EQ(call("(1,)", "{'a': 2}").rfind("TypeError", 0), 0u);
    EXPECT_EQ(call("(1,)", "{'c': 2}").rfind("TypeError", 0), 0u);
    // A TypeError from the conversion itself gets the name of the argument put in front of its
    // message.
    EXPECT_EQ(call("(1, 2)", "None"), "TypeError: argument 'b': 'int' object cannot be converted to 'PyString'");
    // OverflowError is not rewrapped.
    EXPECT_EQ(call("(-1,)", "None"), "OverflowError: can't convert negative int to unsigned");
}

namespace {
struct Counter {
    int n = 0;
};
// The test below expects the signature (max_capacity=10000), which is not passed here, so the
// class has to carry this name for it to be found.
py::ClassSpec& counter_spec() {
    static py::ClassSpec spec = py::make_class<Counter>("MemoryCache", "corvane.cache");
    return spec;
}
}  // namespace

TEST(Classes, BorrowsDocsAndConstructor) {
    PyTypeObject* tp = nullptr;
    ASSERT_EQ(error_of([&] { tp = py::try_class_type(counter_spec()); }), "");
    PyObject* tsig = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__text_signature__");
    EXPECT_EQ(py::to_string(tsig), "(max_capacity=10000)");
    Py_DECREF(tsig);
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
    EXPECT_EQ(py::to_string(mod), "corvane.cache");
    Py_DECREF(mod);

    // No constructor slot was given: calling the class fails.
    PyObject* r = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(tp));
    EXPECT_EQ(r, nullptr);
    PyObject *t, *v, *tb;
    // Takes the error out of the interpreter so that it is not pending during the calls that
    // follow.
    PyErr_Fetch(&t, &v, &tb);
    PyObject* s = PyObject_Str(v);
    EXPECT_EQ(py::to_string(s), "No constructor defined for MemoryCache");
    Py_XDECREF(s);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);

    // Wraps a native value directly, which works although the class cannot be called from Python.
    PyObject* obj = nullptr;
    ASSERT_EQ(error_of([&] { obj = py::py_new(counter_spec(), Counter{3}); }), "");
    {
        // Shared borrows can coexist, but an exclusive one, asked for with true, is refused while
        // they are held. The end of the block gives them back, and the next block depends on that.
        py::Borrow<Counter> shared;
        EXPECT_EQ(error_of([&] { shared.take(obj, counter_spec()); }), "");
        EXPECT_EQ(shared->n, 3);
        py::Borrow<Counter> second;
        EXPECT_EQ(error_of([&] { second.take(obj, counter_spec()); }), "");
        py::Borrow<Counter> excl;
        EXPECT_EQ(error_of([&] { excl.take(obj, counter_spec(), true); }), "RuntimeError: Already borrowed");
    }
    {
        // The reverse order: a held exclusive borrow refuses even a shared one.
        py::Borrow<Counter> excl;
        EXPECT_EQ(error_of([&] { excl.take(obj, counter_spec(), true); }), "");
        py::Borrow<Counter> shared;
        EXPECT_EQ(error_of([&] { shared.take(obj, counter_spec()); }), "RuntimeError: Already mutably borrowed");
    }
    py::Borrow<Counter> again;
    EXPECT_EQ(error_of([&] { again.take(obj, counter_spec(), true); }), "");
    // Ends the borrow before its scope does, so the same variable can be used for the next take
    // and nothing is held when obj is released below.
    again.give_back();
    PyObject* notone = eval("5");
    EXPECT_EQ(error_of([&] { again.take(notone, counter_spec()); }),
              "TypeError: 'int' object cannot be converted to 'MemoryCache'");
    Py_DECREF(notone);
    Py_DECREF(obj);
}

TEST(Classes, NulInDocFailsAndRetries) {
    static py::ClassSpec spec = py::make_class<Counter>("InMemoryStore", "corvane.store");
    // The explicit length of 7 keeps the NUL and the text after it; a view made from the literal
    // alone would stop after "bad".
    spec.doc_override = std::string_view("bad\0doc", 7);
    std::string err = error_of([&] { (void)py::try_class_type(spec); });
    EXPECT_EQ(err, "RuntimeError: An error occurred while initializing class InMemoryStore");
    // The failure must not stick to the spec: once the text is valid, the same spec yields its
    // class.
    spec.doc_override = "fine";
    EXPECT_EQ(error_of([&] { (void)py::try_class_type(spec); }), "");
}

namespace {
// A value keeping a Python object, shared between the objects made from one another.
struct Keeper {
    static constexpr bool holds_python = true;
    // Copying a Keeper copies the shared_ptr, which by itself takes no new Python reference.
    std::shared_ptr<const py::KeptRef> kept;
};
py::ClassSpec& keeper_spec() {
    static py::ClassSpec spec = py::make_class<Keeper>("SemanticCache", "corvane.cache");
    return spec;
}

// Calls the traverse slot as the garbage collector would and counts how often target is reported.
// The collector weighs these visits against the reference count: one too many could make a live
// object look unreachable, one too few would keep a cycle from being freed.
int visits_of(PyObject* obj, PyObject* target) {
    struct Count {
        PyObject* target;
        int n = 0;
    } count{target};
    // Captures nothing, so it converts to the plain function pointer that traverse takes, and the
    // counter travels through arg. Returning 0 continues the traversal; another value would stop
    // it.
    auto visit = [](PyObject* o, void* arg) {
        auto* c = static_cast<Count*>(arg);
        if (o == c->target) ++c->n;
        return 0;
    };
    auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(obj), Py_tp_traverse));
    EXPECT_NE(traverse, nullptr);
    if (traverse) traverse(obj, visit, &count);
    return count.n;
}
}  // namespace

TEST(Classes, KeptReferencesAreReportedOncePerClaimingObject) {
    PyObject* x = eval("[1]");
    ASSERT_NE(x, nullptr);
    // Taken before a Keeper exists, so base + 1 and base + 2 below mean one and two references
    // held through Keeper objects.
    const Py_ssize_t base = Py_REFCNT(x);
    PyObject* first = nullptr;
    ASSERT_EQ(error_of([&] {
                  first = py::py_new(keeper_spec(), Keeper{std::make_shared<const py::KeptRef>(py::KeptRef::borrow(x))});
              }),
              "");
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    EXPECT_EQ(visits_of(first, x), 1);
    // An instance of a heap type owns a reference to its type, so the type has to be reported too.
    EXPECT_EQ(visits_of(first, reinterpret_cast<PyObject*>(Py_TYPE(first))), 1);

    // A second object sharing the native value claims the cell through a reference of its own, so
    // the two visits match the two references; borrowing it again claims nothing more.
    PyObject* second = nullptr;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(error_of([&] {
                      py::Borrow<Keeper> b(first, keeper_spec());
                      if (!second) second = py::py_new(keeper_spec(), Keeper{b->kept});
                      // Works while first is still borrowed, because each object tracks its own
                      // borrows even when both share one kept value.
                      py::Borrow<Keeper> changed(second, keeper_spec(), true);
                  }),
                  "");
    }
    EXPECT_EQ(Py_REFCNT(x), base + 2);
    EXPECT_EQ(visits_of(second, x), 1);

    // Cleared: the value and the claim go, the other holder keeps what it shares, and every use fails.
    auto clear = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(first), Py_tp_clear));
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear(first), 0);
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    EXPECT_EQ(visits_of(first, x), 0);
    EXPECT_EQ(error_of([&] { py::Borrow<Keeper> b(first, keeper_spec()); }),
              "RuntimeError: SemanticCache object is no longer usable: the garbage collector cleared it to break a "
              "reference cycle");
    // Clearing again, and the release that follows, must find nothing left to drop, so the count
    // stays at base + 1.
    EXPECT_EQ(clear(first), 0);
    Py_DECREF(first);
    EXPECT_EQ(Py_REFCNT(x), base + 1);
    Py_DECREF(second);
    // With the last holder gone the shared cell gives up its reference too, and just the one from
    // eval is left to release.
    EXPECT_EQ(Py_REFCNT(x), base);
    Py_DECREF(x);
}
