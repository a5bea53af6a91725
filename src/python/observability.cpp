// corvane.observability: the cost tracker and the built-in prices, progress cells and their
// observers, the resume registry and its futures, and the shutdown signal.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "observability/progress.hpp"
#include "observability/resume.hpp"
#include "observability/shutdown.hpp"
#include "python/convert.hpp"
#include "python/observability.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

namespace obs = observability;

// Wraps native cost, progress, resume and shutdown objects as Python classes in
// corvane.observability. A Python call enters a function here, has its arguments read through
// Args, borrows the wrapped value and converts the native result back. The calls that wait
// (wait_changed, await_resume, wait) first copy a handle out of the borrow and then block inside
// allow_threads, so the borrow does not last as long as the wait. Observers come from a Progress
// and futures from a ResumeRegistry. The spec functions tie the method tables to the types, and
// the registrations name those specs.
struct ProgressValue {
    obs::Progress progress;
};
// The pointer is shared so that wait_changed can keep the observer alive after its borrow of the
// Python object has ended.
struct ObserverValue {
    std::shared_ptr<obs::ProgressObserver> observer;
};
struct RegistryValue {
    std::shared_ptr<obs::ResumeRegistry> registry;
};
// The mutex makes testing and taking the receiver one step, so two threads calling await_resume on
// one future cannot both get it. An empty receiver means a call has already taken it.
struct FutureState {
    obs::PoisonMutex mutex;
    std::optional<obs::ResumeRegistry::Receiver> receiver;  // taken by the first await_resume
};
// Shared for the same reason as the observer: a waiting call holds the state itself, not the
// Python object's borrow.
struct FutureValue {
    std::shared_ptr<FutureState> state;
};
struct SignalValue {
    obs::ShutdownSignal signal;
};

// Declared ahead to break a cycle: the methods need their spec to borrow self, the specs need the
// method tables, and the tables need the methods.
ClassSpec& progress_spec();
ClassSpec& observer_spec();
ClassSpec& registry_spec();
ClassSpec& future_spec();
ClassSpec& signal_spec();

// ------------------------------------------------------------------------------ CostTracker

PyObject* cost_tracker_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Errors in the body are thrown, and a C++ exception must not unwind through the interpreter's
    // C frames, so the whole body runs inside guard.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"prices"}, 1, "CostTracker");
        // The check runs inside convert_arg so that a mismatch is reported as an error about this
        // argument; the returned 0 is only a placeholder. for_each_price relies on this check
        // having been made.
        convert_arg(a, 0, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return 0;
        });
        // The sheet is filled completely before the tracker is built, so a bad entry raises and no
        // CostTracker is created. If a name comes up twice, the later price wins.
        obs::PriceSheet sheet;
        for_each_price(a[0],
                       [&](std::string name, obs::Price price) { sheet.insert_or_assign(std::move(name), price); });
        return create_class_object(CostTrackerValue{std::make_shared<obs::CostTracker>(std::move(sheet))}, tp);
    });
}

PyObject* cost_tracker_usd(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<CostTrackerValue> me(self, cost_tracker_spec());
        return PyFloat_FromDouble(me->tracker->usd());
    });
}

// A dict of the four counters, in their fixed order.
Ref counters(std::uint64_t calls, std::uint64_t prompt, std::uint64_t completion, double usd) {
    Ref d = Ref::check(PyDict_New());
    // Takes over the new reference in v. PyDict_SetItemString adds a reference of its own, so the
    // Ref has to drop ours on leaving; without it each value would leak. A failed insert has
    // already set the Python error, which PyErrSet signals.
    auto put = [&](const char* k, PyObject* v) {
        Ref value = Ref::check(v);
        if (PyDict_SetItemString(d.get(), k, value.get()) < 0) throw PyErrSet{};
    };
    put("calls", PyLong_FromUnsignedLongLong(calls));
    put("prompt_tokens", PyLong_FromUnsignedLongLong(prompt));
    put("completion_tokens", PyLong_FromUnsignedLongLong(completion));
    put("usd", PyFloat_FromDouble(usd));
    return d;
}

PyObject* cost_tracker_snapshot(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // Declared outside the block so that the borrow ends before any Python object is built.
        // The totals and the per-model figures come from the same snapshot call.
        obs::CostSnapshot s;
        {
            Borrow<CostTrackerValue> me(self, cost_tracker_spec());
            s = me->tracker->snapshot();
        }
        Ref out = counters(s.calls, s.prompt_tokens, s.completion_tokens, s.usd);
        Ref per = Ref::check(PyDict_New());
        // Each model gets the same four keys as the totals. With one model "m" and 2 calls, the
        // result has "calls": 2 at the top and "per_model": {"m": {"calls": 2, ...}}. With no
        // models, "per_model" is an empty dict, not a missing key.
        for (const auto& [name, m] : s.per_model) {
            Ref entry = counters(m.calls, m.prompt_tokens, m.completion_tokens, m.usd);
            Ref key = Ref::check(from_string(name));
            if (PyDict_SetItem(per.get(), key.get(), entry.get()) < 0) throw PyErrSet{};
        }
        if (PyDict_SetItemString(out.get(), "per_model", per.get()) < 0) throw PyErrSet{};
        // Ownership passes to the caller only here; a throw at an earlier step lets the Refs free
        // the partly built dicts.
        return out.release();
    });
}

PyObject* cost_tracker_reset(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<CostTrackerValue> me(self, cost_tracker_spec());
        // Resets the tracker in place instead of swapping in a new one, so other holders of the
        // shared pointer go on using the same tracker.
        me->tracker->reset();
        Py_RETURN_NONE;
    });
}

PyObject* cost_tracker_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<CostTrackerValue> me(self, cost_tracker_spec());
        // Both numbers come from one snapshot, so they belong together. Three calls costing 1.5
        // print as CostTracker(calls=3, usd=$1.5000).
        const auto s = me->tracker->snapshot();
        return from_string(fmt::format("CostTracker(calls={}, usd=${:.4f})", s.calls, s.usd));
    });
}

PyObject* default_prices(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        Ref d = Ref::check(PyDict_New());
        for (const auto& [name, price] : obs::default_price_sheet()) {
            Ref key = Ref::check(from_string(name));
            // Builds a tuple of two floats, input first, which is the shape for_each_price
            // accepts, so the result can be passed straight to CostTracker. The dict is new on
            // each call, so a caller's edits do not reach the built-in sheet.
            Ref pair = Ref::check(Py_BuildValue("(dd)", price.input, price.output));
            if (PyDict_SetItem(d.get(), key.get(), pair.get()) < 0) throw PyErrSet{};
        }
        return d.release();
    });
}

// Turns an observer error into an exception: Closed becomes a runtime error that Python code can
// expect, and any other value becomes a Fault. Since it does not return, callers may dereference
// their result right after the error check.
[[noreturn]] void observer_fault(obs::ObserverError e) {
    if (e == obs::ObserverError::Closed) runtime_error("observer closed");
    throw Fault("ProgressObserver mutex poisoned");
}

// ---------------------------------------------------------------------------------- Progress

PyObject* progress_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"initial"}, 1, "Progress");
        // The conversion comes first, so a value that cannot become JSON raises before a Progress
        // exists. The cell holds its own JSON value, so later changes to the Python object do not
        // show in it.
        nlohmann::json initial = py_to_json(a[0]);
        return create_class_object(ProgressValue{obs::Progress(std::move(initial))}, tp);
    });
}

PyObject* progress_set(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"value"}, 1, "set");
        Borrow<ProgressValue> me(self, progress_spec());
        me->progress.set(py_to_json(a[0]));
        Py_RETURN_NONE;
    });
}

PyObject* progress_observer(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ProgressValue> me(self, progress_spec());
        // Each call makes a separate observer, placed on the heap so that the Python object and a
        // running wait can share it.
        auto observer = std::make_shared<obs::ProgressObserver>(me->progress.observer());
        return py_new(observer_spec(), ObserverValue{std::move(observer)});
    });
}

PyObject* progress_snapshot(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ProgressValue> me(self, progress_spec());
        return json_to_py(me->progress.snapshot());
    });
}

PyObject* progress_observer_count(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ProgressValue> me(self, progress_spec());
        return PyLong_FromSize_t(me->progress.observer_count());
    });
}

PyObject* progress_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ProgressValue> me(self, progress_spec());
        return from_string(fmt::format("Progress(observers={})", me->progress.observer_count()));
    });
}

PyObject* observer_snapshot(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ObserverValue> me(self, observer_spec());
        auto value = me->observer->snapshot();
        // An error leaves through observer_fault, so the conversion below runs only when there is
        // a value.
        if (!value) observer_fault(value.error());
        return json_to_py(*value);
    });
}

PyObject* observer_wait_changed(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // Holds the observer for the whole wait, even if the Python object is released meanwhile.
        std::shared_ptr<obs::ProgressObserver> observer;
        {
            Borrow<ObserverValue> me(self, observer_spec());
            observer = me->observer;
        }
        std::expected<bool, obs::ObserverError> changed;
        try {
            // Two kinds of failure are kept apart: an observer error comes back inside the
            // expected, while a Fault from allow_threads is caught and answered with False.
            changed = allow_threads([&] { return observer->wait_changed(); });
        } catch (const Fault&) {
            Py_RETURN_FALSE;  // the bridge itself failed
        }
        // This stands outside the try on purpose: observer_fault may itself throw a Fault, and
        // inside the try that would be swallowed and returned as False.
        if (!changed) observer_fault(changed.error());
        return PyBool_FromLong(*changed);
    });
}

PyObject* observer_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return from_string("ProgressObserver()"); });
}

// --------------------------------------------------------------------------- ResumeRegistry

std::string thread_id_arg(const Args& a) { return convert_arg(a, 0, to_string); }

PyObject* registry_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "ResumeRegistry");
        return create_class_object(RegistryValue{std::make_shared<obs::ResumeRegistry>()}, tp);
    });
}

PyObject* registry_register(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id"}, 1, "register");
        Borrow<RegistryValue> me(self, registry_spec());
        std::string id = thread_id_arg(a);
        // Registration comes before the future is built. If the registry refuses the id, its own
        // error text is raised and no future is created.
        auto rx = me->registry->register_id(id);
        if (!rx) runtime_error(rx.error().to_string());
        // The receiver is stored without taking the mutex because no other thread can reach the
        // state until the future object is returned.
        auto state = std::make_shared<FutureState>();
        state->receiver = std::move(*rx);
        return py_new(future_spec(), FutureValue{std::move(state)});
    });
}

PyObject* registry_resume(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id", "value"}, 2, "resume");
        Borrow<RegistryValue> me(self, registry_spec());
        std::string id = thread_id_arg(a);
        // The value is converted before the registry is touched, so a value that cannot become
        // JSON raises and leaves the registration as it was.
        nlohmann::json value = py_to_json(a[1]);
        auto done = me->registry->resume(id, std::move(value));
        if (!done) runtime_error(done.error().to_string());
        Py_RETURN_NONE;
    });
}

PyObject* registry_cancel(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"thread_id"}, 1, "cancel");
        Borrow<RegistryValue> me(self, registry_spec());
        std::string id = thread_id_arg(a);
        // Unlike resume, which raises when the registry reports an error, cancel hands the
        // registry's answer back as a bool.
        return PyBool_FromLong(me->registry->cancel(id));
    });
}

PyObject* registry_pending_ids(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<RegistryValue> me(self, registry_spec());
        auto ids = me->registry->pending_ids();
        // The list is created at its final length and its slots are then filled by index.
        // PyList_SetItem takes over the reference from from_string, so the strings need no Ref;
        // holding one as well would release them twice.
        Ref list = Ref::check(PyList_New(Py_ssize_t(ids.size())));
        for (std::size_t i = 0; i < ids.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), from_string(ids[i]));
        return list.release();
    });
}

PyObject* registry_pending_count(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<RegistryValue> me(self, registry_spec());
        return PyLong_FromSize_t(me->registry->pending_count());
    });
}

PyObject* registry_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<RegistryValue> me(self, registry_spec());
        return from_string(fmt::format("ResumeRegistry(pending={})", me->registry->pending_count()));
    });
}

// Takes the receiver under the lock, then waits with the lock released. A second call therefore
// raises at once instead of blocking until the first has finished.
PyObject* future_await(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        std::shared_ptr<FutureState> state;
        {
            Borrow<FutureValue> me(self, future_spec());
            state = me->state;
        }
        std::optional<obs::ResumeRegistry::Receiver> rx;
        {
            auto lk = state->mutex.lock();
            // A poisoned mutex is reported before the receiver is looked at, so state left by a
            // failed holder is not used.
            if (lk.poisoned()) throw Fault("ResumeFuture mutex poisoned");
            if (!state->receiver) runtime_error("await_resume can only be called once");
            rx = std::move(state->receiver);
            // Moving out of a std::optional leaves it engaged with a moved-from value. Without
            // this reset the next call would pass the test above and wait on an empty receiver.
            state->receiver.reset();
        }
        std::expected<nlohmann::json, rt::Status> value;
        try {
            // The receiver now belongs to this call alone, so the wait needs neither the mutex nor
            // the borrow.
            value = allow_threads([&] { return rx->recv(); });
        } catch (const Fault&) {
            Py_RETURN_NONE;  // the bridge itself failed
        }
        // None is also the answer when the bridge fails, so the caller cannot tell the two cases
        // apart.
        if (!value) Py_RETURN_NONE;  // cancelled, or the registry is gone
        return json_to_py(*value);
    });
}

PyObject* future_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return from_string("ResumeFuture()"); });
}

// --------------------------------------------------------------------------- ShutdownSignal

PyObject* signal_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "ShutdownSignal");
        return create_class_object(SignalValue{}, tp);
    });
}

PyObject* signal_signal(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SignalValue> me(self, signal_spec());
        me->signal.signal();
        Py_RETURN_NONE;
    });
}

PyObject* signal_wait(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // A local copy lets the wait go on without the borrow, while signal() called on the same
        // Python object still reaches it through the shared state.
        obs::ShutdownSignal signal;
        {
            Borrow<SignalValue> me(self, signal_spec());
            signal = me->signal;  // shares the flag and the notifier
        }
        (void)allow_threads([&] { return signal.wait(); });
        Py_RETURN_NONE;
    });
}

PyObject* signal_is_signaled(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SignalValue> me(self, signal_spec());
        return PyBool_FromLong(me->signal.is_signaled());
    });
}

PyObject* signal_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SignalValue> me(self, signal_spec());
        // fmt writes a bool in lower case, so a new signal shows as signaled=false and not as
        // Python's False.
        return from_string(fmt::format("ShutdownSignal(signaled={})", me->signal.is_signaled()));
    });
}

// ---------------------------------------------------------------------------------- tables

PyMethodDef kCostTrackerMethods[] = {
    {"usd", fn(&cost_tracker_usd), METH_NOARGS, "usd($self)\n--\n\n"},
    {"snapshot", fn(&cost_tracker_snapshot), METH_NOARGS, "snapshot($self)\n--\n\n"},
    {"reset", fn(&cost_tracker_reset), METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// A single definition and not a table, so it has no null entry at the end; it is registered on its
// own as a module function.
PyMethodDef kDefaultPrices{"default_prices", fn(&default_prices), METH_NOARGS, "default_prices()\n--\n\n"};

// The flag must match the function's parameters, because fn hides the real signature from the
// compiler: kKw for functions taking args and kw, METH_NOARGS for those taking only self and an
// unused pointer. The null entry marks the end of the table.
PyMethodDef kProgressMethods[] = {
    {"set", fn(&progress_set), kKw, "set($self, value)\n--\n\n"},
    {"observer", fn(&progress_observer), METH_NOARGS, "observer($self)\n--\n\n"},
    {"snapshot", fn(&progress_snapshot), METH_NOARGS, "snapshot($self)\n--\n\n"},
    {"observer_count", fn(&progress_observer_count), METH_NOARGS, "observer_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// The text before the "--" line is what CPython reads as the method's signature for inspection, so
// it must keep this exact layout and name the same parameters as the Args list.
PyMethodDef kObserverMethods[] = {
    {"snapshot", fn(&observer_snapshot), METH_NOARGS, "snapshot($self)\n--\n\n"},
    {"wait_changed", fn(&observer_wait_changed), METH_NOARGS, "wait_changed($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kRegistryMethods[] = {
    {"register", fn(&registry_register), kKw, "register($self, thread_id)\n--\n\n"},
    {"resume", fn(&registry_resume), kKw, "resume($self, thread_id, value)\n--\n\n"},
    {"cancel", fn(&registry_cancel), kKw, "cancel($self, thread_id)\n--\n\n"},
    {"pending_ids", fn(&registry_pending_ids), METH_NOARGS, "pending_ids($self)\n--\n\n"},
    {"pending_count", fn(&registry_pending_count), METH_NOARGS, "pending_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kFutureMethods[] = {
    {"await_resume", fn(&future_await), METH_NOARGS, "await_resume($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kSignalMethods[] = {
    {"signal", fn(&signal_signal), METH_NOARGS, "signal($self)\n--\n\n"},
    {"wait", fn(&signal_wait), METH_NOARGS, "wait($self)\n--\n\n"},
    {"is_signaled", fn(&signal_is_signaled), METH_NOARGS, "is_signaled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The local static is built on the first call, so it makes no difference whether a registration or
// a method asks first. Later calls return the same object, which the borrows compare against. The
// other spec functions work the same way.
ClassSpec& progress_spec() {
    static ClassSpec spec = make_class<ProgressValue>("Progress", "corvane.observability", kProgressMethods, nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&progress_new)},
                                                       {Py_tp_repr, reinterpret_cast<void*>(&progress_repr)}});
    return spec;
}
ClassSpec& observer_spec() {
    // no_constructor_new fills the constructor slot because an observer means nothing without a
    // Progress; instances come from progress_observer.
    static ClassSpec spec =
        make_class<ObserverValue>("ProgressObserver", "corvane.observability", kObserverMethods, nullptr,
                                  {{Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
                                   {Py_tp_repr, reinterpret_cast<void*>(&observer_repr)}});
    return spec;
}
ClassSpec& registry_spec() {
    static ClassSpec spec =
        make_class<RegistryValue>("ResumeRegistry", "corvane.observability", kRegistryMethods, nullptr,
                                  {{Py_tp_new, reinterpret_cast<void*>(&registry_new)},
                                   {Py_tp_repr, reinterpret_cast<void*>(&registry_repr)}});
    return spec;
}
// The constructor slot is closed here too: a future needs the receiver that registry_register puts
// into it.
ClassSpec& future_spec() {
    static ClassSpec spec = make_class<FutureValue>("ResumeFuture", "corvane.observability", kFutureMethods, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
                                                     {Py_tp_repr, reinterpret_cast<void*>(&future_repr)}});
    return spec;
}
ClassSpec& signal_spec() {
    static ClassSpec spec = make_class<SignalValue>("ShutdownSignal", "corvane.observability", kSignalMethods, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&signal_new)},
                                                     {Py_tp_repr, reinterpret_cast<void*>(&signal_repr)}});
    return spec;
}

// A new class or function has to be added here as well. default_prices is given its submodule by
// name, while the classes carry their module in make_class.
CORVANE_REGISTER_CLASS(cost_tracker_spec());
CORVANE_REGISTER_FUNCTION("observability", kDefaultPrices);
CORVANE_REGISTER_CLASS(progress_spec());
CORVANE_REGISTER_CLASS(observer_spec());
CORVANE_REGISTER_CLASS(registry_spec());
CORVANE_REGISTER_CLASS(future_spec());
CORVANE_REGISTER_CLASS(signal_spec());

}  // namespace

// Defined outside the unnamed namespace because other binding files use this spec to borrow a
// CostTracker.
ClassSpec& cost_tracker_spec() {
    static ClassSpec spec =
        make_class<CostTrackerValue>("CostTracker", "corvane.observability", kCostTrackerMethods, nullptr,
                                     {{Py_tp_new, reinterpret_cast<void*>(&cost_tracker_new)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&cost_tracker_repr)}});
    return spec;
}

// An entry is converted in full before the callback sees it, but entries ahead of a failing one
// have already been delivered. A caller should therefore collect into a local, as cost_tracker_new
// does. {"m": (1, 2.5)} calls each("m", Price{1.0, 2.5}).
void for_each_price(PyObject* dict, const std::function<void(std::string, observability::Price)>& each) {
    for_each_entry(dict, [&](PyObject* key, PyObject* value) {
        std::string model = to_string(key);
        // A list such as [1, 2] is refused here even though it has two numbers; only tuples and
        // their subclasses pass.
        if (!PyTuple_Check(value)) raise_mismatch(value, "PyTuple");
        const Py_ssize_t n = PyTuple_Size(value);
        // The length is checked before the items are read, so both indexes below exist. A tuple of
        // three raises "expected tuple of length 2, but got tuple of length 3".
        if (n != 2) value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", n));
        const double input = to_double(PyTuple_GetItem(value, 0));
        const double output = to_double(PyTuple_GetItem(value, 1));
        each(std::move(model), observability::Price{input, output});
    });
}

}  // namespace corvane::py
