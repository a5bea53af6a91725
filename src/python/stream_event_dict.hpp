// Chat stream events as Python dicts, shared by every iterator that hands them out (ChatStream,
// BroadcastSubscriber, MultiplexStream). Everything here runs with the interpreter lock held.
#pragma once

#include <string>

#include "core/records.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// Sets `d[key] = value`, taking over `value` (a new reference, or null with an exception set).
void dict_set(PyObject* d, const char* key, PyObject* value);

// How one iterator writes its event dicts.
struct EventDictForm {
    // Written first as "model_label" when set (multiplexed streams).
    const std::string* label = nullptr;
    // "usage" {prompt, completion, total} in "done" dicts.
    bool usage = true;
    // A tool-call delta's missing "id", "name" and "arguments_delta" as None instead of left out.
    bool absent_as_none = false;
};

// A new dict: {"type": "delta", "text"}, {"type": "tool_call_delta", "index", "id", "name",
// "arguments_delta"} or {"type": "done", "text", "finish_reason", "usage"?, "model"}.
PyObject* chat_event_to_dict(const core::ChatStreamEvent& event, const EventDictForm& form);

// The ChatStream form: usage in "done", absent tool-call fields left out.
inline PyObject* event_to_dict(const core::ChatStreamEvent& event) { return chat_event_to_dict(event, {}); }

}  // namespace corvane::py
