// corvane.providers: the OpenAI chat classes (chat completions and Responses) and the presets for
// OpenAI-compatible servers.
#include <fmt/core.h>

#include "providers/openai/chat.hpp"
#include "python/chat_model.hpp"
#include "python/wrapping.hpp"

namespace corvane::py {
namespace {

namespace oa = providers::openai;

// Builds the chat value of an OpenAIChat object; used by the constructor and every preset.
ChatValue openai_chat_builder(std::string api_key, std::string model, std::optional<std::string> base_url,
                              std::chrono::nanoseconds timeout, PyObject* on_request) {
    oa::OpenAIChatConfig config;
    config.api_key = std::move(api_key);
    // Only an absent optional selects kDefaultBaseUrl. The presets fill in their own URL before
    // they call this function, so for them this fallback is not reached.
    config.base_url = base_url ? std::move(*base_url) : std::string(oa::kDefaultBaseUrl);
    // Copied rather than moved, because the same string is moved into the returned ChatValue
    // below, where chat_repr reads it.
    config.model = model;
    config.timeout = timeout;
    // A null hook leaves config.on_request at its default. The presets pass nullptr here and so
    // install no hook.
    if (on_request) config.on_request = python_request_hook(on_request);
    auto chat = oa::OpenAIChat::create(std::move(config));
    // The next line dereferences chat, so this relies on runtime_error not returning. Both callers
    // run this function inside guard.
    if (!chat) runtime_error(chat.error().to_string());
    return ChatValue{std::move(model), std::move(*chat)};
}

// ------------------------------------------------------------------------------- OpenAIChat

PyObject* openai_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The numbers passed to convert_arg, opt_string_arg, timeout_arg and a.opt below are
        // positions in this name list, so a name inserted in the middle shifts every later one.
        // The 2 covers the required leading names, api_key and model.
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2, "OpenAIChat");
        std::string api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 2);
        // Position 3 is timeout_s, and 120 is the default in seconds, the same value that the
        // presets use and document.
        auto timeout = timeout_arg(a, 3, 120);
        // tp is the type that Python asked to instantiate, so it is handed on instead of being
        // taken from openai_chat_spec(). The presets have no such type and go through py_new with
        // the spec.
        return create_class_object(openai_chat_builder(std::move(api_key), std::move(model), std::move(base_url),
                                                       timeout, a.opt(4)),
                                   tp);
    });
}

PyObject* openai_chat_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    // The final true goes with response_format, which this method documents as its last argument.
    // OpenAIResponses passes false and documents no such argument.
    return chat_invoke(self, args, kw, openai_chat_spec(), true);
}

PyObject* openai_chat_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_stream(self, args, kw, openai_chat_spec());
}

// A tp_repr slot receives just the object, so the class spec and the format text are bound as
// template arguments, which gives each class its own function with the plain slot signature.
template <ClassSpec& (*Spec)(), const char* Format>
PyObject* chat_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, Spec());
        // fmt::runtime skips the compile-time format check, so a Format string that needs more
        // than this one argument would fail only when repr is called. A model named m1 gives
        // OpenAIChat(model='m1'); the name is inserted without escaping, so a quote in it appears
        // as it is.
        return from_string(fmt::format(fmt::runtime(Format), me->model_name));
    });
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kOpenAIChatRepr[] = "OpenAIChat(model='{}')";
constexpr char kOpenAIResponsesRepr[] = "OpenAIResponses(model='{}')";

// CPython keeps pointers into this table, so it must live as long as the type, and the all-null
// entry marks its end. In each doc string the text before the "--" line becomes the signature
// shown by inspect, and the rest becomes the help text.
PyMethodDef kOpenAIChatMethods[] = {
    {"invoke", fn(&openai_chat_invoke), kKw,
     "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
     "One call of the model; returns {\"text\", \"finish_reason\", \"usage\", \"model\"}.\n\n"
     "`response_format` enables structured output and is passed on as the service's own\n"
     "`response_format` field, in one of two forms:\n"
     "- {\"type\": \"json_object\"}: the model returns valid JSON, without a schema constraint;\n"
     "- {\"type\": \"json_schema\", \"json_schema\": {\"name\": ..., \"schema\": {...}}}: the model\n"
     "  adheres to the schema."},
    {"stream", fn(&openai_chat_stream), kKw,
     "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"
     "Returns a `ChatStream` iterator. Each item is a dict with a \"type\":\n"
     "- \"delta\" with \"text\": partial assistant text;\n"
     "- \"tool_call_delta\" with \"index\" (and \"id\", \"name\", \"arguments_delta\" when sent): a\n"
     "  streaming tool call;\n"
     "- \"done\": the final response, with \"text\", \"finish_reason\" and \"usage\"."},
    CORVANE_WRAPPING_METHODS(openai_chat_spec, kWrappingHelpOpenAI),
    {nullptr, nullptr, 0, nullptr},
};

// -------------------------------------------------------------------------- OpenAIResponses

PyObject* openai_responses_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "base_url", "timeout_s", "instructions", "previous_response_id", "on_request"}, 2,
               "OpenAIResponses");
        // The config is filled here rather than in openai_chat_builder, which builds a different
        // config type and takes neither instructions nor previous_response_id.
        oa::OpenAIResponsesConfig config;
        config.api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 2);
        config.timeout = timeout_arg(a, 3, 120);
        config.instructions = opt_string_arg(a, 4);
        config.previous_response_id = opt_string_arg(a, 5);
        // The hook is at position 6 here but at 4 in openai_chat_new, because instructions and
        // previous_response_id come before it in the name list.
        if (PyObject* hook = a.opt(6)) config.on_request = python_request_hook(hook);
        config.base_url = base_url ? std::move(*base_url) : std::string(oa::kDefaultBaseUrl);
        // A copy, since model is still needed for the ChatValue after config has been moved into
        // create.
        config.model = model;
        auto chat = oa::OpenAIResponses::create(std::move(config));
        if (!chat) runtime_error(chat.error().to_string());
        return create_class_object(ChatValue{std::move(model), std::move(*chat)}, tp);
    });
}

PyObject* openai_responses_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, openai_responses_spec(), false);
}

PyMethodDef kOpenAIResponsesMethods[] = {
    {"invoke", fn(&openai_responses_invoke), kKw, "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------- presets

struct Preset {
    // Passed to Args as the callable's name. The PyMethodDef further down spells the name again,
    // so the two must be changed together.
    const char* name;
    // Used when the caller gives no base_url. The same URL is repeated in the preset's doc string
    // and has to be kept in step with it.
    const char* default_url;
};

// Shared body of the presets: (api_key, model, base_url=None, timeout_s=120), or without api_key
// for a local server that takes a fixed key.
PyObject* preset(const Preset& p, PyObject* args, PyObject* kw, const char* fixed_key) {
    return guard([&]() -> PyObject* {
        // Declared outside the branches because each branch has its own Args with its own
        // positions. The timeout has no initial value, so both branches must assign it.
        std::string api_key;
        std::string model;
        std::optional<std::string> base_url;
        std::chrono::nanoseconds timeout;
        if (fixed_key) {
            Args a(args, kw, {"model", "base_url", "timeout_s"}, 1, p.name);
            api_key = fixed_key;
            model = convert_arg(a, 0, to_string);
            base_url = opt_string_arg(a, 1);
            timeout = timeout_arg(a, 2, 120);
        } else {
            Args a(args, kw, {"api_key", "model", "base_url", "timeout_s"}, 2, p.name);
            api_key = convert_arg(a, 0, to_string);
            model = convert_arg(a, 1, to_string);
            base_url = opt_string_arg(a, 2);
            timeout = timeout_arg(a, 3, 120);
        }
        // This must come before the builder call. With base_url still absent, the builder would
        // choose kDefaultBaseUrl and the provider's key would go to the wrong service.
        if (!base_url) base_url = p.default_url;
        // The result is an object of the OpenAIChat class itself, so its methods and repr are
        // those of OpenAIChat, whichever preset made it.
        return py_new(openai_chat_spec(),
                      openai_chat_builder(std::move(api_key), std::move(model), std::move(base_url), timeout, nullptr));
    });
}

// These constants have static storage, which lets keyed_preset take them by reference as template
// arguments.
constexpr Preset kXai{"xai_chat", "https://api.x.ai/v1"};
constexpr Preset kGroq{"groq_chat", "https://api.groq.com/openai/v1"};
constexpr Preset kOllama{"ollama_chat", "http://localhost:11434/v1"};
constexpr Preset kMistral{"mistral_chat", "https://api.mistral.ai/v1"};
constexpr Preset kDeepseek{"deepseek_chat", "https://api.deepseek.com/v1"};
constexpr Preset kTogether{"together_chat", "https://api.together.xyz/v1"};
constexpr Preset kFireworks{"fireworks_chat", "https://api.fireworks.ai/inference/v1"};
// Ollama ignores the key, but the header is always sent.
constexpr char kOllamaKey[] = "ollama";

// CPython calls a module function with no room for extra data, so the preset is bound at compile
// time and each service gets its own function. The null key makes preset() require api_key.
template <const Preset& P>
PyObject* keyed_preset(PyObject*, PyObject* args, PyObject* kw) {
    return preset(P, args, kw, nullptr);
}

// Not an instance of keyed_preset, because it has to pass a fixed key, and that choice also
// removes api_key from the accepted arguments.
PyObject* ollama_chat(PyObject*, PyObject* args, PyObject* kw) { return preset(kOllama, args, kw, kOllamaKey); }

// A function object keeps a pointer to its PyMethodDef, so these definitions sit at namespace
// scope and outlive it.
PyMethodDef kXaiDef{"xai_chat", fn(&keyed_preset<kXai>), kKw,
                    "xai_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                    "xAI (Grok) through its OpenAI-compatible API; default endpoint https://api.x.ai/v1.\n"
                    "Models include grok-2-latest, grok-beta and grok-vision-beta."};
PyMethodDef kGroqDef{"groq_chat", fn(&keyed_preset<kGroq>), kKw,
                     "groq_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                     "Groq through its OpenAI-compatible API; default endpoint https://api.groq.com/openai/v1.\n"
                     "Serves open models such as the Llama, Mixtral and Gemma families."};
PyMethodDef kOllamaDef{"ollama_chat", fn(&ollama_chat), kKw,
                       "ollama_chat(model, base_url=None, timeout_s=120)\n--\n\n"
                       "Convenience constructor for a local Ollama server: the same as\n"
                       "`OpenAIChat(\"ollama\", model, \"http://localhost:11434/v1\")`. Ollama implements the\n"
                       "OpenAI-compatible API, so every `OpenAIChat` method (`invoke`, `stream`, `with_cache`,\n"
                       "`instrument`, and the rest) works unchanged."};
PyMethodDef kMistralDef{"mistral_chat", fn(&keyed_preset<kMistral>), kKw,
                        "mistral_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                        "Mistral AI through its OpenAI-compatible API; default endpoint https://api.mistral.ai/v1.\n"
                        "Models include mistral-large-latest, mistral-small-latest and codestral-latest."};
PyMethodDef kDeepseekDef{"deepseek_chat", fn(&keyed_preset<kDeepseek>), kKw,
                         "deepseek_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                         "DeepSeek through its OpenAI-compatible API; default endpoint https://api.deepseek.com/v1.\n"
                         "Models include deepseek-chat and deepseek-reasoner."};
PyMethodDef kTogetherDef{"together_chat", fn(&keyed_preset<kTogether>), kKw,
                         "together_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                         "Together AI through its OpenAI-compatible API; default endpoint https://api.together.xyz/v1."};
PyMethodDef kFireworksDef{"fireworks_chat", fn(&keyed_preset<kFireworks>), kKw,
                          "fireworks_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
                          "Fireworks AI through its OpenAI-compatible API; default endpoint\n"
                          "https://api.fireworks.ai/inference/v1."};

// A new keyed preset needs a Preset constant, a PyMethodDef that names its keyed_preset instance,
// and a registration line here.
CORVANE_REGISTER_FUNCTION("providers", kXaiDef);
CORVANE_REGISTER_FUNCTION("providers", kGroqDef);
CORVANE_REGISTER_FUNCTION("providers", kOllamaDef);
CORVANE_REGISTER_FUNCTION("providers", kMistralDef);
CORVANE_REGISTER_FUNCTION("providers", kDeepseekDef);
CORVANE_REGISTER_FUNCTION("providers", kTogetherDef);
CORVANE_REGISTER_FUNCTION("providers", kFireworksDef);

}  // namespace

// The static is built on the first call and the same object is returned afterwards, so
// registration, method calls and presets share one ClassSpec whichever comes first. The function
// stays outside the unnamed namespace, since a definition inside it would be a different function
// from the one already declared and used above.
ClassSpec& openai_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>(
        "OpenAIChat", "corvane.providers", kOpenAIChatMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&openai_chat_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&chat_repr<openai_chat_spec, kOpenAIChatRepr>)}});
    return spec;
}

// Both chat_repr arguments must belong to this class: the spec is what Borrow is given to access
// the object, and the format carries the printed class name.
ClassSpec& openai_responses_spec() {
    static ClassSpec spec = make_class<ChatValue>(
        "OpenAIResponses", "corvane.providers", kOpenAIResponsesMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&openai_responses_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&chat_repr<openai_responses_spec, kOpenAIResponsesRepr>)}});
    return spec;
}

namespace {
// Registration goes through the spec functions, so it refers to the same ClassSpec objects that
// the methods above use.
CORVANE_REGISTER_CLASS(openai_chat_spec());
CORVANE_REGISTER_CLASS(openai_responses_spec());
}  // namespace

}  // namespace corvane::py
