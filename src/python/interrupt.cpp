#include "python/interrupt.hpp"

#include <csignal>
#include <utility>

#include "rt/runtime.hpp"

namespace corvane::py {

// ------------------------------------------------------------------------------------ the slot

InterruptSlot::~InterruptSlot() {
    if (type_) decref_anywhere(type_);
    if (value_) decref_anywhere(value_);
    if (tb_) decref_anywhere(tb_);
}

// Made on first need: most calls never hand their token to anything.
rt::CancelToken InterruptSlot::token() {
    std::lock_guard g(m_);
    if (!source_) {
        source_ = std::make_unique<rt::CancelSource>(parent_ ? rt::CancelSource(parent_->token()) : rt::CancelSource());
        if (cancel_on_make_) source_->cancel();
    }
    return source_->token();
}

bool InterruptSlot::interrupted() const noexcept {
    for (const InterruptSlot* slot = this; slot; slot = slot->parent_.get())
        if (slot->held_.load(std::memory_order_acquire)) return true;
    return false;
}

bool InterruptSlot::hold(PyObject* type, PyObject* value, PyObject* tb) {
    {
        std::lock_guard g(m_);
        if (!closed_.load(std::memory_order_relaxed)) {
            keep(type, value, tb);
            return true;
        }
        if (held_.load(std::memory_order_relaxed)) return true;  // the call's own, already delivered
        // Outermost: the first late one is delivered by the caller, and is then the call's one.
        if (!parent_) return std::exchange(delivered_late_, true);
    }
    return hold_in_outer(type, value, tb);
}

// Work a closed call left behind is work of the call it was nested in: kept for that call while it
// runs, dropped when that call was interrupted itself (a nested run its interrupt cancelled ends
// with nothing of its own, and its late callbacks must not deliver the interrupt a second time).
bool InterruptSlot::hold_in_outer(PyObject* type, PyObject* value, PyObject* tb) {
    return parent_ && parent_->hold(type, value, tb);
}

void InterruptSlot::keep(PyObject* type, PyObject* value, PyObject* tb) {
    if (!held_.load(std::memory_order_relaxed)) {
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        type_ = type;
        value_ = value;
        tb_ = tb;
        held_generation_ = rt::fork_generation();
        held_.store(true, std::memory_order_release);
    }
    if (source_) {
        source_->cancel();
    } else {
        cancel_on_make_ = true;
    }
}

InterruptSlot::Taken InterruptSlot::take_held(bool close) {
    std::lock_guard g(m_);
    if (close) closed_.store(true, std::memory_order_release);
    return {std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(tb_, nullptr)};
}

void InterruptSlot::raise_taken(Taken t) {
    PyErr_Restore(t.type, t.value, t.tb);
    throw PyErrSet{};
}

void InterruptSlot::close_and_raise() {
    Taken t = take_held(true);
    if (t.type) raise_taken(t);
}

void InterruptSlot::raise_held() {
    Taken t = take_held(false);
    if (t.type) raise_taken(t);
}

InterruptSlot* current_interrupt_slot() noexcept {
    return dynamic_cast<InterruptSlot*>(rt::current_context());
}

std::shared_ptr<InterruptSlot> new_interrupt_slot() {
    InterruptSlot* outer = current_interrupt_slot();
    return std::make_shared<InterruptSlot>(
        outer ? std::static_pointer_cast<InterruptSlot>(outer->shared_from_this()) : nullptr);
}

rt::CancelToken interrupt_token() {
    InterruptSlot* slot = current_interrupt_slot();
    return slot ? slot->token() : rt::CancelToken();
}

bool run_interrupted() noexcept {
    InterruptSlot* slot = current_interrupt_slot();
    return slot && slot->interrupted();
}

// ------------------------------------------------------------------------------ the helper

bool is_interrupt(PyObject* type) {
    if (!type || !PyExceptionClass_Check(type)) return false;
    if (PyErr_GivenExceptionMatches(type, PyExc_Exception)) return false;
    PyObject* fault = internal_fault_type();
    return !(fault && PyErr_GivenExceptionMatches(type, fault));
}

namespace {

// Whether a Ctrl-C sent back to the main thread reaches Python code. Python runs a simulated SIGINT
// only through a handler set from Python (its own default_int_handler, or one of the program's), and
// drops it without a word where SIGINT is ignored or at its default (a program started in the
// background, an embedding program that keeps the default) or taken by C code alone (`getsignal`
// gives None). Needs the lock; leaves no exception pending.
bool python_handles_sigint() {
    PyObject* name = PyUnicode_FromString("_signal");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    // Found in sys.modules, without the import machinery (which may run Python code and let the
    // lock go between this look and the SIGINT sent after it).
    PyObject* module = PyImport_GetModule(name);
    Py_DECREF(name);
    if (!module && !PyErr_Occurred()) module = PyImport_ImportModule("_signal");
    PyObject* handler = module ? PyObject_CallMethod(module, "getsignal", "i", SIGINT) : nullptr;
    Py_XDECREF(module);
    if (!handler) {
        PyErr_Clear();
        return false;
    }
    bool handles = PyCallable_Check(handler) != 0;  // SIG_IGN and SIG_DFL are ints, None is C's
    Py_DECREF(handler);
    return handles;
}

// Neither a call nor an entry waits for it: a Ctrl-C goes back to the main thread as a signal
// would, where a Python handler takes it; anything else, and a Ctrl-C that no Python handler would
// see, is reported as unraisable rather than lost. The handler is read and the SIGINT sent without
// giving the lock up, and the main thread changes its handler only through `signal.signal`, which
// first runs the signals already sent with the handler they were sent to: the handler read is the
// one that runs.
void deliver_elsewhere(PyObject* type, PyObject* value, PyObject* tb) {
    if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) && python_handles_sigint()) {
        PyErr_SetInterrupt();
        return;
    }
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace

void InterruptSlot::close() noexcept {
    Taken t = take_held(true);
    if (!t.type) return;
    // Kept before a fork, it is the parent's to deliver; the exiting interpreter may not be touched.
    if (interpreter_took_lock() || held_generation_ != rt::fork_generation()) {
        decref_anywhere(t.type);
        if (t.value) decref_anywhere(t.value);
        if (t.tb) decref_anywhere(t.tb);
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // the exception the closing code may be raising stays
    if (!hold_in_outer(t.type, t.value, t.tb)) deliver_elsewhere(t.type, t.value, t.tb);
    Py_DECREF(t.type);
    Py_XDECREF(t.value);
    Py_XDECREF(t.tb);
    PyErr_Restore(type, value, tb);
}

bool catch_interrupt() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!is_interrupt(type)) {
        PyErr_Restore(type, value, tb);
        return false;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    EntryState& entry = entry_state();
    if (entry.depth > 0) {
        if (!entry.type) {
            Py_XINCREF(type);
            Py_XINCREF(value);
            Py_XINCREF(tb);
            entry.type = type;
            entry.value = value;
            entry.tb = tb;
        }
    } else if (InterruptSlot* slot = current_interrupt_slot(); !slot || !slot->hold(type, value, tb)) {
        deliver_elsewhere(type, value, tb);
    }
    PyErr_Restore(type, value, tb);
    return true;
}

void clear_callback_error() {
    catch_interrupt();
    PyErr_Clear();
}

}  // namespace corvane::py
