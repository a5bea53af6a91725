/*
 * Turns one chat stream event into a fresh Python dict whose keys and type tags are process-wide
 * shared strings. chat_event_to_dict picks a branch by the event's variant alternative and fills
 * the dict through small setters that differ in who owns the value. A failing Python call leaves
 * its exception set and becomes a thrown PyErrSet, which unwinds through the Ref holding the
 * half-built dict. dict_set offers the same owning insert to other code with a plain C string key.
 */
#include "python/stream_event_dict.hpp"

#include <optional>
#include <variant>

namespace corvane::py {
namespace {

// Keys and fixed values of the event dicts: interned once and shared by every dict (a str made
// from a C string per item costs an allocation and a hash each).
PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw PyErrSet{};
    return s;
}

// Each member holds a reference that is not given back, so the setters can pass these pointers as
// borrowed. If one interned() call throws, the static in words() stays uninitialized and the next
// call tries again.
struct EventWords {
    PyObject* model_label = interned("model_label");
    PyObject* type = interned("type");
    PyObject* text = interned("text");
    PyObject* index = interned("index");
    PyObject* id = interned("id");
    PyObject* name = interned("name");
    PyObject* arguments_delta = interned("arguments_delta");
    PyObject* finish_reason = interned("finish_reason");
    PyObject* usage = interned("usage");
    PyObject* prompt = interned("prompt");
    PyObject* completion = interned("completion");
    PyObject* total = interned("total");
    PyObject* model = interned("model");
    PyObject* delta = interned("delta");
    PyObject* tool_call_delta = interned("tool_call_delta");
    PyObject* done = interned("done");
};

const EventWords& words() {
    static const EventWords* w = new EventWords;  // kept for the life of the process
    return *w;
}

// Sets `d[key] = value`, taking over `value` (a new reference, or null with an exception set).
void set(PyObject* d, PyObject* key, PyObject* value) {
    // Checking for null here lets callers nest the conversion in the call, as in set(d, key,
    // from_string(x)), without testing it first.
    if (!value) throw PyErrSet{};
    int rc = PyDict_SetItem(d, key, value);
    // PyDict_SetItem takes its own reference, so ours is dropped whether or not the insert worked,
    // and before the throw.
    Py_DECREF(value);
    if (rc < 0) throw PyErrSet{};
}

// Sets `d[key] = value` for a value the dicts share (borrowed).
void set_shared(PyObject* d, PyObject* key, PyObject* value) {
    // No Py_DECREF here: the reference belongs to words() or to the interpreter, and dropping it
    // would wear down an object that other dicts still use.
    if (PyDict_SetItem(d, key, value) < 0) throw PyErrSet{};
}

// Tests presence, not content: an empty string is still written as "". For a missing id,
// absent_as_none gives {"id": None}, and without it the key does not appear.
void set_optional(PyObject* d, PyObject* key, const std::optional<std::string>& value, bool absent_as_none) {
    if (value) {
        set(d, key, from_string(*value));
    } else if (absent_as_none) {
        set_shared(d, key, Py_None);
    }
}

}  // namespace

void dict_set(PyObject* d, const char* key, PyObject* value) {
    if (!value) throw PyErrSet{};
    int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    if (rc < 0) throw PyErrSet{};
}

PyObject* chat_event_to_dict(const core::ChatStreamEvent& event, const EventDictForm& form) {
    const EventWords& w = words();
    Ref d = Ref::check(PyDict_New());
    // Python dicts keep insertion order, so the label has to go in before "type" to come out
    // first.
    if (form.label) set(d.get(), w.model_label, from_string(*form.label));
    if (const auto* delta = std::get_if<core::StreamDelta>(&event)) {
        set_shared(d.get(), w.type, w.delta);
        set(d.get(), w.text, from_string(delta->text));
    } else if (const auto* call = std::get_if<core::StreamToolCallDelta>(&event)) {
        set_shared(d.get(), w.type, w.tool_call_delta);
        set(d.get(), w.index, PyLong_FromUnsignedLong(call->index));
        set_optional(d.get(), w.id, call->id, form.absent_as_none);
        set_optional(d.get(), w.name, call->name, form.absent_as_none);
        set_optional(d.get(), w.arguments_delta, call->arguments_delta, form.absent_as_none);
    } else {
        // Any alternative not matched above lands here, and std::get throws if it is not
        // StreamDone, so a new event kind needs its own branch before this one. `r` refers into
        // `event` and copies nothing.
        const core::ChatResponse& r = std::get<core::StreamDone>(event).response;
        set_shared(d.get(), w.type, w.done);
        set(d.get(), w.text, from_string(core::message_text(r.message)));
        set(d.get(), w.finish_reason, from_string(core::finish_reason_text(r.finish_reason)));
        if (form.usage) {
            // `u` owns the inner dict until release() hands it to set(), so a failure on one of
            // the counts frees it. The total is copied as reported, not added up here.
            Ref u = Ref::check(PyDict_New());
            set(u.get(), w.prompt, PyLong_FromUnsignedLong(r.usage.prompt));
            set(u.get(), w.completion, PyLong_FromUnsignedLong(r.usage.completion));
            set(u.get(), w.total, PyLong_FromUnsignedLong(r.usage.total));
            set(d.get(), w.usage, u.release());
        }
        set(d.get(), w.model, from_string(r.model));
    }
    return d.release();
}

}  // namespace corvane::py
