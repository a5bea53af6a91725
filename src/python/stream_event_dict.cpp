#include "python/stream_event_dict.hpp"

#include <optional>
#include <variant>

namespace corvane::py {
namespace {

void set_optional(PyObject* d, const char* key, const std::optional<std::string>& value, bool absent_as_none) {
    if (value) {
        dict_set(d, key, from_string(*value));
    } else if (absent_as_none) {
        Py_INCREF(Py_None);
        dict_set(d, key, Py_None);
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
    Ref d = Ref::check(PyDict_New());
    if (form.label) dict_set(d.get(), "model_label", from_string(*form.label));
    if (const auto* delta = std::get_if<core::StreamDelta>(&event)) {
        dict_set(d.get(), "type", from_string("delta"));
        dict_set(d.get(), "text", from_string(delta->text));
    } else if (const auto* call = std::get_if<core::StreamToolCallDelta>(&event)) {
        dict_set(d.get(), "type", from_string("tool_call_delta"));
        dict_set(d.get(), "index", PyLong_FromUnsignedLong(call->index));
        set_optional(d.get(), "id", call->id, form.absent_as_none);
        set_optional(d.get(), "name", call->name, form.absent_as_none);
        set_optional(d.get(), "arguments_delta", call->arguments_delta, form.absent_as_none);
    } else {
        const core::ChatResponse& r = std::get<core::StreamDone>(event).response;
        dict_set(d.get(), "type", from_string("done"));
        dict_set(d.get(), "text", from_string(core::message_text(r.message)));
        dict_set(d.get(), "finish_reason", from_string(core::finish_reason_text(r.finish_reason)));
        if (form.usage) {
            Ref u = Ref::check(PyDict_New());
            dict_set(u.get(), "prompt", PyLong_FromUnsignedLong(r.usage.prompt));
            dict_set(u.get(), "completion", PyLong_FromUnsignedLong(r.usage.completion));
            dict_set(u.get(), "total", PyLong_FromUnsignedLong(r.usage.total));
            dict_set(d.get(), "usage", u.release());
        }
        dict_set(d.get(), "model", from_string(r.model));
    }
    return d.release();
}

}  // namespace corvane::py
