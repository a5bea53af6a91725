#include "python/frame.hpp"

#include "python/abi_extras.hpp"
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "rt/runtime.hpp"

namespace corvane::py {

namespace {

struct ClassDocRow {
    const char* module;
    const char* name;
    const char* signature;  // nullptr: no constructor
    const char* doc;
};
struct TreeRow {
    const char* submodule;
    const char* name;
    char kind;  // 'c' class, 'f' function, 'k' constant
    const char* value;
};
#include "tables.inc"

// References dropped without the interpreter lock, released by the next thread that holds it.
// Never destroyed: a runtime thread unwinding out of a callback at exit may still queue into it
// while the process runs its static destructors.
struct DeferredQueue {
    std::mutex mu;
    std::vector<PyObject*> items;
};
DeferredQueue& deferred() {
    static auto* q = new DeferredQueue;
    return *q;
}
std::atomic<bool> g_deferred_pending{false};

// Interpreter exit (see begin_taking_lock): all sequentially consistent, so that either a taker
// sees the flag or the exit hook sees the taker.
std::atomic<bool> g_lock_closed{false};
std::atomic<int> g_lock_takers{0};
thread_local bool t_exit_thread = false;

// fork(): the queue's lock is held across it, so the child gets the queue whole (the objects in
// it are the child's copies, to be released there too). Threads that were taking the interpreter
// lock do not exist in the child; counting them still would make its exit hook wait forever.
void deferred_before_fork() noexcept { deferred().mu.lock(); }
void deferred_after_fork_in_parent() noexcept { deferred().mu.unlock(); }
void deferred_after_fork_in_child() noexcept {
    deferred().mu.unlock();
    g_lock_takers.store(0);
}
[[maybe_unused]] const bool g_fork_handlers_installed =
    (deferred(), pthread_atfork(&deferred_before_fork, &deferred_after_fork_in_parent, &deferred_after_fork_in_child) == 0);

// False only when the interpreter has taken the lock from this thread for good: once it is
// finalizing, a thread in a callback is ended at its next attempt to take the lock, and unwinds.
// No other thread than the finalizing one can hold the lock then.
bool lock_really_held() { return !g_lock_closed.load() || t_exit_thread || Py_IsInitialized() != 0; }

}  // namespace

// ----------------------------------------------------------------------------------- errors

void raise(PyObject* exc_type, std::string_view text) {
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (!msg) throw PyErrSet{};
    PyErr_SetObject(exc_type, msg);
    Py_DECREF(msg);
    throw PyErrSet{};
}

void rethrow_python() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw PyErrSet{};
}

PyObject* internal_fault_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "corvane.InternalFault",
            "An internal fault of the corvane binding layer. Derives from BaseException so that "
            "`except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void set_fault(std::string_view text) {
    PyObject* type = internal_fault_type();
    if (!type) return;  // the creation error stays set
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (!msg) return;
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

void wrap_argument_error(const char* param) {
    // Only an exact TypeError is rewrapped; subclasses and other errors pass unchanged.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        throw PyErrSet{};
    }
    PyErr_NormalizeException(&type, &value, &tb);
    std::string inner = "<unprintable error>";
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            if (PyObject* b = PyUnicode_AsUTF8String(s)) {
                inner = PyBytes_AsString(b);
                Py_DECREF(b);
            }
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    std::string text = fmt::format("argument '{}': {}", param, inner);
    PyObject* msg = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    PyObject* exc = msg ? PyObject_CallFunctionObjArgs(PyExc_TypeError, msg, nullptr) : nullptr;
    Py_XDECREF(msg);
    if (!exc) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        throw PyErrSet{};
    }
    if (value) {
        if (tb) PyException_SetTraceback(value, tb);
        PyException_SetCause(exc, value);  // steals value
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetObject(PyExc_TypeError, exc);
    Py_DECREF(exc);
    throw PyErrSet{};
}

// --------------------------------------------------------------------------- lock bookkeeping

int& gil_depth() {
    thread_local int depth = 0;
    return depth;
}

bool holds_gil() { return gil_depth() > 0; }

EntryState& entry_state() {
    thread_local EntryState state;
    return state;
}

void restore_entry_interrupt(EntryState& entry) {
    PyErr_Restore(std::exchange(entry.type, nullptr), std::exchange(entry.value, nullptr),
                  std::exchange(entry.tb, nullptr));
}

void drain_deferred() {
    if (!g_deferred_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        DeferredQueue& q = deferred();
        std::lock_guard lk(q.mu);
        batch.swap(q.items);
        g_deferred_pending.store(false, std::memory_order_release);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

bool begin_taking_lock(bool exit_thread_allowed) {
    g_lock_takers.fetch_add(1);
    if (g_lock_closed.load() && !(exit_thread_allowed && t_exit_thread)) {
        g_lock_takers.fetch_sub(1);
        return false;
    }
    return true;
}

void end_taking_lock() { g_lock_takers.fetch_sub(1); }

bool interpreter_took_lock() { return !lock_really_held(); }

void park_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void close_lock_for_exit() {
    t_exit_thread = true;
    g_lock_closed.store(true);
    if (g_lock_takers.load() == 0) return;
    PyThreadState* ts = PyEval_SaveThread();  // let the threads already taking the lock have it
    while (g_lock_takers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(ts);
}

void decref_anywhere(PyObject* o) {
    if (holds_gil() && lock_really_held()) {
        Py_DECREF(o);
        return;
    }
    DeferredQueue& q = deferred();
    std::lock_guard lk(q.mu);
    try {
        q.items.push_back(o);
    } catch (...) {
        return;  // out of memory: the reference leaks, which is safe, where dropping it is not
    }
    g_deferred_pending.store(true, std::memory_order_release);
}

Ref::Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }

Ref& Ref::operator=(const Ref& other) {
    if (this != &other) {
        Py_XINCREF(other.p_);
        reset();
        p_ = other.p_;
    }
    return *this;
}

namespace {

// A thread that calls into Python repeatedly (a runtime worker running callbacks) keeps one
// Python thread state for its life: creating and deleting one per call costs more than the call.
// The state is deleted when the thread exits.
class KeptThreadState {
public:
    static void adopt() {
        thread_local KeptThreadState kept;
        if (kept.held_ || rt::process_exiting()) return;
        if (PyGILState_GetThisThreadState() != nullptr) return;  // a Python thread has its own
        PyGILState_Ensure();
        PyEval_SaveThread();
        kept.held_ = true;
    }
    ~KeptThreadState() {
        if (!held_ || rt::process_exiting() || !begin_taking_lock(false)) return;
        if (!Py_IsInitialized()) {
            end_taking_lock();
            return;
        }
        PyGILState_Ensure();                      // takes the lock with the kept state
        end_taking_lock();
        PyGILState_Release(PyGILState_LOCKED);    // back to the kept one, still holding the lock
        PyGILState_Release(PyGILState_UNLOCKED);  // closes the kept one: deletes it, frees the lock
    }

private:
    bool held_ = false;
};

}  // namespace

WithGil::WithGil() {
    if (rt::process_exiting() || !begin_taking_lock(false)) {
        throw Fault("the Python interpreter is shutting down");
    }
    KeptThreadState::adopt();
    state_ = PyGILState_Ensure();
    saved_claims_ = std::exchange(CallClaims::current(), nullptr);
    end_taking_lock();
    saved_depth_ = gil_depth();
    gil_depth() = saved_depth_ + 1;
    drain_deferred();
}

WithGil::~WithGil() {
    gil_depth() = saved_depth_;
    CallClaims::current() = saved_claims_;
    // Unwound by the finalizing interpreter, which ended this thread's hold on the lock: the thread
    // must neither touch the interpreter again nor finish unwinding through frames that abort.
    if (!lock_really_held()) park_thread();
    PyGILState_Release(state_);
}

bool WithGil::interpreter_gone() { return rt::process_exiting(); }


// ------------------------------------------------------------------ kept references and claims

struct Claims {
    std::unordered_set<std::shared_ptr<KeptRef::Cell>> cells;
};

namespace {

bool collected(PyObject* o) { return (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HAVE_GC) != 0; }

bool has_claims(PyObject* o) {
    const Claims* c = object_head(o)->claims;
    return c && !c->cells.empty();
}

// `target` reports `cell` from now on, through a reference of its own (see frame.hpp).
void claim(PyObject* target, const std::shared_ptr<KeptRef::Cell>& cell) {
    ObjectHead* h = object_head(target);
    if (!h->claims) h->claims = new Claims;
    if (!h->claims->cells.insert(cell).second) return;
    if (cell->claims++ > 0) Py_INCREF(cell->obj);
}

}  // namespace

KeptRef KeptRef::borrow(PyObject* o) {
    KeptRef r;
    r.cell_ = std::make_shared<Cell>(o);
    Py_INCREF(o);
    if (CallClaims* c = CallClaims::current()) c->made(r.cell_);
    return r;
}

void CallClaims::note(PyObject* o, bool source, bool target) {
    for (std::size_t i = 0; i < count_; ++i) {
        Noted& n = at(i);
        if (n.o != o) continue;
        n.source |= source;
        n.target |= target;
        return;
    }
    if (count_ >= kInline) more_.push_back(Noted{o, source, target});
    else inline_[count_] = Noted{o, source, target};
    ++count_;
    Py_INCREF(o);
}

void CallClaims::borrowed(PyObject* o, bool exclusive) {
    const bool source = has_claims(o);
    const bool target = exclusive && collected(o);
    if (source || target) note(o, source, target);
}

void CallClaims::created(PyObject* o) {
    if (collected(o)) note(o, false, true);
}

void CallClaims::made(std::shared_ptr<KeptRef::Cell> cell) { made_.push_back(std::move(cell)); }

void CallClaims::settle() noexcept {
    try {
        for (std::size_t i = 0; i < count_; ++i) {
            PyObject* t = at(i).o;
            if (!at(i).target || !object_head(t)->live) continue;
            for (const auto& cell : made_) claim(t, cell);
            for (std::size_t j = 0; j < count_; ++j) {
                const Claims* from = object_head(at(j).o)->claims;
                if (j == i || !at(j).source || !from) continue;
                for (const auto& cell : from->cells) claim(t, cell);
            }
        }
    } catch (...) {
        // Out of memory: the claims not made leave their cycles to reference counting.
    }
    made_.clear();  // deallocation, here and below, keeps the call's pending error as CPython's does
    const std::size_t n = std::exchange(count_, 0);
    for (std::size_t i = 0; i < n; ++i) Py_DECREF(at(i).o);
    more_.clear();
}

int traverse_object(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    if (const Claims* c = object_head(o)->claims) {
        for (const auto& cell : c->cells) Py_VISIT(cell->obj);
    }
    return 0;
}

void release_claims(PyObject* o) {
    // Detached first: a release may run Python code, which then finds no claims here.
    std::unique_ptr<Claims> c(std::exchange(object_head(o)->claims, nullptr));
    if (!c) return;
    for (const auto& cell : c->cells) {
        if (--cell->claims > 0) Py_DECREF(cell->obj);
    }
}  // the cells no native object holds any more go with `c`

void raise_cleared(const char* class_name) {
    runtime_error(fmt::format(
        "{} object is no longer usable: the garbage collector cleared it to break a reference cycle", class_name));
}

// -------------------------------------------------------------------------------- classes

namespace {

const ClassDocRow* find_doc(std::string_view name) {
    for (const auto& row : kClassDocs) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// Finished class docs live for the whole process (the type's doc slot points into them).
const std::string* class_doc(const ClassSpec& spec) {
    static std::map<const ClassSpec*, std::string> docs;
    auto it = docs.find(&spec);
    if (it != docs.end()) return &it->second;
    const ClassDocRow* row = find_doc(spec.name);
    if (!row) throw Fault(fmt::format("class {} has no entry in the class table", spec.name));
    std::string_view doc = spec.doc_override.data() ? spec.doc_override : std::string_view(row->doc);
    std::string text;
    if (row->signature) {
        text = fmt::format("{}{}\n--\n\n{}", spec.name, row->signature, doc);
    } else {
        text = std::string(doc);
    }
    if (text.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        throw PyErrSet{};
    }
    return &docs.emplace(&spec, std::move(text)).first->second;
}

PyObject* build_type(ClassSpec& spec) {
    const std::string* doc = class_doc(spec);
    std::vector<PyType_Slot> slots;
    if (!doc->empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
    bool has_new = false;
    for (const auto& s : spec.slots) {
        if (s.slot == Py_tp_new) has_new = true;
        slots.push_back(s);
    }
    if (spec.methods && spec.methods[0].ml_name) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.getset && spec.getset[0].name) slots.push_back({Py_tp_getset, spec.getset});
    slots.push_back({Py_tp_base, &PyBaseObject_Type});
    if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (spec.traverse) {
        flags |= Py_TPFLAGS_HAVE_GC;
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
    }
    slots.push_back({0, nullptr});

    // The type name handed to PyType_FromSpec must outlive the type on interpreters before 3.11; keep it for the process.
    static std::deque<std::string> names;
    names.push_back(fmt::format("{}.{}", spec.module, spec.name));
    PyType_Spec ts{names.back().c_str(), spec.basicsize, 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&ts);
    if (!type) throw PyErrSet{};
    return type;
}

}  // namespace

PyTypeObject* try_class_type(ClassSpec& spec) {
    if (spec.cell) return reinterpret_cast<PyTypeObject*>(spec.cell);
    try {
        PyObject* type = build_type(spec);
        if (spec.cell) {
            Py_DECREF(type);
        } else {
            spec.cell = type;
        }
        return reinterpret_cast<PyTypeObject*>(spec.cell);
    } catch (const PyErrSet&) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (v && tb) PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        std::string text = fmt::format("An error occurred while initializing class {}", spec.name);
        PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
        if (!exc) {
            Py_XDECREF(v);
            throw PyErrSet{};
        }
        if (v) PyException_SetCause(exc, v);
        PyErr_SetObject(PyExc_RuntimeError, exc);
        Py_DECREF(exc);
        throw PyErrSet{};
    }
}

PyTypeObject* class_type(ClassSpec& spec) {
    if (spec.cell) return reinterpret_cast<PyTypeObject*>(spec.cell);
    try {
        return try_class_type(spec);
    } catch (const PyErrSet&) {
        PyErr_PrintEx(0);
        throw Fault(fmt::format("failed to create type object for {}", spec.name));
    }
}

void module_add(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        all = PyList_New(0);
        if (!all) throw PyErrSet{};
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            throw PyErrSet{};
        }
    } else if (!PyList_Check(all)) {
        Py_DECREF(all);
        type_error("`__all__` must be a list");
    }
    PyObject* pyname = PyUnicode_FromString(name);
    if (!pyname) {
        Py_DECREF(all);
        throw PyErrSet{};
    }
    int rc = PyList_Append(all, pyname);
    Py_DECREF(all);
    if (rc < 0) {
        Py_DECREF(pyname);
        PyErr_Clear();
        throw Fault("could not append __name__ to __all__");
    }
    rc = PyObject_SetAttr(module, pyname, value);
    Py_DECREF(pyname);
    if (rc < 0) throw PyErrSet{};
}

void register_class(PyObject* module, ClassSpec& spec) {
    PyTypeObject* tp = try_class_type(spec);
    module_add(module, spec.name, reinterpret_cast<PyObject*>(tp));
}

std::string type_name(PyObject* o) {
    std::string out = "<failed to extract type name>";
    // A metaclass may run Python code for the attribute: the type is held meanwhile.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    PyObject* qn = PyObject_GetAttrString(type.get(), "__qualname__");
    if (qn) {
        if (PyObject* b = PyUnicode_AsUTF8String(qn)) {
            out = PyBytes_AsString(b);
            Py_DECREF(b);
        }
        Py_DECREF(qn);
    }
    PyErr_Clear();
    return out;
}

void raise_mismatch(PyObject* o, const char* class_name) {
    type_error(fmt::format("'{}' object cannot be converted to '{}'", type_name(o), class_name));
}

bool is_instance(PyObject* o, ClassSpec& spec) {
    PyTypeObject* tp = class_type(spec);
    return Py_TYPE(o) == tp || PyType_IsSubtype(Py_TYPE(o), tp);
}

PyObject* no_constructor_new(PyTypeObject* tp, PyObject*, PyObject*) {
    std::string name = "<unknown>";
    if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__name__")) {
        if (PyObject* b = PyUnicode_AsUTF8String(n)) {
            name = PyBytes_AsString(b);
            Py_DECREF(b);
        }
        Py_DECREF(n);
    }
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
    return nullptr;
}

// ------------------------------------------------------------------------------ arguments

Args::Args(PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names, int nrequired,
           const char* fname)
    : names_(inline_names_), values_(inline_values_) {
    if (names.size() > kInline) {
        more_names_.assign(names.begin(), names.end());
        more_values_.assign(names.size(), nullptr);
        names_ = more_names_.data();
        values_ = more_values_.data();
    } else {
        std::copy(names.begin(), names.end(), inline_names_);
        std::fill_n(inline_values_, names.size(), nullptr);
    }
    const Py_ssize_t n = Py_ssize_t(names.size());
    const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
    if (npos > n) {
        type_error(fmt::format("{}() takes {} positional arguments but {} were given", fname, n, npos));
    }
    for (Py_ssize_t i = 0; i < npos; ++i) values_[std::size_t(i)] = PyTuple_GetItem(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t idx = -1;
            if (PyUnicode_Check(key)) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, names_[std::size_t(i)]) == 0) {
                        idx = i;
                        break;
                    }
                }
            }
            if (idx < 0) {
                PyObject* r = PyObject_Repr(key);
                std::string k = r ? to_string(r) : "?";
                Py_XDECREF(r);
                type_error(fmt::format("{}() got an unexpected keyword argument {}", fname, k));
            }
            if (values_[std::size_t(idx)]) {
                type_error(fmt::format("{}() got multiple values for argument '{}'", fname,
                                       names_[std::size_t(idx)]));
            }
            values_[std::size_t(idx)] = value;
        }
    }
    for (int i = 0; i < nrequired; ++i) {
        if (!values_[std::size_t(i)]) {
            type_error(fmt::format("{}() missing required argument '{}' (pos {})", fname,
                                   names_[std::size_t(i)], i + 1));
        }
    }
}

std::string_view str_view(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_mismatch(o, "PyString");
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &len);
    if (!data) throw PyErrSet{};
    return {data, std::size_t(len)};
}

std::string to_string(PyObject* o) { return std::string(str_view(o)); }

std::string to_path(PyObject* o) {
    const std::string_view s = str_view(o);
    if (s.find('\0') != std::string_view::npos) value_error("embedded null byte");
    return std::string(s);
}

std::uint64_t to_u64(PyObject* o) {
    PyObject* idx = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
    if (!idx) throw PyErrSet{};
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

std::int64_t to_i64(PyObject* o) {
    PyObject* idx = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
    if (!idx) throw PyErrSet{};
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

std::uint32_t to_u32(PyObject* o) {
    std::uint64_t v = to_u64(o);
    if (v > 0xFFFFFFFFull) overflow_error("out of range integral type conversion attempted");
    return std::uint32_t(v);
}

double to_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

bool to_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    raise_mismatch(o, "PyBool");
}

std::size_t reported_presize(PyObject* o) {
    const Py_ssize_t n = PyObject_Size(o);
    if (n < 0) PyErr_Clear();  // no length: the items size the buffer as they arrive
    return presize(n);
}

bool iterates_by_position(PyObject* o, PyTypeObject* base) {
    if (Py_TYPE(o) == base) return true;
    // A subclass: its `__iter__` is the base's unless it defines its own.
    static PyObject* list_iter = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyList_Type), "__iter__");
    static PyObject* tuple_iter = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyTuple_Type), "__iter__");
    PyObject* base_iter = base == &PyList_Type ? list_iter : tuple_iter;
    if (!base_iter) throw Fault("could not read the iteration of a built-in sequence");
    Ref own = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__iter__"));
    return own.get() == base_iter;
}

std::vector<std::string> to_string_list(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
    std::vector<std::string> out;
    for_each_item(o, [&](std::size_t n) { out.reserve(n); }, [&](PyObject* item) { out.push_back(to_string(item)); });
    return out;
}

PyObject* from_string(std::string_view s, const char* field) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict");
    if (o) return o;
    // Text read from a file, a database or a server may be any bytes: that is the caller's error
    // to handle, not a fault of ours.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PyErrSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_ssize_t at = 0;
    if (!value || PyUnicodeDecodeError_GetStart(value, &at) < 0) {
        PyErr_Clear();
        at = 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    const auto byte = at < Py_ssize_t(s.size()) ? static_cast<unsigned char>(s[std::size_t(at)]) : 0u;
    value_error(fmt::format("{} is not valid UTF-8 (byte 0x{:02x} at offset {})", field, byte, at));
}

// --------------------------------------------------------------------------- registration

std::vector<ClassSpec*>& registered_classes() {
    static std::vector<ClassSpec*> v;
    return v;
}

std::vector<FunctionEntry>& registered_functions() {
    static std::vector<FunctionEntry> v;
    return v;
}

bool register_class_spec(ClassSpec* spec) {
    registered_classes().push_back(spec);
    return true;
}

bool register_function(const char* submodule, PyMethodDef* def) {
    registered_functions().push_back({submodule, def});
    return true;
}

// The module tree, in order, for module.cpp.
std::size_t tree_size() { return sizeof(kTree) / sizeof(kTree[0]); }
void tree_row(std::size_t i, const char** sub, const char** name, char* kind, const char** value) {
    *sub = kTree[i].submodule;
    *name = kTree[i].name;
    *kind = kTree[i].kind;
    *value = kTree[i].value;
}

}  // namespace corvane::py
