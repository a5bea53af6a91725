// corvane.embeddings: the shared frame of the embedding classes, OpenAIEmbeddings and its presets
// for OpenAI-compatible servers (tei_embeddings, together_embeddings).
#include "python/embeddings.hpp"

#include <fmt/core.h>

#include "providers/openai/chat.hpp"  // the default base URL
#include "providers/openai/embeddings.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

namespace oa = providers::openai;

// `texts`: any sequence of str except a str itself.
std::vector<std::string> texts_arg(const Args& a, int i) { return convert_arg(a, i, extract_texts); }

// Builds the list at its full length and fills each slot once. If a float cannot be made, the
// throw lets `list` release the partly filled list; CPython accepts slots that are still null when
// it frees one.
PyObject* vector_to_py(const core::Vector& v) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Widening keeps the 32-bit value exactly, so an element stored as 0.1f shows in Python as
        // 0.10000000149011612 and not as 0.1.
        PyObject* f = PyFloat_FromDouble(static_cast<double>(v[k]));
        if (!f) throw PyErrSet{};
        // PyList_SetItem takes over the reference to `f`, so it must not be released here as well.
        PyList_SetItem(list.get(), Py_ssize_t(k), f);
    }
    return list.release();
}

// ------------------------------------------------------------------------- OpenAIEmbeddings

ProviderEmbeddingsValue openai_embeddings_builder(std::string api_key, std::string model, std::uint64_t dimensions,
                                                  std::optional<std::string> base_url, std::chrono::nanoseconds timeout,
                                                  std::optional<std::uint64_t> override_dimensions) {
    // Shared by the OpenAIEmbeddings constructor and both presets, so a change here reaches all
    // three. It throws when the provider refuses the configuration, and callers must therefore run
    // it inside guard.
    oa::OpenAIEmbeddingsConfig config;
    config.api_key = std::move(api_key);
    config.base_url = base_url ? std::move(*base_url) : std::string(oa::kDefaultBaseUrl);
    // Copied, not moved: the same text is moved into the returned value at the end, where `name`
    // and the repr read it.
    config.model = model;
    config.timeout = timeout;
    // The override wins when there is one: dimensions 1536 with override_dimensions 256 gives 256,
    // while without an override it stays 1536.
    config.dimensions = override_dimensions.value_or(dimensions);
    // Passed on still optional, so the provider can tell an explicit override from a plain
    // `dimensions`, which the merged number above no longer shows.
    config.override_dimensions = override_dimensions;
    // Read before `config` is moved into create; afterwards its fields must not be relied on.
    const std::uint64_t width = config.dimensions;
    auto emb = oa::OpenAIEmbeddings::create(std::move(config));
    if (!emb) runtime_error(emb.error().to_string());
    return ProviderEmbeddingsValue{std::move(model), std::move(*emb), width};
}

// Converts the arguments in their declared order, so the first bad one decides the error, and
// builds the embedder before the Python object is made. A failure in the builder therefore leaves
// no half-made object behind.
PyObject* openai_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "dimensions", "base_url", "timeout_s", "override_dimensions"}, 3,
               "OpenAIEmbeddings");
        std::string api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        std::uint64_t dims = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        auto timeout = timeout_arg(a, 4, 120);
        std::optional<std::uint64_t> override_dims;
        if (a.opt(5)) override_dims = convert_arg(a, 5, to_u64);
        // `tp` is the type Python asked to instantiate; the presets have no such type at hand and
        // go through py_new with the class spec instead.
        return create_class_object(openai_embeddings_builder(std::move(api_key), std::move(model), dims,
                                                             std::move(base_url), timeout, override_dims),
                                   tp);
    });
}

// The borrow checks that `self` is an OpenAIEmbeddings object and lasts until the method body
// returns, so it also covers the stretch that runs without the interpreter lock.
PyObject* provider_embed_query(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, openai_embeddings_spec());
        return embed_query_method(self, args, kw, me->handle);
    });
}

PyObject* provider_embed_documents(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, openai_embeddings_spec());
        return embed_documents_method(self, args, kw, me->handle);
    });
}

// The Python attribute `name` gives the model text passed at construction; the object stores no
// separate name.
PyObject* provider_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, openai_embeddings_spec());
        return from_string(me->model);
    });
}

// Reports the width settled at construction, after any override. It is not measured from returned
// vectors, so it can be read before the first embedding call.
PyObject* provider_dimensions(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, openai_embeddings_spec());
        return PyLong_FromUnsignedLongLong(me->dimensions);
    });
}

PyObject* openai_embeddings_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ProviderEmbeddingsValue> me(self, openai_embeddings_spec());
        return from_string(fmt::format("OpenAIEmbeddings(model='{}', dimensions={})", me->model, me->dimensions));
    });
}

// CPython reads this table up to the entry with a null name, so new methods go before it. The text
// up to the "--" line is what Python shows as the signature.
PyMethodDef kOpenAIEmbeddingsMethods[] = {
    {"embed_query", fn(&provider_embed_query), kKw, "embed_query($self, text)\n--\n\n"},
    {"embed_documents", fn(&provider_embed_documents), kKw, "embed_documents($self, texts)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef kProviderGetSet[] = {
    {"name", &provider_name, nullptr, nullptr, nullptr},
    {"dimensions", &provider_dimensions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------- presets

PyObject* tei_embeddings(PyObject*, PyObject* args, PyObject* kw) {
    // Returns an ordinary OpenAIEmbeddings object, so its repr shows that class name and
    // extract_embeddings accepts it without a row of its own. Here the base URL comes first and is
    // required, as there is no public server to fall back on.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base_url", "dimensions", "model", "api_key", "timeout_s"}, 2, "tei_embeddings");
        std::string base_url = convert_arg(a, 0, to_string);
        std::uint64_t dims = convert_arg(a, 1, to_u64);
        std::string model = a[2] ? convert_arg(a, 2, to_string) : std::string("tei");
        std::string api_key = a[3] ? convert_arg(a, 3, to_string) : std::string();
        auto timeout = timeout_arg(a, 4, 120);
        // No override is passed, so `dimensions` is exactly the number the caller gave.
        return py_new(openai_embeddings_spec(), openai_embeddings_builder(std::move(api_key), std::move(model), dims,
                                                                          std::move(base_url), timeout, std::nullopt));
    });
}

PyObject* together_embeddings(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "dimensions", "base_url", "timeout_s"}, 3, "together_embeddings");
        std::string api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        std::uint64_t dims = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        auto timeout = timeout_arg(a, 4, 120);
        // Must be filled in before the builder runs: the builder answers a missing URL with the
        // OpenAI default, which would send the requests to the wrong service.
        if (!base_url) base_url = "https://api.together.xyz/v1";
        return py_new(openai_embeddings_spec(), openai_embeddings_builder(std::move(api_key), std::move(model), dims,
                                                                          std::move(base_url), timeout, std::nullopt));
    });
}

PyMethodDef kTeiDef{"tei_embeddings", fn(&tei_embeddings), kKw,
                    "tei_embeddings(base_url, dimensions, model=\"tei\", api_key=\"\", timeout_s=120)\n--\n\n"
                    "HuggingFace TEI (Text Embeddings Inference) \u2014 self-hostable embeddings\n"
                    "server with an OpenAI-compatible `/embeddings` endpoint. Pass the URL of\n"
                    "the running TEI instance. No api_key needed by default; set one only if\n"
                    "you have an auth proxy in front."};
PyMethodDef kTogetherDef{"together_embeddings", fn(&together_embeddings), kKw,
                         "together_embeddings(api_key, model, dimensions, base_url=None, timeout_s=120)\n--\n\n"
                         "Together AI embeddings via the OpenAI-compatible endpoint.\n"
                         "Default base URL: https://api.together.xyz/v1"};

CORVANE_REGISTER_FUNCTION("embeddings", kTeiDef);
CORVANE_REGISTER_FUNCTION("embeddings", kTogetherDef);

}  // namespace

// These two give the file-local converters external linkage, so other bindings, such as the
// concurrent embedding function, convert texts and vectors by the same rules.
std::vector<std::string> embedding_texts_arg(const Args& a, int i) { return texts_arg(a, i); }
PyObject* embedding_to_py(const core::Vector& v) { return vector_to_py(v); }

// Takes the handle from the caller, so any value type with an embedder can use it. It throws on
// failure and therefore has to be called inside guard, as the class methods do.
PyObject* embed_query_method(PyObject*, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle) {
    Args a(args, kw, {"text"}, 1, "embed_query");
    std::string text = convert_arg(a, 0, to_string);
    // A second owner for the length of the call: the embedder stays alive while the lock is
    // released, even if the holder of `handle` goes away.
    core::EmbeddingsPtr emb = handle;
    auto result = allow_threads([&] { return emb->embed_query(text, {}); });
    // The failure is carried out of the unlocked section as a value and turned into an exception
    // here, where the lock is held again.
    if (!result) runtime_error(result.error().to_string());
    return vector_to_py(*result);
}

PyObject* embed_documents_method(PyObject*, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle) {
    Args a(args, kw, {"texts"}, 1, "embed_documents");
    // Converts the whole sequence before the lock is released, so a bad item raises before the
    // provider is called.
    std::vector<std::string> texts = texts_arg(a, 0);
    core::EmbeddingsPtr emb = handle;
    auto result = allow_threads([&] { return emb->embed_documents(texts, {}); });
    if (!result) runtime_error(result.error().to_string());
    return vectors_to_py(*result);
}

namespace {

// The rows that classes above this file add as the module loads.
std::vector<EmbeddingsHandleRow>& embeddings_handle_rows() {
    // A function-local static is built on first use. Rows are added by static initialisers in
    // other source files, whose order relative to this one is not fixed, so a plain global could
    // be used before it was constructed.
    static std::vector<EmbeddingsHandleRow> rows;
    return rows;
}

}  // namespace

bool register_embeddings_handle_row(EmbeddingsHandleRow row) {
    embeddings_handle_rows().push_back(row);
    // The result carries no information; it lets the registration macro run the call as the
    // initialiser of a static bool.
    return true;
}

// Tries the built-in classes first, then the registered rows, and returns the handle of the first
// match. An object that matches nothing falls through to the TypeError at the end. A new class
// needs either a line here or a registered row, or functions taking an embedder will refuse it.
core::EmbeddingsPtr extract_embeddings(PyObject* o) {
    // The classes in their fixed order, one row each; each binding adds its own as it lands.
    if (auto h = embeddings_handle(o, openai_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, cohere_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, voyage_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, gemini_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, bedrock_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, jina_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    // This class has its own value type, so the member pointer differs; pairing a spec with
    // another class's value type would make Borrow read the object's memory as the wrong struct.
    if (auto h = embeddings_handle(o, function_embeddings_spec(), &FunctionEmbeddingsValue::handle)) return *h;
    // The wrapper embeddings and CachedEmbeddings.
    for (EmbeddingsHandleRow row : embeddings_handle_rows())
        if (auto h = row(o)) return *h;
    // Ends the function by throwing, so no return follows. The class names are written out by hand
    // and do not follow the registered rows.
    type_error(
        "expected a corvane embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
        "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / FallbackEmbeddings / "
        "RaceEmbeddings / TimeoutEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)");
}

// The spec is made once, on the first call, and each caller gets the same object. Class checks,
// the constructor and the presets all go through this function, so they agree on one Python type.
ClassSpec& openai_embeddings_spec() {
    static ClassSpec spec = make_class<ProviderEmbeddingsValue>(
        "OpenAIEmbeddings", "corvane.embeddings", kOpenAIEmbeddingsMethods, kProviderGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&openai_embeddings_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&openai_embeddings_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(openai_embeddings_spec());
}  // namespace

}  // namespace corvane::py
