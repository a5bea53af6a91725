// corvane.memory: SqliteChatHistory and PostgresChatHistory, the durable chat histories.
// Both classes share their method bodies: arguments and message dicts are converted under the
// interpreter lock, the store operation runs with it released, results are converted back.
#include <optional>
#include <string>
#include <vector>

#include "memory/postgres/pg_history.hpp"
#include "memory/sqlite/sqlite_history.hpp"
#include "python/frame.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// Being [[noreturn]] lets value_or_raise dereference its result straight after the error check.
// Callers reach this only after allow_threads has returned, because raising a Python exception
// needs the interpreter lock.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// Unwraps a store result by moving the value out, so a long message list or a connected history is
// not copied. A failed result leaves through raise_error and the dereference is never reached.
template <class T>
T value_or_raise(core::Result<T> r) {
    if (!r) raise_error(r.error());
    return std::move(*r);
}

void ok_or_raise(core::Result<void> r) {
    if (!r) raise_error(r.error());
}

// One message dict, converted as a one-element list so that every error text is the list
// converter's own.
core::Message memory_message_from_py(PyObject* o) {
    // PyList_New returns null on failure, which Ref::check deals with before the list is used. Ref
    // then owns the temporary list and drops it on every exit, including when the converter
    // throws.
    Ref list = Ref::check(PyList_New(1));
    // PyList_SetItem steals a reference even when it fails, while o is only borrowed from the
    // caller's arguments. Without this increment, destroying the list would release a reference
    // that the caller still counts on.
    Py_INCREF(o);
    if (PyList_SetItem(list.get(), 0, o) < 0) throw PyErrSet{};
    auto messages = messages_from_py(list.get());
    // front() relies on the converter yielding a message for the single item; moving it out avoids
    // a copy, as the vector dies here anyway.
    return std::move(messages.front());
}

// The field text is handed to from_string along with each item; h_list_sessions passes "session
// id".
PyObject* string_list(const std::vector<std::string>& items, const char* field) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(items.size())));
    // Each new string is given to the list, which steals the reference, so nothing needs releasing
    // here. If an item fails partway, Ref frees the list with the strings placed so far; slots not
    // yet filled are null, which list destruction accepts. An empty vector skips the loop and
    // gives an empty list.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (PyList_SetItem(list.get(), Py_ssize_t(i), from_string(items[i], field)) < 0) throw PyErrSet{};
    return list.release();
}

// Declared ahead because of a cycle: the method templates need the specs, the specs are built from
// the method tables, and the tables name the template instances.
ClassSpec& sqlite_history_spec();
ClassSpec& pg_history_spec();

// Picks the class spec at compile time. Any H other than SqliteChatHistory falls through to the
// Postgres spec, so a third history class needs its own branch here.
template <class H>
ClassSpec& spec_of() {
    if constexpr (std::is_same_v<H, memory::SqliteChatHistory>) return sqlite_history_spec();
    else return pg_history_spec();
}

// The Borrow ends when this returns, so callers work on their own copy and hold no borrow of the
// Python object while the interpreter lock is released.
template <class H>
H value_of(PyObject* self) {
    Borrow<H> me(self, spec_of<H>());
    return *me;  // a copy: the session id and one reference to the shared connection or pool
}

template <class H>
PyObject* h_session(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"session_id"}, 1, "session");
        // The Borrow can span the whole body because this method never releases the interpreter
        // lock. The handle that session() returns is wrapped in a new Python object, and self
        // keeps its own session id.
        Borrow<H> me(self, spec_of<H>());
        std::string id = convert_arg(a, 0, to_string);
        return py_new(spec_of<H>(), me->session(std::move(id)));
    });
}

template <class H>
PyObject* h_append(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"message"}, 1, "append");
        H h = value_of<H>(self);
        // Conversion reads Python objects, so it must finish before allow_threads. The lambda
        // below then touches only the C++ values h and m.
        core::Message m = memory_message_from_py(a[0]);
        // The lambda returns the store's result instead of raising inside it; ok_or_raise looks at
        // it once allow_threads is done and the lock is held again.
        ok_or_raise(allow_threads([&] { return h.append(m); }));
        Py_RETURN_NONE;
    });
}

template <class H>
PyObject* h_append_all(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages"}, 1, "append_all");
        H h = value_of<H>(self);
        PyObject* list = list_arg(a, 0);
        // The whole list is converted before the store is called, so a bad item raises with
        // nothing appended.
        auto ms = messages_from_py(list);
        ok_or_raise(allow_threads([&] { return h.append_all(ms); }));
        Py_RETURN_NONE;
    });
}

template <class H>
PyObject* h_set_system(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The 0 is the number of required arguments, so set_system() may be called with none; the
        // other methods here pass 1 or 2.
        Args a(args, kw, {"message"}, 0, "set_system");
        H h = value_of<H>(self);
        // m stays empty when opt gives no object, and an empty optional is what asks the store to
        // remove the system pin. A given message is converted first, so a malformed one leaves the
        // existing pin alone.
        std::optional<core::Message> m;
        if (PyObject* o = a.opt(0)) m = memory_message_from_py(o);
        ok_or_raise(allow_threads([&] { return h.set_system(m); }));
        Py_RETURN_NONE;
    });
}

template <class H>
PyObject* h_messages(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        H h = value_of<H>(self);
        // The messages are fetched with the lock released, but building Python objects from them
        // on the next line needs it held.
        auto ms = value_or_raise(allow_threads([&] { return h.messages(); }));
        return message_to_py(ms);
    });
}

template <class H>
PyObject* h_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        H h = value_of<H>(self);
        ok_or_raise(allow_threads([&] { return h.clear(); }));
        Py_RETURN_NONE;
    });
}

template <class H>
PyObject* h_delete_session(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        H h = value_of<H>(self);
        ok_or_raise(allow_threads([&] { return h.delete_session(); }));
        Py_RETURN_NONE;
    });
}

template <class H>
PyObject* h_message_count(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        H h = value_of<H>(self);
        // The count is unsigned 64-bit, so the unsigned long long conversion below carries its
        // full range without a sign change.
        const uint64_t n = value_or_raise(allow_threads([&] { return h.message_count(); }));
        return PyLong_FromUnsignedLongLong(n);
    });
}

template <class H>
PyObject* h_list_sessions(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        H h = value_of<H>(self);
        auto ids = value_or_raise(allow_threads([&] { return h.list_sessions(); }));
        return string_list(ids, "session id");
    });
}

// Getter signature: the void* is the closure from the PyGetSetDef entry, null in both tables and
// unused here.
template <class H>
PyObject* h_session_id(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<H> me(self, spec_of<H>());
        return from_string(me->session_id());
    });
}

// Name is a template parameter because a tp_repr slot receives only self. For a session id of abc
// the Sqlite instance gives SqliteChatHistory(session='abc').
template <class H, const char* Name>
PyObject* h_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<H> me(self, spec_of<H>());
        std::string text = std::string(Name) + "(session='" + me->session_id() + "')";
        return from_string(text);
    });
}

// ------------------------------------------------------------------------ SqliteChatHistory

using Sqlite = memory::SqliteChatHistory;
using Postgres = memory::PostgresChatHistory;

PyObject* sqlite_open(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "session_id"}, 2, "open");
        const std::string path = convert_arg(a, 0, to_string);
        std::string id = convert_arg(a, 1, to_string);
        return py_new(sqlite_history_spec(), value_or_raise(Sqlite::open(path, std::move(id))));
    });
}

PyObject* sqlite_in_memory(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"session_id"}, 1, "in_memory");
        std::string id = convert_arg(a, 0, to_string);
        return py_new(sqlite_history_spec(), value_or_raise(Sqlite::in_memory(std::move(id))));
    });
}

PyObject* pg_connect(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"dsn", "session_id"}, 2, "connect");
        std::string dsn = convert_arg(a, 0, to_string);
        std::string id = convert_arg(a, 1, to_string);
        // Connecting can wait on the network, so it runs with the lock released. Capturing dsn and
        // id by reference works because both are locals that outlive the call; py_new creates a
        // Python object and so comes after it.
        auto h = value_or_raise(allow_threads([&] { return Postgres::connect(dsn, id); }));
        return py_new(pg_history_spec(), std::move(h));
    });
}

// Named arrays are needed because a string literal cannot be a template argument for h_repr.
constexpr char kSqliteName[] = "SqliteChatHistory";
constexpr char kPostgresName[] = "PostgresChatHistory";

// Entries flagged METH_STATIC are called without an instance, so their functions ignore the first
// parameter. METH_NOARGS entries must match the two-parameter functions and kKw entries the
// three-parameter ones, since fn hides the real signature. The null entry ends the table and must
// stay last.
PyMethodDef kSqliteMethods[] = {
    {"open", fn(&sqlite_open), kKw | METH_STATIC,
     "open(path, session_id)\n--\n\n"
     "Open a sqlite file at `path` for the given `session_id`. Creates the\n"
     "schema idempotently. Multiple opens against the same file are safe\n"
     "(sqlite WAL mode + per-handle Mutex)."},
    {"in_memory", fn(&sqlite_in_memory), kKw | METH_STATIC,
     "in_memory(session_id)\n--\n\nIn-memory variant \xe2\x80\x94 no file. For tests or ephemeral sessions."},
    {"session", fn(&h_session<Sqlite>), kKw,
     "session($self, session_id)\n--\n\n"
     "Same backing store, addressed at a different session id. Cheap \xe2\x80\x94\n"
     "no new sqlite connection."},
    {"append", fn(&h_append<Sqlite>), kKw, "append($self, message)\n--\n\n"},
    {"append_all", fn(&h_append_all<Sqlite>), kKw, "append_all($self, messages)\n--\n\n"},
    {"messages", fn(&h_messages<Sqlite>), METH_NOARGS, "messages($self)\n--\n\n"},
    {"clear", fn(&h_clear<Sqlite>), METH_NOARGS,
     "clear($self)\n--\n\n"
     "Drops all conversation messages for this session. The system pin\n"
     "is preserved (use `delete_session()` to wipe everything)."},
    {"delete_session", fn(&h_delete_session<Sqlite>), METH_NOARGS, "delete_session($self)\n--\n\n"},
    {"set_system", fn(&h_set_system<Sqlite>), kKw,
     "set_system($self, message=None)\n--\n\nSet or clear the system pin. Pass `None` to remove."},
    {"message_count", fn(&h_message_count<Sqlite>), METH_NOARGS, "message_count($self)\n--\n\n"},
    {"list_sessions", fn(&h_list_sessions<Sqlite>), METH_NOARGS, "list_sessions($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kPostgresMethods[] = {
    {"connect", fn(&pg_connect), kKw | METH_STATIC,
     "connect(dsn, session_id)\n--\n\nConnect via libpq DSN. Schema is created idempotently on first\nconnect."},
    {"session", fn(&h_session<Postgres>), kKw,
     "session($self, session_id)\n--\n\nSame backing pool, addressed at a different session id. Cheap."},
    {"append", fn(&h_append<Postgres>), kKw, "append($self, message)\n--\n\n"},
    {"append_all", fn(&h_append_all<Postgres>), kKw, "append_all($self, messages)\n--\n\n"},
    {"messages", fn(&h_messages<Postgres>), METH_NOARGS, "messages($self)\n--\n\n"},
    {"clear", fn(&h_clear<Postgres>), METH_NOARGS,
     "clear($self)\n--\n\n"
     "Drop all conversation messages for this session. The system pin\n"
     "is preserved \xe2\x80\x94 use `delete_session()` to wipe everything."},
    {"delete_session", fn(&h_delete_session<Postgres>), METH_NOARGS, "delete_session($self)\n--\n\n"},
    {"set_system", fn(&h_set_system<Postgres>), kKw,
     "set_system($self, message=None)\n--\n\nSet or clear the system pin. Pass `None` to remove."},
    {"message_count", fn(&h_message_count<Postgres>), METH_NOARGS, "message_count($self)\n--\n\n"},
    {"list_sessions", fn(&h_list_sessions<Postgres>), METH_NOARGS, "list_sessions($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes session_id read-only: assigning to it from Python raises AttributeError.
// Use session() to get a handle for another id.
PyGetSetDef kSqliteGetSet[] = {
    {"session_id", reinterpret_cast<getter>(&h_session_id<Sqlite>), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kPostgresGetSet[] = {
    {"session_id", reinterpret_cast<getter>(&h_session_id<Postgres>), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The spec is a function-local static, built on the first call and shared by every later one, so
// py_new and Borrow always work with the same object whichever asks first.
ClassSpec& sqlite_history_spec() {
    static ClassSpec spec = make_class<Sqlite>("SqliteChatHistory", "corvane.memory", kSqliteMethods, kSqliteGetSet,
                                               {{Py_tp_repr, reinterpret_cast<void*>(&h_repr<Sqlite, kSqliteName>)}});
    return spec;
}

ClassSpec& pg_history_spec() {
    static ClassSpec spec =
        make_class<Postgres>("PostgresChatHistory", "corvane.memory", kPostgresMethods, kPostgresGetSet,
                             {{Py_tp_repr, reinterpret_cast<void*>(&h_repr<Postgres, kPostgresName>)}});
    return spec;
}

// Naming the spec through its function means that it gets built on demand, with no dependence on
// the order of static initialisation.
CORVANE_REGISTER_CLASS(sqlite_history_spec());
CORVANE_REGISTER_CLASS(pg_history_spec());

}  // namespace
}  // namespace corvane::py
