// corvane.providers: AnthropicChat (Anthropic Messages).
#include <fmt/core.h>

#include "providers/anthropic/chat.hpp"
#include "python/chat_model.hpp"
#include "python/wrapping.hpp"

namespace corvane::py {
namespace {

namespace an = providers::anthropic;

// Binds the Anthropic Messages chat model to Python. Construction converts the arguments into a
// config, lets the provider's create function accept or refuse it, and stores the client with its
// model name in a ChatValue. The invoke and stream methods hand over to common chat helpers,
// passing this class's spec, and repr reads the stored name.
PyObject* anthropic_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "base_url", "timeout_s", "max_tokens", "on_request", "thinking_budget"}, 2,
               "AnthropicChat");
        an::AnthropicConfig config;
        config.api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 2);
        config.timeout = timeout_arg(a, 3, 120);
        // 4096 applies when the argument is left out; a given value has to fit in 32 bits.
        config.max_tokens = a[4] ? convert_arg(a, 4, to_u32) : 4096;
        if (PyObject* hook = a.opt(5)) config.on_request = python_request_hook(hook);
        // Not assigned when absent, so the config keeps its own default for it.
        if (a.opt(6)) config.thinking_budget = convert_arg(a, 6, to_u32);
        config.base_url = base_url ? std::move(*base_url) : std::string(an::kDefaultBaseUrl);
        // Copied, not moved: the same string is moved into ChatValue below, where repr needs it. A
        // move here would leave that name unspecified, typically empty.
        config.model = model;
        config.anthropic_version = std::string(an::kApiVersion);
        auto chat = an::AnthropicChat::create(std::move(config));
        // create reports a refusal as a value; this turns it into a Python exception before any
        // object is created.
        if (!chat) runtime_error(chat.error().to_string());
        return create_class_object(ChatValue{std::move(model), std::move(*chat)}, tp);
    });
}

PyObject* anthropic_chat_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, anthropic_chat_spec(), true);
}

PyObject* anthropic_chat_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_stream(self, args, kw, anthropic_chat_spec());
}

// Prints the model name but not the key or base URL. A model named m gives
// AnthropicChat(model='m'); quotes inside the name are not escaped.
PyObject* anthropic_chat_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, anthropic_chat_spec());
        return from_string(fmt::format("AnthropicChat(model='{}')", me->model_name));
    });
}

PyMethodDef kAnthropicChatMethods[] = {
    {"invoke", fn(&anthropic_chat_invoke), kKw,
     "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
     "One call of the model; returns {\"text\", \"finish_reason\", \"usage\", \"model\"}.\n\n"
     "`response_format` {\"type\": \"json_schema\", \"json_schema\": {\"name\": ..., \"schema\": {...}}}\n"
     "makes the service answer through a synthesized tool with that schema, forced by its tool\n"
     "choice; the tool's input comes back as the text (compact JSON). {\"type\": \"json_object\"}\n"
     "has no effect with this provider: ask for JSON in a system prompt instead."},
    {"stream", fn(&anthropic_chat_stream), kKw, "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"},
    CORVANE_WRAPPING_METHODS(anthropic_chat_spec, kWrappingHelpSemantic),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Built once, on first use, so the methods above and the registration below share the same spec.
ClassSpec& anthropic_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>("AnthropicChat", "corvane.providers", kAnthropicChatMethods, nullptr,
                                                  {{Py_tp_new, reinterpret_cast<void*>(&anthropic_chat_new)},
                                                   {Py_tp_repr, reinterpret_cast<void*>(&anthropic_chat_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(anthropic_chat_spec());
}  // namespace

}  // namespace corvane::py
