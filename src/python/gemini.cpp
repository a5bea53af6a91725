// corvane.providers: GeminiChat (public API, and Vertex through GeminiChat.vertex);
// corvane.embeddings: GeminiEmbeddings.
#include <fmt/core.h>

#include "providers/gemini/chat.hpp"
#include "providers/gemini/embeddings.hpp"
#include "providers/gemini/wire.hpp"
#include "python/chat_model.hpp"
#include "python/wrapping.hpp"
#include "python/embeddings.hpp"

namespace corvane::py {
namespace {

namespace gm = providers::gemini;

// Shared by the constructor and `vertex`. `config` is consumed on the way, so the steps are
// ordered: the hook is added first, the model name is copied next, and only then is the config
// moved into create().
ChatValue gemini_chat_value(gm::GeminiConfig config, PyObject* on_request) {
    // `on_request` is null when the argument was omitted or None; the config then goes on without
    // a Python hook.
    if (on_request) config = gm::gemini_config_with_on_request(std::move(config), python_request_hook(on_request));
    std::string model = config.model;
    auto chat = gm::GeminiChat::create(std::move(config));
    // A config that create() refuses surfaces as a Python RuntimeError; runtime_error() throws, so
    // the dereference below has a value.
    if (!chat) runtime_error(chat.error().to_string());
    return ChatValue{std::move(model), std::move(*chat)};
}

PyObject* gemini_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The first two arguments are required. Conversions run in argument order, so with several
        // bad arguments the earliest one is reported.
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "on_request"}, 2, "GeminiChat");
        gm::GeminiConfig config;
        config.api_key = convert_arg(a, 0, to_string);
        config.model = convert_arg(a, 1, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 2);
        config.timeout = timeout_arg(a, 3, 120);
        // Omitted and None both select the public default; a given URL replaces it whole.
        config.base_url = base_url ? std::move(*base_url) : std::string(gm::kDefaultBaseUrl);
        return create_class_object(gemini_chat_value(std::move(config), a.opt(4)), tp);
    });
}

// A static method gets no class or instance, so the first parameter is unused and the result is
// made through gemini_chat_spec(), whatever class the call was made through.
PyObject* gemini_chat_vertex(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"project", "location", "access_token", "model", "base_url", "timeout_s", "on_request"}, 4,
               "vertex");
        gm::VertexConfig vertex;
        vertex.project = convert_arg(a, 0, to_string);
        vertex.location = convert_arg(a, 1, to_string);
        vertex.access_token = convert_arg(a, 2, to_string);
        // `api_key` is left at its default on this path; the credential travels in
        // `vertex.access_token` instead.
        gm::GeminiConfig config;
        config.model = convert_arg(a, 3, to_string);
        std::optional<std::string> base_url = opt_string_arg(a, 4);
        config.timeout = timeout_arg(a, 5, 120);
        // Records whether the host was derived or given. With location "us-central1" and no
        // base_url, this is true and the URL comes from vertex_default_base_url("us-central1");
        // with a base_url it is false and that URL is used.
        vertex.host_from_location = !base_url;
        config.base_url = base_url ? std::move(*base_url) : gm::vertex_default_base_url(vertex.location);
        // Moved last: the default URL above still reads `vertex.location`.
        config.vertex = std::move(vertex);
        return py_new(gemini_chat_spec(), gemini_chat_value(std::move(config), a.opt(6)));
    });
}

// Argument parsing and the call itself are in the shared chat helpers; this class contributes its
// spec, which tells them what type `self` must be.
PyObject* gemini_chat_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_invoke(self, args, kw, gemini_chat_spec(), true);
}

PyObject* gemini_chat_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return chat_stream(self, args, kw, gemini_chat_spec());
}

// Shows the model name alone, so neither the API key nor the access token ends up in printed
// output.
PyObject* gemini_chat_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, gemini_chat_spec());
        return from_string(fmt::format("GeminiChat(model='{}')", me->model_name));
    });
}

// The part of each doc string before the `--` line is a signature that CPython exposes as
// `__text_signature__`; `$self` marks the bound argument, which `vertex` lacks because it is
// static. The all-null row ends the table.
PyMethodDef kGeminiChatMethods[] = {
    {"invoke", fn(&gemini_chat_invoke), kKw,
     "invoke($self, messages, temperature=None, max_tokens=None, response_format=None)\n--\n\n"
     "One call of the model; returns {\"text\", \"finish_reason\", \"usage\", \"model\"}.\n\n"
     "`response_format` is mapped to the service's \"generationConfig\" fields: {\"type\":\n"
     "\"json_object\"} sets \"responseMimeType\" to \"application/json\"; {\"type\": \"json_schema\",\n"
     "\"json_schema\": {\"name\": ..., \"schema\": {...}}} also sets \"responseSchema\" to the schema."},
    {"stream", fn(&gemini_chat_stream), kKw, "stream($self, messages, temperature=None, max_tokens=None)\n--\n\n"},
    CORVANE_WRAPPING_METHODS(gemini_chat_spec, kWrappingHelpSemantic),
    {"vertex", fn(&gemini_chat_vertex), kKw | METH_STATIC,
     "vertex(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)\n--\n\n"
     "Gemini on Vertex AI, the enterprise mode on Google Cloud: OAuth2 bearer authentication,\n"
     "the region-specific endpoint of `location` and a project- and location-scoped URL path.\n"
     "The access token is minted by the caller (for example with `gcloud auth print-access-token`)\n"
     "and never refreshed by this class: build a new object when it expires.\n\n"
     "    chat = GeminiChat.vertex(\"my-project\", \"us-central1\", token, \"gemini-2.0-flash\")\n"
     "    chat.invoke([{\"role\": \"user\", \"content\": \"Hello\"}])"},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------------------- GeminiEmbeddings

// A task-type argument: omitted gives the default, None gives none.
std::optional<std::string> task_type_arg(const Args& a, int i, const char* default_type) {
    // `a[i]` is null when the argument was not passed, while an explicit None is a real object.
    // Testing with `a.opt(i)` would merge the two. So leaving out `task_type_query` gives
    // "RETRIEVAL_QUERY", and `task_type_query=None` gives an empty optional.
    if (!a[i]) return std::string(default_type);
    return opt_string_arg(a, i);
}

PyObject* gemini_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "dimensions", "base_url", "timeout_s", "task_type_document", "task_type_query",
                "output_dimensionality"},
               3, "GeminiEmbeddings");
        gm::GeminiEmbeddingsConfig config;
        config.api_key = convert_arg(a, 0, to_string);
        // Kept as a local because it is needed twice: copied into the config below, then moved
        // into the Python value once the config is gone.
        std::string model = convert_arg(a, 1, to_string);
        std::uint64_t dims = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        config.timeout = timeout_arg(a, 4, 120);
        config.task_type_document = task_type_arg(a, 5, "RETRIEVAL_DOCUMENT");
        config.task_type_query = task_type_arg(a, 6, "RETRIEVAL_QUERY");
        // Stays unset when omitted or None, so the config can tell a requested output size from
        // the plain `dimensions` argument.
        if (a.opt(7)) config.output_dimensionality = convert_arg(a, 7, to_u64);
        config.base_url = base_url ? std::move(*base_url) : std::string(gm::kDefaultBaseUrl);
        config.model = model;
        // An explicit output size wins: dimensions=3072 with output_dimensionality=768 gives 768,
        // and without output_dimensionality it stays 3072.
        config.dimensions = config.output_dimensionality.value_or(dims);
        // Read before the config is moved into create(). It is the effective width, which the
        // `dimensions` property and the repr then report.
        const std::uint64_t width = config.dimensions;
        auto emb = gm::GeminiEmbeddings::create(std::move(config));
        if (!emb) runtime_error(emb.error().to_string());
        return create_class_object(ProviderEmbeddingsValue{std::move(model), std::move(*emb), width}, tp);
    });
}

// `me` stays in scope until the helper returns, so the handle is borrowed for the whole call. The
// helper parses `text` itself.
PyObject* gemini_embed_query(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, gemini_embeddings_spec());
        return embed_query_method(self, args, kw, me->handle);
    });
}

PyObject* gemini_embed_documents(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, gemini_embeddings_spec());
        return embed_documents_method(self, args, kw, me->handle);
    });
}

// The `name` property is the model name as passed to the constructor.
PyObject* gemini_embeddings_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, gemini_embeddings_spec());
        return from_string(me->model);
    });
}

PyObject* gemini_embeddings_dimensions(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, gemini_embeddings_spec());
        return PyLong_FromUnsignedLongLong(me->dimensions);
    });
}

PyObject* gemini_embeddings_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, gemini_embeddings_spec());
        return from_string(fmt::format("GeminiEmbeddings(model='{}', dimensions={})", me->model, me->dimensions));
    });
}

PyMethodDef kGeminiEmbeddingsMethods[] = {
    {"embed_query", fn(&gemini_embed_query), kKw, "embed_query($self, text)\n--\n\n"},
    {"embed_documents", fn(&gemini_embed_documents), kKw, "embed_documents($self, texts)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both properties read-only from Python.
PyGetSetDef kGeminiEmbeddingsGetSet[] = {
    {"name", &gemini_embeddings_name, nullptr, nullptr, nullptr},
    {"dimensions", &gemini_embeddings_dimensions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// A function-local static, built on first call. The methods above refer to the class through this
// function, so they need no particular initialisation order.
ClassSpec& gemini_chat_spec() {
    static ClassSpec spec = make_class<ChatValue>("GeminiChat", "corvane.providers", kGeminiChatMethods, nullptr,
                                                  {{Py_tp_new, reinterpret_cast<void*>(&gemini_chat_new)},
                                                   {Py_tp_repr, reinterpret_cast<void*>(&gemini_chat_repr)}});
    return spec;
}

// The value type is the shared ProviderEmbeddingsValue; what makes the class Gemini's own is its
// constructor, which builds the provider handle.
ClassSpec& gemini_embeddings_spec() {
    static ClassSpec spec = make_class<ProviderEmbeddingsValue>(
        "GeminiEmbeddings", "corvane.embeddings", kGeminiEmbeddingsMethods, kGeminiEmbeddingsGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&gemini_embeddings_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&gemini_embeddings_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(gemini_chat_spec());
CORVANE_REGISTER_CLASS(gemini_embeddings_spec());
}  // namespace

}  // namespace corvane::py
