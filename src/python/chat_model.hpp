// What the chat-model classes of corvane.providers share: their object state, the `invoke` and
// `stream` methods, the chat stream iterator, and the adapter that turns a Python `on_request`
// callable into a provider request hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/interfaces.hpp"
#include "providers/request_hook.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// State of a provider chat object: the model name (for repr) and the model it calls. Classes with
// wrapping methods replace `model` with a wrapper around it.
struct ChatValue {
    static constexpr bool holds_python = true;  // an on_request hook, a voter, Python embeddings
    std::string model_name;
    core::ChatModelPtr model;
    // The worker of the bus that the last `instrument` call started; letting go of it does not
    // stop the worker (it ends when the instrumented model is gone).
    std::shared_ptr<void> bus_task = nullptr;
};

// `invoke($self, messages, temperature=None, max_tokens=None[, response_format=None])`: the
// response dict, or RuntimeError with the model error's text.
PyObject* chat_invoke(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec, bool takes_response_format);

// The arguments (messages, temperature=None, max_tokens=None) that `invoke` and `stream` share, read
// in signature order with the lock held: the converted messages and the options they set.
struct ChatRequest {
    std::vector<core::Message> messages;
    core::ChatOptions options;
};
ChatRequest chat_request_args(const Args& a);

// `stream($self, messages, temperature=None, max_tokens=None)`: a ChatStream at once; the request
// runs on the shared runtime and its failures arrive through the iterator.
PyObject* chat_stream(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);

// A ChatStream fed by `model`'s stream of `messages`. Releasing the iterator stops the feed and
// ends the request.
PyObject* start_chat_stream(core::ChatModelPtr model, std::vector<core::Message> messages,
                            core::ChatOptions options);

// The request hook for an `on_request` object: called with (model name, body dict) under the
// interpreter lock; its result is ignored and its failures are only logged.
providers::RequestHookPtr python_request_hook(PyObject* callable);

// `timeout_s`: a non-negative int of whole seconds (None refused), saturating at the largest
// duration the clock can hold.
std::chrono::nanoseconds timeout_arg(const Args& a, int i, std::uint64_t default_s);

// An optional str argument: omitted or None is empty.
std::optional<std::string> opt_string_arg(const Args& a, int i);

// The model held by any corvane chat class, shared with the Python object (nothing is copied), or
// ValueError "model must be OpenAIChat, …, or MiddlewareChat". Never calls Python code.
core::ChatModelPtr extract_chat_model(PyObject* o);

// One row of that extractor: the handle an object of `spec`'s class holds now, or nothing when `o`
// is not of that class or is exclusively borrowed at this moment.
template <class V>
std::optional<core::ChatModelPtr> chat_handle(PyObject* o, ClassSpec& spec, core::ChatModelPtr V::*handle) {
    if (!is_instance(o, spec)) return std::nullopt;
    V* value = peek<V>(o, spec);
    if (!value) return std::nullopt;
    return value->*handle;
}

// A row of that extractor for a class built on top of this file (the structured-output model, the
// wrapper chats), which needs the extractor itself to take the model it wraps. Such classes add
// their row while the module loads, through CORVANE_REGISTER_CHAT_CLASS, before anything calls the
// extractor. No class can be subclassed, so an object matches one row at most and the order in
// which rows arrive does not matter.
using ChatHandleRow = std::optional<core::ChatModelPtr> (*)(PyObject* o);
bool register_chat_handle_row(ChatHandleRow row);
// CORVANE_REGISTER_CHAT_CLASS(spec, Value): objects of `spec`'s class hold a Value whose `model`
// is their chat model.
#define CORVANE_REGISTER_CHAT_CLASS(spec, Value)                                                   \
    static const bool CORVANE_CONCAT(corvane_regchat_, __LINE__) = ::corvane::py::register_chat_handle_row( \
        +[](PyObject* o) { return ::corvane::py::chat_handle(o, spec, &Value::model); })

// The classes' specs, for code that takes a chat model from any of them.
ClassSpec& openai_chat_spec();
ClassSpec& openai_responses_spec();
ClassSpec& anthropic_chat_spec();
ClassSpec& gemini_chat_spec();
ClassSpec& chat_stream_spec();
ClassSpec& cohere_chat_spec();
ClassSpec& bedrock_chat_spec();
ClassSpec& bedrock_converse_chat_spec();
// corvane.middleware's MiddlewareChat: the middleware chat model it built at construction.
struct MiddlewareChatValue {
    static constexpr bool holds_python = true;
    core::ChatModelPtr model;
};
ClassSpec& middleware_chat_spec();

}  // namespace corvane::py
