// The binding frame: every method, property and slot of the Python classes runs inside it.
//
// A binding file (one per area, e.g. providers.cpp) does four things with what is here:
//   1. wraps its native value in a class:   struct ChatValue { std::shared_ptr<core::ChatModel> model; };
//      (a value that can keep Python objects says so with `holds_python`, and native code keeps
//      them through KeptRef: see "Python objects kept by native objects" below);
//   2. writes entry points with the frame's wrappers, which catch every C++ exception:
//        static PyObject* invoke(PyObject* self, PyObject* args, PyObject* kw) {
//          return py::guard([&]() -> PyObject* {
//            py::Args a(args, kw, {"messages", "temperature"}, 1);      // 1 required parameter
//            py::Borrow<ChatValue> me(self, kChatSpec);                 // shared borrow of the receiver
//            auto model = me->model;                                    // clone what the work needs
//            auto result = py::allow_threads([&] { return model->invoke(...); });
//            return ...;                                                // or throw py::PyErrSet / a py::error
//          });
//        }
//   3. describes the class once with py::ClassSpec (see make_class) and registers it with
//      CORVANE_REGISTER_CLASS(spec); functions with CORVANE_REGISTER_FUNCTION("submodule", def);
//   4. creates returned objects with py::py_new / py::create_class_object.
// The module initialiser places every registered class and function in its submodule in the fixed
// order of tree.txt; class docs and constructor signatures come from classes.tsv.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::py {

// ---------------------------------------------------------------------------------------------
// Errors. A Python exception that is already set unwinds as PyErrSet; an internal fault as Fault.
struct PyErrSet {};

struct Fault : std::exception {
    std::string text;
    explicit Fault(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Sets a Python exception of the given type with a UTF-8 text, then throws PyErrSet.
[[noreturn]] void raise(PyObject* exc_type, std::string_view text);
[[noreturn]] inline void type_error(std::string_view t) { raise(PyExc_TypeError, t); }
[[noreturn]] inline void value_error(std::string_view t) { raise(PyExc_ValueError, t); }
[[noreturn]] inline void runtime_error(std::string_view t) { raise(PyExc_RuntimeError, t); }
[[noreturn]] inline void overflow_error(std::string_view t) { raise(PyExc_OverflowError, t); }
// Throws PyErrSet when a Python exception is pending, otherwise a SystemError as CPython does.
[[noreturn]] void rethrow_python();
// The binding layer's internal-fault exception class (derives directly from BaseException).
PyObject* internal_fault_type();
// Sets the internal-fault exception with the given text.
void set_fault(std::string_view text);

// Lock bookkeeping: how many times this thread entered the binding layer with the lock held.
// Zero while a thread waits in the bridge, so code that runs meanwhile takes the lock properly.
int& gil_depth();
bool holds_gil();
// Taking the lock back while the interpreter exits. A thread other than the exiting one that
// takes the lock once finalizing has begun is ended by the interpreter in the middle of our frames,
// which aborts the process; so after the exit hook such threads are refused (false: do not take
// it), and the hook waits, with the lock released, for the threads already taking it.
bool begin_taking_lock(bool exit_thread_allowed);
void end_taking_lock();
// Parks the calling thread for good (a thread the exiting interpreter must not see again).
[[noreturn]] void park_thread();
// The exit hook's part: refuses later takers, then waits for the current ones.
void close_lock_for_exit();
// True when the finalizing interpreter has taken the lock from this thread for good: it then ends
// the thread at its next attempt to take the lock, unwinding our frames, which must neither touch
// Python objects nor swallow that unwinding (both abort the process): such a thread parks.
bool interpreter_took_lock();
// Releases the references queued by threads that dropped them without the lock.
void drain_deferred();
// Releases a reference now when this thread holds the lock, or queues it.
void decref_anywhere(PyObject* o);

// ---------------------------------------------------------------------------------------------
// Python objects kept by native objects, and the cycle collector.
//
// A native object that keeps a Python object beyond one call (a graph node's function, a tool's
// function, a model's on_request hook, a memory's token counter) holds it through a KeptRef: a
// shared cell with one reference, which native code copies freely and drops on any thread.
//
// The collector only knows the references that containers report, so the exposed objects report
// the cells their native values reach. Ownership rule:
//   - An exposed object claims each cell it reaches at most once (a set), and every claim is a
//     reference of its own: a cell claimed by k objects holds k references (1 when unclaimed: the
//     native side's). tp_traverse visits each claimed cell once per claiming object, so the visits
//     never outnumber the references, however many objects share one native value (a model held by
//     its own object and by three agents is reported by all four, through four references).
//   - The frame gathers the claims, not each class: a binding call notes every cell it makes and
//     every object it borrows that claims cells; when the call ends, the objects it created and the
//     receivers it borrowed exclusively (the calls that change a native value) claim all of them.
//     So `ReactAgent(model, tools=[t])` claims what `model` and `t` claim, `graph.compile()` what the
//     builder claims, `StateGraph.add_node(name, f)` the cell of `f`.
//   - A claim missed only leaves a cycle through it to reference counting (a leak, as before); a
//     claim too many only keeps the Python object as long as the claimant. Neither lets the collector
//     free anything that is still reachable.
// tp_clear destroys the object's native value and drops its claims; the object stays a valid Python
// object whose every method raises RuntimeError (raise_cleared). The value types that can keep
// Python objects declare `static constexpr bool holds_python = true;`: only their classes take part
// in the collector, the others are as before.
class KeptRef {
public:
    struct Cell {
        explicit Cell(PyObject* o) : obj(o) {}
        Cell(const Cell&) = delete;
        Cell& operator=(const Cell&) = delete;
        ~Cell() { decref_anywhere(obj); }
        PyObject* obj;             // max(claims, 1) references
        std::uint32_t claims = 0;  // objects that report `obj` to the collector (changed under the lock)
    };

    KeptRef() = default;
    // A new cell with a new reference to `o` (the lock held), noted by the current binding call.
    static KeptRef borrow(PyObject* o);
    PyObject* get() const { return cell_ ? cell_->obj : nullptr; }
    explicit operator bool() const { return cell_ != nullptr; }

private:
    std::shared_ptr<Cell> cell_;
};

// The claims of one binding call (see above); `guard` makes one per call. A thread running a
// callback from native code starts without one (WithGil), so it never claims for an outer call.
class CallClaims {
public:
    CallClaims() noexcept : outer_(std::exchange(current(), this)) {}
    ~CallClaims() {
        current() = outer_;
        if (count_ != 0 || !made_.empty()) settle();
    }
    CallClaims(const CallClaims&) = delete;
    CallClaims& operator=(const CallClaims&) = delete;
    static CallClaims*& current() noexcept {
        thread_local CallClaims* c = nullptr;
        return c;
    }
    // `o` was borrowed; an exclusive borrow of a collected class is a change of its value.
    void borrowed(PyObject* o, bool exclusive);
    // `o` was created by this call.
    void created(PyObject* o);
    void made(std::shared_ptr<KeptRef::Cell> cell);

private:
    // An object the call noted, with a reference of ours: a source (borrowed, claiming cells), a
    // target (created or changed, of a collected class), or both. The first few are kept inline.
    struct Noted {
        PyObject* o;
        bool source;
        bool target;
    };
    Noted& at(std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    void note(PyObject* o, bool source, bool target);
    void settle() noexcept;
    static constexpr std::size_t kInline = 4;
    CallClaims* outer_;
    std::size_t count_ = 0;
    Noted inline_[kInline];
    std::vector<Noted> more_;
    std::vector<std::shared_ptr<KeptRef::Cell>> made_;
};
// The binding entries running under the lock on this thread since it last went into the bridge,
// and the interrupt a callback run by the innermost of them left for it (see interrupt.hpp).
struct EntryState {
    int depth = 0;
    PyObject* type = nullptr;  // owned, with value and tb
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
};
EntryState& entry_state();
// Makes the kept interrupt the pending exception (replacing any other) and forgets it.
void restore_entry_interrupt(EntryState& entry);

// Runs a binding entry point: counts the lock as held, drains deferred releases, and turns every
// C++ exception into the matching Python error. Returns nullptr with the exception set on failure.
// An interrupt a callback left for the entry is raised in place of its result.
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
    using R = decltype(f());
    EntryState& entry = entry_state();
    struct Depth {
        EntryState& entry;
        explicit Depth(EntryState& e) : entry(e) {
            ++gil_depth();
            ++entry.depth;
        }
        ~Depth() {
            --gil_depth();
            --entry.depth;
        }
    } depth(entry);
    CallClaims claims;  // what the objects this call creates or changes report to the collector
    drain_deferred();
    try {
        R r = f();
        if (!entry.type) [[likely]] return r;
        if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(r);
    } catch (const PyErrSet&) {
    } catch (const Fault& e) {
        set_fault(e.text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();  // a size past what any container can hold: too large to allocate
    } catch (const std::exception& e) {
        set_fault(e.what());
    } catch (...) {
        if (interpreter_took_lock()) park_thread();  // the thread is being ended at exit
        set_fault("unknown internal fault");
    }
    if (entry.type) restore_entry_interrupt(entry);
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return R(-1);
    }
}

// ---------------------------------------------------------------------------------------------
// An owned reference that can be dropped on any thread (queued when the lock is not held).
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    // Takes ownership of a new reference, throwing PyErrSet when it is null.
    static Ref check(PyObject* o) {
        if (!o) rethrow_python();
        return Ref(o);
    }
    Ref(const Ref& other);  // needs the lock
    Ref& operator=(const Ref& other);
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) decref_anywhere(std::exchange(p_, nullptr));
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Takes the interpreter lock on a runtime thread for a callback into Python.
class WithGil {
public:
    WithGil();
    ~WithGil();
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
    // True when the interpreter is finalizing: callers must not run Python code.
    static bool interpreter_gone();

private:
    PyGILState_STATE state_;
    int saved_depth_;
    CallClaims* saved_claims_;
};

// ---------------------------------------------------------------------------------------------
// Class descriptions and objects.
struct ClassSpec {
    const char* name;    // "OpenAIChat"
    const char* module;  // "corvane.providers"
    PyMethodDef* methods = nullptr;  // terminated by a zero entry, or null
    PyGetSetDef* getset = nullptr;   // terminated by a zero entry, or null
    std::vector<PyType_Slot> slots;  // the class's own special methods (Py_tp_new, Py_tp_repr, ...)
    destructor dealloc = nullptr;
    // Set for classes whose value can keep Python objects: the class takes part in the collector.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    int basicsize = 0;
    // Test hook: a doc text used instead of the table's (for the NUL-byte check).
    std::string_view doc_override{};
    PyObject* cell = nullptr;  // the built type, once
};

// The instance layout: object header, borrow counter, claims, whether the value exists, the
// wrapped value. ObjectHead is the part every class shares.
constexpr std::uintptr_t kExclusive = ~std::uintptr_t(0);

struct Claims;  // the cells an object reports to the collector (frame.cpp)

#define CORVANE_OBJECT_HEAD                                                                        \
    PyObject_HEAD                                                                                  \
    std::uintptr_t borrow;                                                                         \
    Claims* claims; /* null until the object claims a cell */                                      \
    bool live;      /* the value exists: false before creation and once the collector cleared it */

struct ObjectHead {
    CORVANE_OBJECT_HEAD
};

template <class T>
struct Object {
    CORVANE_OBJECT_HEAD
    alignas(T) unsigned char storage[sizeof(T)];
    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
inline Object<T>* as_object(PyObject* o) {
    return reinterpret_cast<Object<T>*>(o);
}
inline ObjectHead* object_head(PyObject* o) { return reinterpret_cast<ObjectHead*>(o); }

// Whether a value type keeps (or can reach native objects that keep) Python objects.
template <class T>
constexpr bool holds_python() {
    if constexpr (requires { T::holds_python; }) {
        return T::holds_python;
    } else {
        return false;
    }
}

// RuntimeError "{} object is no longer usable: ...", for an object the collector cleared.
[[noreturn]] void raise_cleared(const char* class_name);
// The collector's traversal of every collected class: the type and the claimed cells.
int traverse_object(PyObject* o, visitproc visit, void* arg);
// Drops the object's claims (the lock held).
void release_claims(PyObject* o);

template <class T>
void destroy_value(PyObject* o) {
    auto* obj = as_object<T>(o);
    ++gil_depth();  // runs with the lock held, wherever Python drops or clears the object
    if (obj->live) {
        obj->live = false;  // first: code run by the destructor finds the object cleared
        obj->value().~T();
    }
    release_claims(o);
    --gil_depth();
}

template <class T>
void dealloc_object(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if constexpr (holds_python<T>()) PyObject_GC_UnTrack(o);
    destroy_value<T>(o);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(o);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// tp_clear: breaks the cycles through the object by destroying its value. A borrowed object is in
// use by a running call, which holds a reference the collector cannot see: it is never garbage.
template <class T>
int clear_object(PyObject* o) {
    if (as_object<T>(o)->borrow == 0) destroy_value<T>(o);
    return 0;
}

// Builds the ClassSpec of a class wrapping T. `slots` are its own special methods.
template <class T>
ClassSpec make_class(const char* name, const char* module, PyMethodDef* methods = nullptr,
                     PyGetSetDef* getset = nullptr, std::vector<PyType_Slot> slots = {}) {
    ClassSpec s;
    s.name = name;
    s.module = module;
    s.methods = methods;
    s.getset = getset;
    s.slots = std::move(slots);
    s.dealloc = &dealloc_object<T>;
    if constexpr (holds_python<T>()) {
        s.traverse = &traverse_object;
        s.clear = &clear_object<T>;
    }
    s.basicsize = int(sizeof(Object<T>));
    return s;
}

// The class's type object, built on first request; a failure is an internal fault.
PyTypeObject* class_type(ClassSpec& spec);
// As class_type, but a failure is the RuntimeError "An error occurred while initializing class {}".
PyTypeObject* try_class_type(ClassSpec& spec);
// Appends `name` to the module's __all__ and sets the attribute. Steals nothing.
void module_add(PyObject* module, const char* name, PyObject* value);
void register_class(PyObject* module, ClassSpec& spec);
// The qualified type name of an object, for error texts.
std::string type_name(PyObject* o);

// Allocates an instance of `tp` holding `value`. Failure: the allocation's exception (PyErrSet).
template <class T>
PyObject* create_class_object(T&& value, PyTypeObject* tp) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* o = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!o) throw PyErrSet{};
    auto* obj = as_object<std::decay_t<T>>(o);
    new (obj->storage) std::decay_t<T>(std::forward<T>(value));
    obj->borrow = 0;
    obj->live = true;
    if (CallClaims* c = CallClaims::current()) c->created(o);
    return o;
}

// As create_class_object for the class's own type; an allocation failure is an internal fault.
template <class T>
PyObject* py_new(ClassSpec& spec, T&& value) {
    PyTypeObject* tp = class_type(spec);
    try {
        return create_class_object(std::forward<T>(value), tp);
    } catch (const PyErrSet&) {
        PyErr_Clear();
        throw Fault(std::string("failed to allocate ") + spec.name);
    }
}

// The type-mismatch TypeError text: "'{}' object cannot be converted to '{}'".
[[noreturn]] void raise_mismatch(PyObject* o, const char* class_name);
bool is_instance(PyObject* o, ClassSpec& spec);

// A borrow of an exposed object for the length of one call (the holder of the frame).
template <class T>
class Borrow {
public:
    Borrow() = default;
    // Shared borrow (exclusive = false) or exclusive borrow of `o`, which must be of `spec`'s class.
    Borrow(PyObject* o, ClassSpec& spec, bool exclusive = false) { take(o, spec, exclusive); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { give_back(); }
    void take(PyObject* o, ClassSpec& spec, bool exclusive = false) {
        if (!is_instance(o, spec)) raise_mismatch(o, spec.name);
        auto* obj = as_object<T>(o);
        if (!obj->live) raise_cleared(spec.name);
        if (exclusive) {
            if (obj->borrow != 0) runtime_error("Already borrowed");
        } else if (obj->borrow == kExclusive) {
            runtime_error("Already mutably borrowed");
        }
        give_back();
        obj->borrow = exclusive ? kExclusive : obj->borrow + 1;
        Py_INCREF(o);
        obj_ = o;
        exclusive_ = exclusive;
        if (CallClaims* c = CallClaims::current()) c->borrowed(o, exclusive);
    }
    void give_back() {
        if (!obj_) return;
        if (interpreter_took_lock()) {  // unwinding a thread that the exiting interpreter ends
            obj_ = nullptr;
            return;
        }
        auto* obj = as_object<T>(obj_);
        obj->borrow = exclusive_ ? 0 : obj->borrow - 1;
        Py_DECREF(std::exchange(obj_, nullptr));
    }
    T* operator->() const { return &as_object<T>(obj_)->value(); }
    T& operator*() const { return as_object<T>(obj_)->value(); }
    PyObject* object() const { return obj_; }

private:
    PyObject* obj_ = nullptr;
    bool exclusive_ = false;
};

// The value of `o`, an instance of `spec`'s class, read without a borrow by code that only copies
// a handle out of it at once (no Python code runs meanwhile): null when it is exclusively borrowed
// at this moment; RuntimeError when the collector cleared it. Counts as a borrow for the claims.
template <class T>
T* peek(PyObject* o, ClassSpec& spec) {
    auto* obj = as_object<T>(o);
    if (obj->borrow == kExclusive) return nullptr;
    if (!obj->live) raise_cleared(spec.name);
    if (CallClaims* c = CallClaims::current()) c->borrowed(o, false);
    return &obj->value();
}

// ---------------------------------------------------------------------------------------------
// Argument matching: every parameter by position or keyword, no extras.
class Args {
public:
    // `nrequired` leading parameters are required. `fname` names the callable in error texts.
    Args(PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names, int nrequired,
         const char* fname = "function");
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    // The argument object (borrowed) or nullptr when an optional one was omitted.
    PyObject* operator[](int i) const { return values_[std::size_t(i)]; }
    // The argument, or nullptr when it was omitted or given as None.
    PyObject* opt(int i) const {
        PyObject* v = values_[std::size_t(i)];
        return v == Py_None ? nullptr : v;
    }
    const char* name(int i) const { return names_[std::size_t(i)]; }

private:
    // Every call parses its arguments: the usual few live here, without an allocation.
    static constexpr std::size_t kInline = 12;
    const char* inline_names_[kInline];
    PyObject* inline_values_[kInline];
    std::vector<const char*> more_names_;
    std::vector<PyObject*> more_values_;
    const char** names_;
    PyObject** values_;
};

[[noreturn]] void wrap_argument_error(const char* param);

// Runs a conversion of argument `i`; an exact TypeError becomes "argument '{}': {}" (with the
// first error as its cause); anything else passes unchanged.
template <class F>
auto convert_arg(const Args& a, int i, F&& f) -> decltype(f(a[i])) {
    try {
        return f(a[i]);
    } catch (const PyErrSet&) {
        wrap_argument_error(a.name(i));
    }
}

// ---------------------------------------------------------------------------------------------
// Reading the items of a sequence, for the value readers below and every binding file.

// One reference held for the length of a scope; the lock is held throughout.
class Hold {
public:
    explicit Hold(PyObject* o) noexcept : o_(o) { Py_INCREF(o_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Py_DECREF(o_); }
    PyObject* get() const noexcept { return o_; }

private:
    PyObject* o_;
};

// Most items a buffer is sized for ahead from a length that Python code reports (`__len__`):
// the object may lie, so a larger one grows as the items really arrive.
inline constexpr std::size_t kMaxPresize = 4096;
inline std::size_t presize(Py_ssize_t reported) noexcept {
    return reported <= 0 ? 0 : std::min(std::size_t(reported), kMaxPresize);
}

// How many items a buffer is sized for ahead when reading `o` (not a list or tuple): what its
// `__len__` reports, bounded by kMaxPresize; 0 when it reports nothing (that error is dropped).
std::size_t reported_presize(PyObject* o);
// True when `o` is a list (`base` &PyList_Type) or tuple (&PyTuple_Type), or an instance of a
// subclass that keeps their `__iter__`: its items can then be read by position in iteration order.
bool iterates_by_position(PyObject* o, PyTypeObject* base);

// The one way the binding reads the items of a sequence: in iteration order, whatever positions or
// labels the object's `__getitem__` knows. A list or tuple (iterates_by_position) is walked
// directly, a list up to the smaller of its length at the start and its current length, read again
// after every item; any other object through its iterator. `o` and each item are held (new
// references) while `each(item)` runs, since converting an item may run Python code that empties
// the container. `size_hint(n)` is called once before the first item with the number of items to
// reserve room for: a list's or tuple's length, or reported_presize. The caller refuses what is not
// a sequence; an error of the iteration is raised as it is.
template <class SizeHint, class Each>
void for_each_item(PyObject* o, SizeHint&& size_hint, Each&& each) {
    Hold hold(o);
    const bool list = PyList_Check(o);
    if ((list || PyTuple_Check(o)) && iterates_by_position(o, list ? &PyList_Type : &PyTuple_Type)) {
        auto size = list ? PyList_Size : PyTuple_Size;
        auto get = list ? PyList_GetItem : PyTuple_GetItem;
        const Py_ssize_t start = size(o);
        size_hint(std::size_t(start));
        for (Py_ssize_t i = 0; i < start && i < size(o); ++i) {
            Hold item(get(o, i));
            each(item.get());
        }
        return;
    }
    size_hint(reported_presize(o));
    Ref iter = Ref::check(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) each(item.get());
    if (PyErr_Occurred()) throw PyErrSet{};
}
template <class Each>
void for_each_item(PyObject* o, Each&& each) {
    for_each_item(o, [](std::size_t) {}, std::forward<Each>(each));
}

// Plain value readers (throw PyErrSet with the Python error set).
std::string to_string(PyObject* o);  // a str (or subclass), else the type-mismatch TypeError
// The same text without a copy: the str's own UTF-8 form, valid while `o` lives.
std::string_view str_view(PyObject* o);
// A path the module will open or run: a str as `to_string`, and ValueError "embedded null byte"
// (open()'s own refusal) when it holds a NUL, which would end the path the system sees.
std::string to_path(PyObject* o);
std::uint64_t to_u64(PyObject* o);   // int or __index__; OverflowError when negative or too large
std::int64_t to_i64(PyObject* o);
std::uint32_t to_u32(PyObject* o);
double to_double(PyObject* o);
bool to_bool(PyObject* o);  // exactly bool (True/False)
std::vector<std::string> to_string_list(PyObject* o);  // a list of str
// A new str. Bytes that are not UTF-8 (text from a file, a database or a server) raise ValueError
// "{field} is not valid UTF-8 (byte 0x.. at offset n)".
PyObject* from_string(std::string_view s, const char* field = "text");

// ---------------------------------------------------------------------------------------------
// Registration of classes and functions from the binding files (static initialisation).
struct FunctionEntry {
    const char* submodule;  // "tokenizers", or "" for the package itself
    PyMethodDef* def;
};
bool register_class_spec(ClassSpec* spec);
bool register_function(const char* submodule, PyMethodDef* def);
// Every entry of a method table that has no sentinel row, in table order.
template <std::size_t N>
bool register_functions(const char* submodule, PyMethodDef (&defs)[N]) {
    for (PyMethodDef& d : defs) register_function(submodule, &d);
    return true;
}
std::vector<ClassSpec*>& registered_classes();
std::vector<FunctionEntry>& registered_functions();
std::size_t tree_size();
void tree_row(std::size_t i, const char** sub, const char** name, char* kind, const char** value);
// Set from Python's atexit: callbacks from runtime threads then fail instead of running Python.
void mark_interpreter_exiting();

#define CORVANE_CONCAT2(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT2(a, b)
#define CORVANE_REGISTER_CLASS(spec) \
    static const bool CORVANE_CONCAT(corvane_reg_, __LINE__) = ::corvane::py::register_class_spec(&(spec))
#define CORVANE_REGISTER_FUNCTION(submodule, def) \
    static const bool CORVANE_CONCAT(corvane_regf_, __LINE__) = ::corvane::py::register_function(submodule, &(def))
#define CORVANE_REGISTER_FUNCTIONS(submodule, defs) \
    static const bool CORVANE_CONCAT(corvane_regfs_, __LINE__) = ::corvane::py::register_functions(submodule, defs)

// A method-table entry's function pointer from any of the calling conventions' signatures.
template <class F>
PyCFunction fn(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}
inline constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// The constructor slot of classes without a constructor.
PyObject* no_constructor_new(PyTypeObject* tp, PyObject* args, PyObject* kw);

}  // namespace corvane::py
