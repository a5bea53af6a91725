// The package initialiser: builds `corvane` once per process with its twenty submodules.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "python/frame.hpp"
#include "rt/runtime.hpp"

namespace corvane::py {
namespace {

constexpr const char* kVersion = "0.1.2";

// The submodules in the order the package creates them.
constexpr const char* kSubmodules[] = {
    "providers", "retrieval", "splitters",     "loaders", "graph",   "tools",     "agents",
    "embeddings", "observability", "cache",   "tokenizers", "memory", "mcp",     "prompts",
    "parsers",   "evaluators", "tracing",      "store",   "middleware", "deep_agent"};

// Both arguments must fit in 64 unsigned bits. As an example of the wrap, 18446744073709551615 and
// 2 give "1".
PyObject* sum_as_string(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"a", "b"}, 2, "sum_as_string");
        std::uint64_t x = convert_arg(a, 0, to_u64);
        std::uint64_t y = convert_arg(a, 1, to_u64);
        return from_string(std::to_string(x + y));  // wraps modulo 2^64 by design
    });
}

PyMethodDef kSumAsString = {"sum_as_string", fn(&sum_as_string),
                            METH_VARARGS | METH_KEYWORDS, "sum_as_string(a, b)\n--\n\n"};

// Runs from Python's atexit handling, at the start of shutdown while the interpreter still works,
// so the mark is set before teardown begins.
PyObject* on_exit(PyObject*, PyObject*) {
    mark_interpreter_exiting();
    Py_RETURN_NONE;
}
PyMethodDef kOnExit = {"_corvane_atexit", &on_exit, METH_NOARGS, nullptr};

// The shared runtime's counters, for tests and diagnostics (not part of `__all__`).
PyObject* runtime_stats(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        auto rt = rt::Runtime::shared();
        if (!rt) throw Fault(rt.error().message);
        const rt::Runtime::Stats st = (*rt)->stats();
        // A plain pointer rather than a Ref, so each failure below has to release the dict by hand
        // before throwing.
        PyObject* d = PyDict_New();
        if (!d) throw PyErrSet{};
        const std::pair<const char*, unsigned long long> fields[] = {
            {"worker_threads", st.worker_threads},
            {"peak_worker_threads", st.peak_worker_threads},
            {"blocked_workers", st.blocked_workers},
            {"blocking_threads", st.blocking_threads},
            {"peak_blocking_threads", st.peak_blocking_threads},
            {"running_blocking_threads", st.running_blocking_threads},
            {"peak_running_blocking_threads", st.peak_running_blocking_threads},
            {"waiting_blocking_threads", st.waiting_blocking_threads},
            {"peak_waiting_blocking_threads", st.peak_waiting_blocking_threads},
            {"returning_blocking_threads", st.returning_blocking_threads},
            {"over_cap_blocking_grants", st.over_cap_blocking_grants},
            {"queued_blocking_jobs", st.queued_blocking_jobs},
            {"thread_limit_hits", st.thread_limit_hits},
            {"threads_held_back", st.threads_held_back},
            {"threads_into_headroom", st.threads_into_headroom},
            {"thread_limit", st.thread_limit},
            {"thread_reserve", st.thread_reserve},
        };
        for (const auto& [name, value] : fields) {
            PyObject* v = PyLong_FromUnsignedLongLong(value);
            // Covers both a failed conversion and a failed insertion; Py_XDECREF is used because
            // `v` is null in the first case.
            if (!v || PyDict_SetItemString(d, name, v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(d);
                throw PyErrSet{};
            }
            // The dict took its own reference, so this one has to go or every call would leak the
            // numbers.
            Py_DECREF(v);
        }
        return d;
    });
}
PyMethodDef kRuntimeStats = {"_runtime_stats", &runtime_stats, METH_NOARGS, nullptr};

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "corvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Stays null until a build has fully succeeded, then holds a reference for the rest of the
// process. A failed import therefore leaves nothing half-built behind for the next attempt to
// return.
PyObject* g_package = nullptr;
// The ID of the interpreter that first imported the package, or -1 for none yet. It is atomic
// because interpreters may run without sharing one lock.
std::atomic<std::int64_t> g_interpreter{-1};

// Wraps `def` as a function of `module` and adds it under its Python name. The function object
// keeps the pointer, so `def` must have static lifetime. Its __module__ is the module's own name,
// which for a submodule is the bare one, such as "agents".
void add_function(PyObject* module, PyMethodDef* def) {
    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) throw PyErrSet{};
    PyObject* fn = PyCFunction_NewEx(def, module, modname);
    Py_DECREF(modname);
    if (!fn) throw PyErrSet{};
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    if (!name) {
        Py_DECREF(fn);
        throw PyErrSet{};
    }
    if (!PyUnicode_Check(name)) {
        Py_DECREF(name);
        Py_DECREF(fn);
        type_error("function name is not a str");
    }
    std::string n = to_string(name);
    Py_DECREF(name);
    try {
        // module_add leaves the caller's reference alone, so it is released here on success and on
        // failure alike.
        module_add(module, n.c_str(), fn);
    } catch (...) {
        Py_DECREF(fn);
        throw;
    }
    Py_DECREF(fn);
}

void add_str(PyObject* module, const char* name, const char* value) {
    PyObject* v = PyUnicode_FromString(value);
    if (!v) throw PyErrSet{};
    try {
        module_add(module, name, v);
    } catch (...) {
        Py_DECREF(v);
        throw;
    }
    Py_DECREF(v);
}

void register_atexit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) throw PyErrSet{};
    PyObject* fn = PyCFunction_NewEx(&kOnExit, nullptr, nullptr);
    // If creating the function failed, the call is skipped and the null result carries that error
    // to the check below, after both references are released.
    PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(fn);
    Py_DECREF(atexit);
    if (!r) throw PyErrSet{};
    Py_DECREF(r);
}

// Fills the package in stages: its own members, then name tables of the registered classes and
// functions, then the submodules filled from the tree, then a check that nothing registered was
// left over. Any throw abandons the import.
void module_body(PyObject* pkg) {
    add_str(pkg, "__version__", kVersion);
    add_function(pkg, &kSumAsString);
    {
        PyObject* stats = PyCFunction_NewEx(&kRuntimeStats, pkg, nullptr);
        if (!stats) throw PyErrSet{};
        // Set directly, not through add_function and module_add, the route public names take.
        const int rc = PyObject_SetAttrString(pkg, "_runtime_stats", stats);
        Py_DECREF(stats);
        if (rc < 0) throw PyErrSet{};
    }

    // Indexed by name because tree rows refer to entries by name. emplace refuses an existing key,
    // which is how a duplicate is noticed rather than silently replacing the first.
    std::map<std::string, ClassSpec*> classes;
    for (ClassSpec* s : registered_classes()) {
        if (!classes.emplace(s->name, s).second) throw Fault(fmt::format("class {} registered twice", s->name));
    }
    std::map<std::string, FunctionEntry> functions;
    for (const FunctionEntry& f : registered_functions()) {
        if (!functions.emplace(f.def->ml_name, f).second) {
            throw Fault(fmt::format("function {} registered twice", f.def->ml_name));
        }
    }
    // Names that found a row, classes and functions together; compared with both tables at the
    // end.
    std::set<std::string> placed;

    PyObject* sys_modules = nullptr;
    for (const char* sub : kSubmodules) {
        PyObject* m = PyModule_New(sub);
        if (!m) throw PyErrSet{};
        try {
            // Present from the start, so a submodule whose areas are not built yet still has one.
            PyObject* all = PyList_New(0);
            if (!all) throw PyErrSet{};
            int rc0 = PyObject_SetAttrString(m, "__all__", all);
            Py_DECREF(all);
            if (rc0 < 0) throw PyErrSet{};
            // The whole tree is scanned once per submodule and rows of others are skipped, so
            // members are added in the order of their rows.
            for (std::size_t i = 0; i < tree_size(); ++i) {
                const char *row_sub, *name, *value;
                char kind;
                tree_row(i, &row_sub, &name, &kind, &value);
                if (std::strcmp(row_sub, sub) != 0) continue;
                // Kind 'k' is a string constant and 'c' a class; anything else is treated as a
                // function.
                if (kind == 'k') {
                    add_str(m, name, value);
                } else if (kind == 'c') {
                    auto it = classes.find(name);
                    if (it == classes.end()) continue;  // its area is not built into this module
                    // Classes declare the full dotted name and functions the bare one, hence the
                    // two different comparisons. For sub "middleware", a class must say
                    // "corvane.middleware" and a function "middleware".
                    if (std::string("corvane.") + sub != it->second->module) {
                        throw Fault(fmt::format("class {} declares module {}", name, it->second->module));
                    }
                    register_class(m, *it->second);
                    placed.insert(name);
                } else {
                    auto it = functions.find(name);
                    if (it == functions.end()) continue;
                    if (std::strcmp(it->second.submodule, sub) != 0) {
                        throw Fault(fmt::format("function {} registered for {}", name, it->second.submodule));
                    }
                    add_function(m, it->second.def);
                    placed.insert(name);
                }
            }
            module_add(pkg, sub, m);
            // Fetched on the first pass and reused for the rest, then released after the loop or
            // in the handler.
            if (!sys_modules) {
                PyObject* sys = PyImport_ImportModule("sys");
                if (!sys) throw PyErrSet{};
                sys_modules = PyObject_GetAttrString(sys, "modules");
                Py_DECREF(sys);
                if (!sys_modules) throw PyErrSet{};
            }
            // The import system looks in sys.modules first, so this entry is what lets `import
            // corvane.graph` succeed although no such file exists. The key needs the full name
            // because the module itself was created with the bare one.
            std::string key = fmt::format("corvane.{}", sub);
            PyObject* pykey = PyUnicode_FromString(key.c_str());
            if (!pykey) throw PyErrSet{};
            int rc = PyObject_SetItem(sys_modules, pykey, m);
            Py_DECREF(pykey);
            if (rc < 0) throw PyErrSet{};
        } catch (...) {
            Py_DECREF(m);
            Py_XDECREF(sys_modules);
            throw;
        }
        Py_DECREF(m);
    }
    Py_XDECREF(sys_modules);

    // Every registered class but those made only by other calls must have found its place.
    for (const auto& [name, spec] : classes) {
        if (!placed.count(name) && name != "ResumeFuture") {
            throw Fault(fmt::format("class {} is not in the module tree", name));
        }
    }
    for (const auto& [name, f] : functions) {
        if (!placed.count(name)) throw Fault(fmt::format("function {} is not in the module tree", name));
    }
    // Left until last, so a build that fails earlier registers no exit callback.
    register_atexit();
}

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane(void) {
    using namespace corvane::py;
    return guard([]() -> PyObject* {
        PyInterpreterState* interp = PyInterpreterState_Get();
        std::int64_t id = PyInterpreterState_GetID(interp);
        // -1 is the call's error value, and it is also the "none yet" mark, so it must be ruled
        // out before the exchange.
        if (id == -1) rethrow_python();
        std::int64_t expected = -1;
        // When the exchange fails, `expected` receives the stored ID. If interpreter 0 came first,
        // a second import from 0 finds 0 and goes on, while interpreter 1 finds 0, differs, and
        // gets the ImportError.
        if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            raise(PyExc_ImportError,
                  "corvane does not support sub-interpreters: it was first imported by another interpreter");
        }
        // A repeated import returns the same package with a new reference, so module_body does not
        // run again and class objects keep their identity.
        if (g_package) {
            Py_INCREF(g_package);
            return g_package;
        }
        PyObject* pkg = PyModule_Create(&kModuleDef);
        if (!pkg) throw PyErrSet{};
        try {
            module_body(pkg);
        } catch (...) {
            Py_DECREF(pkg);
            throw;
        }
        g_package = pkg;
        // Two references are needed: one stays with g_package, the other goes to the importer.
        Py_INCREF(pkg);
        return pkg;
    });
}
