// corvane.tools: the classes of the local built-in tools and the wrappers, and the two extractors.
#include "python/tools.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/chat_model.hpp"  // timeout_arg
#include "python/convert.hpp"
#include "tools/utils/cached.hpp"
#include "tools/utils/calculator.hpp"
#include "tools/utils/filesystem.hpp"
#include "tools/utils/planning.hpp"
#include "tools/utils/python_repl.hpp"
#include "tools/utils/shell.hpp"
#include "tools/utils/sqlite_query.hpp"
#include "tools/utils/tool_resilience.hpp"
#include "tools/utils/virtual_fs.hpp"

namespace corvane::py {
namespace {

namespace t = corvane::tools;
using json = nlohmann::json;

// Every class holds one shared handle to its own tool type.
template <class T>
struct Held {
    // The wrappers keep the tool they wrap, which may be a Python function.
    static constexpr bool holds_python =
        std::is_same_v<T, t::CachedTool> || std::is_same_v<T, t::TimeoutTool> || std::is_same_v<T, t::RetryTool>;
    // take_held hands out copies of this handle, so a tool given to an agent or a wrapper lives on
    // after its Python object is gone.
    std::shared_ptr<T> tool;
};

// `tp` is the class Python is instantiating, which may be a subclass, so it is passed through
// instead of being looked up from the spec.
template <class T>
PyObject* make(PyTypeObject* tp, std::shared_ptr<T> tool) {
    return create_class_object(Held<T>{std::move(tool)}, tp);
}

// Turns an error returned by the tool library into a Python RuntimeError carrying its text.
// Callers rely on it not returning, as they dereference the result right after the check.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// Seconds as a float to whole milliseconds: truncated, saturating, NaN and negatives 0.
std::chrono::milliseconds float_seconds_ms(double s) {
    const double ms = s * 1000.0;
    // Written as a negated comparison because every comparison with NaN is false: `ms <= 0` would
    // let NaN through to the integer cast below.
    if (!(ms > 0)) return std::chrono::milliseconds(0);
    // The bound is 2^63, the first double too large for a signed 64-bit integer. Casting it or
    // anything above, infinity included, would be undefined, so such values become the longest
    // duration.
    if (ms >= 9.2233720368547758e18) return std::chrono::milliseconds::max();
    // The cast drops the fraction: 0.0015 s is 1.5 ms and gives 1 ms, and 0.0004 s gives 0 ms.
    return std::chrono::milliseconds(std::int64_t(ms));
}

// ---------------------------------------------------------------------------------- class specs

#define CV_TOOL_SPEC(fn_name, T, cls, methods, getset, ...)                                              \
    ClassSpec& fn_name() {                                                                               \
        static ClassSpec spec = make_class<Held<T>>(cls, "corvane.tools", methods, getset, {__VA_ARGS__}); \
        return spec;                                                                                     \
    }

// Declared ahead because the references run both ways: the reprs and methods below name these
// functions, while their definitions near the end take the addresses of those reprs and methods.
// Each definition builds its spec in a function-local static, so it is made once, on the first
// call.
ClassSpec& calculator_spec();
ClassSpec& read_file_spec();
ClassSpec& write_file_spec();
ClassSpec& list_directory_spec();
ClassSpec& shell_spec();
ClassSpec& sqlite_spec();
ClassSpec& cached_spec();
ClassSpec& python_repl_spec();
ClassSpec& timeout_spec();
ClassSpec& retry_spec();
ClassSpec& planning_spec();
ClassSpec& vfs_spec();

// ------------------------------------------------------------------------------- constructors

PyObject* calculator_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // The body runs inside guard, as in the other functions that Python calls here, because the
    // helpers report errors by throwing and a C++ exception must not unwind through the
    // interpreter's C frames.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "CalculatorTool");
        return make(tp, std::make_shared<t::CalculatorTool>());
    });
}

// Shared by the three file tools, so each holds its own root object. A value that is not text
// fails in convert_arg; a root that FsRoot refuses becomes a RuntimeError.
t::FsRoot fs_root(const Args& a, int i) {
    std::string root = convert_arg(a, i, to_string);
    auto r = t::FsRoot::create(root);
    if (!r) raise_error(r.error());
    return std::move(*r);
}

PyObject* read_file_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"sandbox_root", "max_bytes"}, 1, "ReadFileTool");
        (void)convert_arg(a, 0, to_string);
        // The discarded conversion above makes a bad sandbox_root fail before a bad max_bytes.
        // fs_root converts the same argument again and creates the root only once both have
        // passed. Without max_bytes the limit is 1048576, which is 1024 * 1024.
        std::uint64_t max_bytes = a[1] ? convert_arg(a, 1, to_u64) : 1048576;
        return make(tp, std::make_shared<t::ReadFileTool>(fs_root(a, 0), max_bytes));
    });
}

PyObject* write_file_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"sandbox_root"}, 1, "WriteFileTool");
        // The second constructor argument is fixed to false; Python callers have no parameter for
        // it.
        return make(tp, std::make_shared<t::WriteFileTool>(fs_root(a, 0), false));
    });
}

PyObject* list_directory_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"sandbox_root"}, 1, "ListDirectoryTool");
        return make(tp, std::make_shared<t::ListDirectoryTool>(fs_root(a, 0)));
    });
}

PyObject* shell_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"working_dir", "allowed_commands", "timeout_s", "max_output_bytes"}, 2, "ShellTool");
        std::string dir = convert_arg(a, 0, to_string);
        std::vector<std::string> allowed = convert_arg(a, 1, extract_texts);
        auto timeout = timeout_arg(a, 2, 30);
        std::uint64_t cap = a[3] ? convert_arg(a, 3, to_u64) : 65536;
        // Tested after all four arguments are converted, so a wrongly typed timeout_s or
        // max_output_bytes is reported ahead of an empty allowlist.
        if (allowed.empty())
            value_error("allowed_commands must be non-empty (no shell access without an explicit allowlist)");
        // The set drops repeats, so ["ls", "ls", "cat"] passes two commands. `create` can refuse
        // the arguments, and its error is raised as a RuntimeError.
        auto tool = t::ShellTool::create(std::move(dir), std::set<std::string>(allowed.begin(), allowed.end()), timeout, cap);
        if (!tool) raise_error(tool.error());
        return make(tp, std::move(*tool));
    });
}

PyObject* python_repl_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"working_dir", "python", "timeout_s", "max_output_bytes", "extra_env"}, 1, "PythonReplTool");
        std::string dir = convert_arg(a, 0, to_string);
        std::string python = a[1] ? convert_arg(a, 1, to_string) : std::string("python3");
        auto timeout = timeout_arg(a, 2, 30);
        std::uint64_t cap = a[3] ? convert_arg(a, 3, to_u64) : 65536;
        std::vector<std::string> extra;
        if (a.opt(4)) extra = convert_arg(a, 4, extract_texts);
        // Every argument has been converted by now, so a bad one fails before a tool is created.
        // The setters that follow run before `make`, so Python cannot reach a tool that is only
        // partly configured.
        auto tool = t::PythonReplTool::create(std::move(dir));
        if (!tool) raise_error(tool.error());
        (*tool)->set_python(std::move(python));
        (*tool)->set_timeout(timeout);
        (*tool)->set_max_output_bytes(cap);
        (*tool)->with_extra_env(extra);
        return make(tp, std::move(*tool));
    });
}

PyObject* sqlite_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"db_path", "allowed_tables", "read_only", "max_rows", "max_output_bytes", "allow_pragma"}, 2,
               "SqliteQueryTool");
        // The config starts with its own defaults and an optional field is written only when its
        // argument was given. Changing a default for Python callers therefore means changing the
        // struct, unlike the other constructors, which name their defaults here.
        t::SqliteQueryConfig c;
        c.db_path = convert_arg(a, 0, to_string);
        auto tables = convert_arg(a, 1, extract_texts);
        c.allowed_tables = std::set<std::string>(tables.begin(), tables.end());
        if (a[2]) c.read_only = convert_arg(a, 2, to_bool);
        if (a[3]) c.max_rows = convert_arg(a, 3, to_u64);
        if (a[4]) c.max_output_bytes = convert_arg(a, 4, to_u64);
        if (a[5]) c.allow_pragma = convert_arg(a, 5, to_bool);
        struct stat st;
        // The zero byte test has to come first: c_str() ends at the first zero byte, so for
        // "a.db\0x" stat would look at "a.db" and could succeed. Any stat failure gives this
        // message, a directory without search permission included, and any existing path passes,
        // not only a regular file.
        if (c.db_path.find('\0') != std::string::npos || ::stat(c.db_path.c_str(), &st) != 0)
            runtime_error(fmt::format("other: SqliteQueryTool: db_path {} does not exist", c.db_path));
        return make(tp, std::make_shared<t::SqliteQueryTool>(std::move(c)));
    });
}

PyObject* cached_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tool", "ttl_seconds", "max_entries"}, 1, "CachedTool");
        auto ttl = timeout_arg(a, 1, 3600);
        // Without the argument the cache gets 256 entries. The clamp below matters where size_t is
        // narrower than 64 bits: there a plain cast would wrap a huge value to a small one.
        std::uint64_t max_entries = a[2] ? convert_arg(a, 2, to_u64) : 256;
        // Looked up after ttl_seconds and max_entries, so errors in those are reported first. The
        // cache shares the wrapped tool with its Python object and does not copy it.
        core::ToolPtr inner = extract_tool(a[0]);
        return make(tp, std::make_shared<t::CachedTool>(std::move(inner), ttl,
                                                        std::size_t(std::min<std::uint64_t>(max_entries, SIZE_MAX))));
    });
}

PyObject* timeout_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"inner", "timeout_s"}, 2, "TimeoutTool");
        // -1 and NaN give a timeout of 0 ms, and infinity gives the longest duration; none of them
        // raises an error here.
        auto timeout = float_seconds_ms(convert_arg(a, 1, to_double));
        core::ToolPtr inner = extract_tool(a[0]);
        return make(tp, std::make_shared<t::TimeoutTool>(std::move(inner), timeout));
    });
}

PyObject* retry_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"inner", "max_attempts", "initial_delay_s", "max_delay_s", "multiplier"}, 1, "RetryTool");
        std::uint32_t attempts = a[1] ? convert_arg(a, 1, to_u32) : 3;
        // The defaults come out as 100 ms and 5000 ms. The two delays are not compared here, so an
        // initial delay above the maximum reaches RetryTool as given.
        auto initial = float_seconds_ms(a[2] ? convert_arg(a, 2, to_double) : 0.1);
        auto max_delay = float_seconds_ms(a[3] ? convert_arg(a, 3, to_double) : 5.0);
        double multiplier = a[4] ? convert_arg(a, 4, to_double) : 2.0;
        // Zero attempts is raised to one instead of being refused.
        if (attempts == 0) attempts = 1;
        // NaN needs its own test because std::max(NaN, 1.0) returns its first argument, the NaN. A
        // multiplier of 0.5 becomes 1.0, so the value passed on is at least 1.0.
        multiplier = std::isnan(multiplier) ? 1.0 : std::max(multiplier, 1.0);
        core::ToolPtr inner = extract_tool(a[0]);
        // The constructor takes the attempts last, whereas Python takes them right after `inner`.
        return make(tp, std::make_shared<t::RetryTool>(std::move(inner), initial, max_delay, multiplier, attempts));
    });
}

PyObject* planning_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "PlanningTool");
        return make(tp, std::make_shared<t::PlanningTool>());
    });
}

PyObject* vfs_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_total_bytes"}, 0, "VirtualFilesystemTool");
        // Leaving the argument out and passing 0 give the same cap. The clamp below keeps a value
        // too big for size_t from wrapping.
        std::uint64_t cap = a[0] ? convert_arg(a, 0, to_u64) : 0;
        return make(tp, std::make_shared<t::VirtualFilesystemTool>(std::size_t(std::min<std::uint64_t>(cap, SIZE_MAX))));
    });
}

// ----------------------------------------------------------------------------- names and reprs

template <class T, ClassSpec& (*Spec)()>
PyObject* fixed_name(PyObject* self, void*) {
    // One body serves each class with a `name` attribute; the template arguments bind it to the
    // tool type and its spec. The name is read from the schema on each access and not stored.
    return guard([&]() -> PyObject* {
        Borrow<Held<T>> me(self, Spec());
        return from_string(me->tool->schema().name);
    });
}

template <ClassSpec& (*Spec)()>
PyObject* fixed_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        // The text comes from the spec and not from the type of `self`, so an instance of a Python
        // subclass prints the built-in name. No borrow is taken, as nothing in the object is read.
        const char* name = Spec().name;
        return from_string(fmt::format("{}()", name));
    });
}

PyObject* shell_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::ShellTool>> me(self, shell_spec());
        return from_string(fmt::format("ShellTool(allowlist={})", me->tool->allowlist_size()));
    });
}

PyObject* sqlite_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::SqliteQueryTool>> me(self, sqlite_spec());
        const auto& c = me->tool->config();
        // Shows how many tables are allowed, not which: two tables with writes enabled print as
        // SqliteQueryTool(allowlist=2, read_only=false).
        return from_string(fmt::format("SqliteQueryTool(allowlist={}, read_only={})", c.allowed_tables.size(),
                                       c.read_only ? "true" : "false"));
    });
}

PyObject* cached_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::CachedTool>> me(self, cached_spec());
        // inner_size is the number of cached entries, the same figure as `len()`, and says nothing
        // about the wrapped tool.
        return from_string(fmt::format("CachedTool(inner_size={})", me->tool->len()));
    });
}

template <class T, ClassSpec& (*Spec)()>
PyObject* wrapper_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<T>> me(self, Spec());
        // The text after `inner=` is the name in the wrapper's own schema; the wrapped tool is not
        // asked directly.
        return from_string(fmt::format("{}(inner={})", Spec().name, me->tool->schema().name));
    });
}

PyObject* planning_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::PlanningTool>> me(self, planning_spec());
        return from_string(fmt::format("PlanningTool(items={})", me->tool->snapshot().size()));
    });
}

PyObject* vfs_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::VirtualFilesystemTool>> me(self, vfs_spec());
        // The two figures come from separate calls, so they are not a single reading of the
        // filesystem.
        const std::size_t files = me->tool->file_count();
        const std::size_t bytes = me->tool->total_bytes();
        return from_string(fmt::format("VirtualFilesystemTool(files={}, bytes={})", files, bytes));
    });
}

// ----------------------------------------------------------------------------- inspection methods

PyObject* cached_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::CachedTool>> me(self, cached_spec());
        me->tool->clear();
        Py_RETURN_NONE;
    });
}

Py_ssize_t cached_len(PyObject* self) {
    // Fills the sequence length slot, which Python also uses for truth tests: an empty cache is
    // false in `if cache:`, so callers should compare with None to see whether they have one.
    return guard([&]() -> Py_ssize_t {
        Borrow<Held<t::CachedTool>> me(self, cached_spec());
        const std::size_t n = me->tool->len();
        // Py_ssize_t is signed. A larger count would turn negative in the cast, and a negative
        // length is how this slot signals an error.
        if (n > std::size_t(PY_SSIZE_T_MAX)) overflow_error("length too large");
        return Py_ssize_t(n);
    });
}

PyObject* planning_snapshot(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::PlanningTool>> me(self, planning_spec());
        // Starts as an array because a default json value is null, which would make an empty plan
        // something other than an empty list.
        json items = json::array();
        for (const t::TodoItem& it : me->tool->snapshot()) items.push_back(t::todo_to_json(it));
        return json_to_py(items);
    });
}

PyObject* planning_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::PlanningTool>> me(self, planning_spec());
        // Returns the count that `clear` reports as a Python int, unlike CachedTool.clear, which
        // returns None.
        return PyLong_FromSize_t(me->tool->clear());
    });
}

PyObject* vfs_snapshot(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::VirtualFilesystemTool>> me(self, vfs_spec());
        auto files = me->tool->snapshot();
        // `dict` owns the new dictionary until release, so an exception halfway through the loop
        // frees it together with the entries already added.
        Ref dict = Ref::check(PyDict_New());
        for (const auto& [path, content] : files) {
            // PyDict_SetItem takes its own references and does not steal these, so both must be
            // dropped on every turn or each entry would leak.
            Ref k = Ref::steal(from_string(path));
            Ref v = Ref::steal(from_string(content));
            if (PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) {
                // The Python error is cleared first so that it is not left pending beside the
                // Fault, which takes its place.
                PyErr_Clear();
                throw Fault("VirtualFilesystemTool.snapshot: dict insertion failed");
            }
        }
        return dict.release();
    });
}

PyObject* vfs_total_bytes(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::VirtualFilesystemTool>> me(self, vfs_spec());
        return PyLong_FromSize_t(me->tool->total_bytes());
    });
}

// ------------------------------------------------------------------------------------ tables

template <class T, ClassSpec& (*Spec)()>
PyGetSetDef* name_getset() {
    // Each instantiation has its own static table. It must be static because the attribute
    // descriptors Python creates keep pointing into it for as long as the type lives. The null
    // setter makes `name` read-only, and the all-null entry marks the end.
    static PyGetSetDef defs[] = {
        {"name", &fixed_name<T, Spec>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return defs;
}

// Python keeps pointers into the method tables, so they need static storage too. In the
// docstrings, the part up to "--" and the blank line is read by Python as the signature for
// `inspect` and is left out of `__doc__`.
PyMethodDef kCachedMethods[] = {
    {"clear", fn(&cached_clear), METH_NOARGS,
     "clear($self)\n--\n\nDrop all entries \u2014 useful for tests + manual invalidation."},
    {nullptr, nullptr, 0, nullptr},
};
// `clear` has only the signature part, so its `__doc__` holds no description.
PyMethodDef kPlanningMethods[] = {
    {"snapshot", fn(&planning_snapshot), METH_NOARGS,
     "snapshot($self)\n--\n\nSnapshot the current plan as a list of dicts. Useful for inspection\noutside the "
     "tool-call protocol."},
    {"clear", fn(&planning_clear), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kVfsMethods[] = {
    {"snapshot", fn(&vfs_snapshot), METH_NOARGS, "snapshot($self)\n--\n\nSnapshot the filesystem as `{path: content}`."},
    {"total_bytes", fn(&vfs_total_bytes), METH_NOARGS, "total_bytes($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A type slot stores a plain void pointer, so the compiler cannot check that a function has the
// signature its slot expects; a mismatch shows up only when Python calls it.
#define CV_SLOT(s, f) PyType_Slot{s, reinterpret_cast<void*>(f)}

// The extra parentheses around template calls are needed: the preprocessor splits macro arguments
// at any comma outside parentheses, and angle brackets do not protect one. In these definitions
// nullptr stands for a table the class lacks; CachedTool alone has no getset table and so no
// `name` attribute from here.
CV_TOOL_SPEC(calculator_spec, t::CalculatorTool, "CalculatorTool", nullptr,
             (name_getset<t::CalculatorTool, calculator_spec>()), CV_SLOT(Py_tp_new, &calculator_new),
             CV_SLOT(Py_tp_repr, &fixed_repr<calculator_spec>))
CV_TOOL_SPEC(read_file_spec, t::ReadFileTool, "ReadFileTool", nullptr, (name_getset<t::ReadFileTool, read_file_spec>()),
             CV_SLOT(Py_tp_new, &read_file_new), CV_SLOT(Py_tp_repr, &fixed_repr<read_file_spec>))
CV_TOOL_SPEC(write_file_spec, t::WriteFileTool, "WriteFileTool", nullptr,
             (name_getset<t::WriteFileTool, write_file_spec>()), CV_SLOT(Py_tp_new, &write_file_new),
             CV_SLOT(Py_tp_repr, &fixed_repr<write_file_spec>))
CV_TOOL_SPEC(list_directory_spec, t::ListDirectoryTool, "ListDirectoryTool", nullptr,
             (name_getset<t::ListDirectoryTool, list_directory_spec>()), CV_SLOT(Py_tp_new, &list_directory_new),
             CV_SLOT(Py_tp_repr, &fixed_repr<list_directory_spec>))
CV_TOOL_SPEC(shell_spec, t::ShellTool, "ShellTool", nullptr, (name_getset<t::ShellTool, shell_spec>()),
             CV_SLOT(Py_tp_new, &shell_new), CV_SLOT(Py_tp_repr, &shell_repr))
CV_TOOL_SPEC(sqlite_spec, t::SqliteQueryTool, "SqliteQueryTool", nullptr,
             (name_getset<t::SqliteQueryTool, sqlite_spec>()), CV_SLOT(Py_tp_new, &sqlite_new),
             CV_SLOT(Py_tp_repr, &sqlite_repr))
CV_TOOL_SPEC(cached_spec, t::CachedTool, "CachedTool", kCachedMethods, nullptr, CV_SLOT(Py_tp_new, &cached_new),
             CV_SLOT(Py_tp_repr, &cached_repr), CV_SLOT(Py_sq_length, &cached_len))
CV_TOOL_SPEC(python_repl_spec, t::PythonReplTool, "PythonReplTool", nullptr,
             (name_getset<t::PythonReplTool, python_repl_spec>()), CV_SLOT(Py_tp_new, &python_repl_new),
             CV_SLOT(Py_tp_repr, &fixed_repr<python_repl_spec>))
CV_TOOL_SPEC(timeout_spec, t::TimeoutTool, "TimeoutTool", nullptr, (name_getset<t::TimeoutTool, timeout_spec>()),
             CV_SLOT(Py_tp_new, &timeout_new), CV_SLOT(Py_tp_repr, (&wrapper_repr<t::TimeoutTool, timeout_spec>)))
CV_TOOL_SPEC(retry_spec, t::RetryTool, "RetryTool", nullptr, (name_getset<t::RetryTool, retry_spec>()),
             CV_SLOT(Py_tp_new, &retry_new), CV_SLOT(Py_tp_repr, (&wrapper_repr<t::RetryTool, retry_spec>)))
CV_TOOL_SPEC(planning_spec, t::PlanningTool, "PlanningTool", kPlanningMethods,
             (name_getset<t::PlanningTool, planning_spec>()), CV_SLOT(Py_tp_new, &planning_new),
             CV_SLOT(Py_tp_repr, &planning_repr))
CV_TOOL_SPEC(vfs_spec, t::VirtualFilesystemTool, "VirtualFilesystemTool", kVfsMethods,
             (name_getset<t::VirtualFilesystemTool, vfs_spec>()), CV_SLOT(Py_tp_new, &vfs_new),
             CV_SLOT(Py_tp_repr, &vfs_repr))

CORVANE_REGISTER_CLASS(calculator_spec());
// A tool class added to this group needs its line here as well as a forward declaration, a
// CV_TOOL_SPEC definition and an entry in the order tables below; without an entry there, the
// extractors do not look for it.
CORVANE_REGISTER_CLASS(read_file_spec());
CORVANE_REGISTER_CLASS(write_file_spec());
CORVANE_REGISTER_CLASS(list_directory_spec());
CORVANE_REGISTER_CLASS(shell_spec());
CORVANE_REGISTER_CLASS(sqlite_spec());
CORVANE_REGISTER_CLASS(cached_spec());
CORVANE_REGISTER_CLASS(python_repl_spec());
CORVANE_REGISTER_CLASS(timeout_spec());
CORVANE_REGISTER_CLASS(retry_spec());
CORVANE_REGISTER_CLASS(planning_spec());
CORVANE_REGISTER_CLASS(vfs_spec());

// ------------------------------------------------------------------------------------ extractors

struct ToolClass {
    // A function pointer and not a reference, so the tables hold only addresses and building them
    // does not create the specs; try_classes calls it when it reaches the entry.
    ClassSpec& (*spec)();
    // May be called only with an instance of the class that `spec` names; try_classes makes sure
    // of that first.
    core::ToolPtr (*take)(PyObject*);
};

// Serves the classes defined here, which all store a Held<T>. The returned pointer is a copy made
// while the borrow is active, so the tool stays alive after the borrow ends.
template <class T, ClassSpec& (*Spec)()>
core::ToolPtr take_held(PyObject* o) {
    Borrow<Held<T>> b(o, Spec());
    return b->tool;
}

// The classes in the order `extract_tool` tries them; each class built later takes its own slot
// here (network tools after FunctionTool and at their places, SubagentTool last).
const ToolClass kSingleToolOrder[] = {
    {&function_tool_spec, &function_tool_of},
    {&brave_search_spec, &brave_search_of},
    {&tavily_search_spec, &tavily_search_of},
    {&tavily_extract_spec, &tavily_extract_of},
    {&duckduckgo_search_spec, &duckduckgo_search_of},
    {&calculator_spec, &take_held<t::CalculatorTool, calculator_spec>},
    {&http_request_spec, &http_request_of},
    {&read_file_spec, &take_held<t::ReadFileTool, read_file_spec>},
    {&write_file_spec, &take_held<t::WriteFileTool, write_file_spec>},
    {&list_directory_spec, &take_held<t::ListDirectoryTool, list_directory_spec>},
    {&shell_spec, &take_held<t::ShellTool, shell_spec>},
    {&sqlite_spec, &take_held<t::SqliteQueryTool, sqlite_spec>},
    {&whisper_transcribe_spec, &whisper_transcribe_of},
    {&dalle_image_spec, &dalle_image_of},
    {&tts_audio_spec, &tts_audio_of},
    {&cached_spec, &take_held<t::CachedTool, cached_spec>},
    {&python_repl_spec, &take_held<t::PythonReplTool, python_repl_spec>},
    {&gmail_send_spec, &gmail_send_of},
    {&web_fetch_spec, &web_fetch_of},
    {&timeout_spec, &take_held<t::TimeoutTool, timeout_spec>},
    {&retry_spec, &take_held<t::RetryTool, retry_spec>},
    {&webhook_spec, &webhook_of},
    {&planning_spec, &take_held<t::PlanningTool, planning_spec>},
    {&vfs_spec, &take_held<t::VirtualFilesystemTool, vfs_spec>},
    {&subagent_tool_spec, &subagent_tool_of},
};

// The order of the agents' tool-list reader (McpTool takes its slot after ListDirectoryTool).
const ToolClass kToolListOrder[] = {
    {&function_tool_spec, &function_tool_of},
    {&brave_search_spec, &brave_search_of},
    {&tavily_search_spec, &tavily_search_of},
    {&calculator_spec, &take_held<t::CalculatorTool, calculator_spec>},
    {&http_request_spec, &http_request_of},
    {&read_file_spec, &take_held<t::ReadFileTool, read_file_spec>},
    {&write_file_spec, &take_held<t::WriteFileTool, write_file_spec>},
    {&list_directory_spec, &take_held<t::ListDirectoryTool, list_directory_spec>},
    {&mcp_tool_spec, &mcp_tool_of},
    {&shell_spec, &take_held<t::ShellTool, shell_spec>},
    {&duckduckgo_search_spec, &duckduckgo_search_of},
    {&sqlite_spec, &take_held<t::SqliteQueryTool, sqlite_spec>},
    {&whisper_transcribe_spec, &whisper_transcribe_of},
    {&dalle_image_spec, &dalle_image_of},
    {&tts_audio_spec, &tts_audio_of},
    {&cached_spec, &take_held<t::CachedTool, cached_spec>},
    {&python_repl_spec, &take_held<t::PythonReplTool, python_repl_spec>},
    {&webhook_spec, &webhook_of},
    {&tavily_extract_spec, &tavily_extract_of},
    {&gmail_send_spec, &gmail_send_of},
    {&web_fetch_spec, &web_fetch_of},
    {&timeout_spec, &take_held<t::TimeoutTool, timeout_spec>},
    {&retry_spec, &take_held<t::RetryTool, retry_spec>},
    {&planning_spec, &take_held<t::PlanningTool, planning_spec>},
    {&vfs_spec, &take_held<t::VirtualFilesystemTool, vfs_spec>},
    {&subagent_tool_spec, &subagent_tool_of},
};

// A match that is exclusively borrowed at this moment counts as no match.
template <std::size_t N>
core::ToolPtr try_classes(const ToolClass (&order)[N], PyObject* o) {
    for (const ToolClass& c : order) {
        // The first usable match wins, so the order of the table decides for an object that
        // matches more than one entry.
        if (!is_instance(o, c.spec())) continue;
        // Reads the borrow flag through Held<core::Tool> whatever the real class is, so it relies
        // on the flag being at the same place in every object listed in the tables. The search
        // goes on with later entries, and if none fits the caller raises its ValueError about the
        // type, not an error about borrowing.
        if (as_object<Held<core::Tool>>(o)->borrow == kExclusive) continue;
        return c.take(o);
    }
    return nullptr;
}

}  // namespace

// The single table has the same classes as the list table except McpTool, so an McpTool object is
// accepted in a tool list but not as the inner tool of CachedTool, TimeoutTool or RetryTool, which
// come through here. Those wrappers are in the table themselves and can therefore be nested.
core::ToolPtr extract_tool(PyObject* o) {
    if (core::ToolPtr tool = try_classes(kSingleToolOrder, o)) return tool;
    value_error("expected a corvane.tools tool (FunctionTool, BraveSearchTool, ...)");
}

std::vector<core::ToolPtr> extract_tool_list(PyObject* list) {
    std::vector<core::ToolPtr> out;
    for_each_item(list, [&](PyObject* item) {
        core::ToolPtr tool = try_classes(kToolListOrder, item);
        // One bad element fails the whole call, and the handles gathered so far are released with
        // `out`. The message names the classes of kToolListOrder in table order, so the two must
        // be changed together.
        if (!tool) {
            value_error(
                "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, CalculatorTool, HttpRequestTool, "
                "ReadFileTool, WriteFileTool, ListDirectoryTool, McpTool, ShellTool, DuckDuckGoSearchTool, "
                "SqliteQueryTool, WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, "
                "WebhookTool, TavilyExtractTool, GmailSendTool, WebFetchTool, TimeoutTool, RetryTool, PlanningTool, "
                "VirtualFilesystemTool, or SubagentTool");
        }
        // Nothing is filtered: the same object listed twice gives two handles to one shared tool,
        // and an empty list gives an empty vector.
        out.push_back(std::move(tool));
    });
    return out;
}

}  // namespace corvane::py
