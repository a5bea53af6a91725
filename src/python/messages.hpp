// Chat values across the boundary: Python message lists to core messages and back, and the
// response dict every chat `invoke` returns. Everything here runs with the interpreter lock held.
#pragma once

#include <vector>

#include "core/records.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// A list (or list subclass) of message dicts {"role", "content", "cache"?} to messages. The first
// malformed message or part raises ValueError/TypeError (PyErrSet) and nothing is kept.
std::vector<core::Message> messages_from_py(PyObject* list);

// New list of {"role", "content", "cache"?, "tool_call_id"?} dicts, one per message.
PyObject* message_to_py(const std::vector<core::Message>& messages);

// {"text", "finish_reason", "usage": {prompt, completion, total, cache_creation, cache_read}, "model"}.
PyObject* chat_response_to_py(const core::ChatResponse& response);

// Checks that argument `i` is a list (or list subclass): else TypeError "argument '{}': ...".
// Its contents are converted later with messages_from_py, whose errors carry no argument name.
inline PyObject* list_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

}  // namespace corvane::py
