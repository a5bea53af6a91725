// corvane.providers: the Bedrock chat classes (InvokeModel and Converse) and CohereChat.
#include <fmt/core.h>

#include "providers/bedrock/chat.hpp"
#include "providers/cohere/chat.hpp"
#include "python/chat_model.hpp"
#include "python/wrapping.hpp"

namespace corvane::py {
namespace {

namespace bd = providers::bedrock;
namespace co = providers::cohere;

// Exposes three chat models to Python through one value type, ChatValue, which pairs the model
// name with the core chat object. A constructor converts its Python arguments into a provider
// config, keeps a copy of the model name, moves the config into the core class's create and raises
// a runtime error if that fails. The method wrappers add nothing but their class's spec to the
// shared chat_invoke and chat_stream. The spec functions near the end tie the constructor, method
// table and repr together, and the same spec is what the repr uses to borrow the value back out of
// self.
template <ClassSpec& (*Spec)(), const char* Format>
PyObject* chat_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, Spec());
        // fmt::runtime turns off the compile-time check, so a pattern with a second placeholder
        // would fail only when repr is called. With kCohereRepr and a model named m1 the text is
        // CohereChat(model='m1').
        return from_string(fmt::format(fmt::runtime(Format), me->model_name));
    });
}

// Named arrays with static storage, because a string literal cannot be a template argument and
// chat_repr takes its format as one.
constexpr char kCohereRepr[] = "CohereChat(model='{}')";
constexpr char kBedrockRepr[] = "BedrockChat(model_id='{}')";
constexpr char kConverseRepr[] = "BedrockConverseChat(model='{}')";

// CPython reads the part before the "--" line as the method's text signature, which help() and
// inspect.signature show. The text has to start with the method's name and keep this exact layout.
constexpr const char* kInvokeDoc = "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n";
constexpr const char* kStreamDoc =
    "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Returns a `ChatStream` iterator of dicts with a \"type\": \"delta\", \"tool_call_delta\" or \"done\".";

// ------------------------------------------------------------------------------- CohereChat

PyObject* cohere_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The indexes used below are positions in this name list, so inserting or moving a name
        // means renumbering the calls that follow. The first two are converted unconditionally;
        // the others may be absent.
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2, "CohereChat");
        co::CohereConfig config;
        config.api_key = convert_arg(a, 0, to_string);
        // Held in a local because the config is moved into create: the config gets a copy and
        // ChatValue gets this string for the repr.
        std::string model = convert_arg(a, 1, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 2);
        config.timeout = timeout_arg(a, 3, 120);
        if (PyObject* hook = a.opt(4)) config.on_request = python_request_hook(hook);
        // The test is for presence, not content: an optional that holds an empty string is used as
        // it stands.
        config.base_url = base_url ? std::move(*base_url) : std::string(co::kDefaultBaseUrl);
        config.model = model;
        auto chat = co::CohereChat::create(std::move(config));
        // create reports failure in its result, so this must come before *chat is read.
        // runtime_error does not return.
        if (!chat) runtime_error(chat.error().to_string());
        return create_class_object(ChatValue{std::move(model), std::move(*chat)}, tp);
    });
}

PyObject* cohere_chat_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, cohere_chat_spec(), false);
}

PyObject* cohere_chat_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_stream(self, args, kw, cohere_chat_spec());
}

// The type built from this table keeps pointers into it, so it needs static storage. The all-null
// entry marks its end.
PyMethodDef kCohereMethods[] = {
    {"invoke", fn(&cohere_chat_invoke), kKw, kInvokeDoc},
    {"stream", fn(&cohere_chat_stream), kKw, kStreamDoc},
    CORVANE_WRAPPING_METHODS(cohere_chat_spec, kWrappingHelpCohere),
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------- the Bedrock pair

// The two classes take the same arguments in different orders; `order` gives, for each field, its
// position in the class's own signature.
struct BedrockOrder {
    // Positions 0 to 3 are not listed because both classes share them: the two keys, the region
    // and the model id.
    int session_token, timeout_s, max_tokens, endpoint_override, on_request;
};
// The numbers follow the field order of the struct, not the Python order: here timeout_s is at 5,
// max_tokens at 6 and endpoint_override at 7.
constexpr BedrockOrder kInvokeOrder{4, 5, 6, 7, 8};
// Converse takes endpoint_override at 5, which pushes timeout_s to 6 and max_tokens to 7. The
// order must agree with the name list in bedrock_converse_new.
constexpr BedrockOrder kConverseOrder{4, 6, 7, 5, 8};

// Converts in signature order, so the first bad argument (by position) is the one reported.
bd::BedrockConfig bedrock_config(const Args& a, const BedrockOrder& o) {
    bd::BedrockConfig config;
    config.access_key_id = convert_arg(a, 0, to_string);
    config.secret_access_key = convert_arg(a, 1, to_string);
    config.region = convert_arg(a, 2, to_string);
    config.model_id = convert_arg(a, 3, to_string);
    // The loop only notes the hook; it is applied last because the function that adds it takes the
    // whole config and returns a new one.
    PyObject* hook = nullptr;
    // Walks positions, not fields, so one branch fires per index as long as the order holds each
    // of 4 to 8 once. At i == 5 BedrockChat converts the timeout while BedrockConverseChat
    // converts the endpoint.
    for (int i = 4; i <= 8; ++i) {
        if (i == o.session_token) config.session_token = opt_string_arg(a, i);
        if (i == o.timeout_s) config.timeout = timeout_arg(a, i, 120);
        // Without a max_tokens argument the field keeps the config's own default.
        if (i == o.max_tokens && a[i]) config.max_tokens = convert_arg(a, i, to_u32);
        if (i == o.endpoint_override) config.endpoint_override = opt_string_arg(a, i);
        if (i == o.on_request) hook = a.opt(i);
    }
    if (hook) config = bd::bedrock_config_with_on_request(std::move(config), python_request_hook(hook));
    return config;
}

PyObject* bedrock_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // This list and kInvokeOrder describe the same signature and have to change together; a
        // mismatch would compile and put values in the wrong fields.
        Args a(args, kw,
               {"access_key_id", "secret_access_key", "region", "model_id", "session_token", "timeout_s", "max_tokens",
                "endpoint_override", "on_request"},
               4, "BedrockChat");
        bd::BedrockConfig config = bedrock_config(a, kInvokeOrder);
        // Copied out before the move into create, which leaves config.model_id unspecified.
        std::string model = config.model_id;
        auto chat = bd::BedrockChat::create(std::move(config));
        if (!chat) runtime_error(chat.error().to_string());
        return create_class_object(ChatValue{std::move(model), std::move(*chat)}, tp);
    });
}

PyObject* bedrock_converse_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"access_key_id", "secret_access_key", "region", "model_id", "session_token", "endpoint_override",
                "timeout_s", "max_tokens", "on_request"},
               4, "BedrockConverseChat");
        bd::BedrockConfig config = bedrock_config(a, kConverseOrder);
        std::string model = config.model_id;
        auto chat = bd::BedrockConverseChat::create(std::move(config));
        if (!chat) runtime_error(chat.error().to_string());
        return create_class_object(ChatValue{std::move(model), std::move(*chat)}, tp);
    });
}

PyObject* bedrock_chat_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, bedrock_chat_spec(), false);
}

PyObject* bedrock_chat_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_stream(self, args, kw, bedrock_chat_spec());
}

PyObject* bedrock_converse_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, bedrock_converse_chat_spec(), false);
}

PyMethodDef kBedrockMethods[] = {
    {"invoke", fn(&bedrock_chat_invoke), kKw, kInvokeDoc},
    {"stream", fn(&bedrock_chat_stream), kKw, kStreamDoc},
    CORVANE_WRAPPING_METHODS(bedrock_chat_spec, kWrappingHelpPlain),
    {nullptr, nullptr, 0, nullptr},
};

// Only invoke is offered here: this class has neither stream nor the wrapping methods that the
// other two tables include.
PyMethodDef kConverseMethods[] = {
    {"invoke", fn(&bedrock_converse_invoke), kKw, kInvokeDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The function-local static is built on the first call, whichever caller comes first, and later
// calls get the same object. Naming cohere_chat_spec as a template argument in its own initializer
// is fine, since that only takes its address; the repr calls it later.
ClassSpec& cohere_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>(
        "CohereChat", "corvane.providers", kCohereMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&cohere_chat_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&chat_repr<cohere_chat_spec, kCohereRepr>)}});
    return spec;
}

ClassSpec& bedrock_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>(
        "BedrockChat", "corvane.providers", kBedrockMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&bedrock_chat_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&chat_repr<bedrock_chat_spec, kBedrockRepr>)}});
    return spec;
}

ClassSpec& bedrock_converse_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>(
        "BedrockConverseChat", "corvane.providers", kConverseMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&bedrock_converse_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&chat_repr<bedrock_converse_chat_spec, kConverseRepr>)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(cohere_chat_spec());
CORVANE_REGISTER_CLASS(bedrock_chat_spec());
CORVANE_REGISTER_CLASS(bedrock_converse_chat_spec());
}  // namespace

}  // namespace corvane::py
