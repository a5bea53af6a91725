// corvane.embeddings: CohereEmbeddings, JinaEmbeddings, VoyageEmbeddings and BedrockEmbeddings.
#include <fmt/core.h>

#include "providers/bedrock/embeddings.hpp"
#include "providers/cohere/chat.hpp"  // the default base URL
#include "providers/cohere/embeddings.hpp"
#include "providers/jina/embeddings.hpp"
#include "providers/voyage/embeddings.hpp"
#include "python/chat_model.hpp"
#include "python/embeddings.hpp"

namespace corvane::py {
namespace {

namespace bd = providers::bedrock;

// The common surface of the classes: name, dimensions, the two embed methods and the repr, each
// checking that `self` is of the class.
template <ClassSpec& (*Spec)()>
struct Surface {
    // `Spec` is a template argument, not a parameter, so each instantiation is a plain function
    // with the signature CPython expects and still checks `self` against its own class. A
    // JinaEmbeddings object passed to the Cohere method is refused by the borrow.
    static PyObject* embed_query(PyObject* self, PyObject* args, PyObject* kw) {
        return guard([&]() -> PyObject* {
            Borrow<ProviderEmbeddingsValue> me(self, Spec());
            return embed_query_method(self, args, kw, me->handle);
        });
    }
    // The handle is passed by reference; the shared method body takes its own copy before it
    // releases the interpreter lock.
    static PyObject* embed_documents(PyObject* self, PyObject* args, PyObject* kw) {
        return guard([&]() -> PyObject* {
            Borrow<ProviderEmbeddingsValue> me(self, Spec());
            return embed_documents_method(self, args, kw, me->handle);
        });
    }
    static PyObject* name(PyObject* self, void*) {
        return guard([&]() -> PyObject* {
            Borrow<ProviderEmbeddingsValue> me(self, Spec());
            return from_string(me->model);
        });
    }
    // The width stored by the constructor, which for Jina is output_dimensions when that was
    // given.
    static PyObject* dimensions(PyObject* self, void*) {
        return guard([&]() -> PyObject* {
            Borrow<ProviderEmbeddingsValue> me(self, Spec());
            return PyLong_FromUnsignedLongLong(me->dimensions);
        });
    }
    // Takes the class name from the spec, so one body serves the four classes, for example
    // CohereEmbeddings(model='m', dimensions=1024).
    static PyObject* repr(PyObject* self) {
        return guard([&]() -> PyObject* {
            Borrow<ProviderEmbeddingsValue> me(self, Spec());
            return from_string(fmt::format("{}(model='{}', dimensions={})", Spec().name, me->model, me->dimensions));
        });
    }

    // Each instantiation has its own tables, since the function pointers differ by class. They
    // need static storage because CPython goes on using the method and attribute entries after the
    // type has been created.
    static inline PyMethodDef methods[] = {
        {"embed_query", fn(&embed_query), kKw, "embed_query($self, text)\n--\n\n"},
        {"embed_documents", fn(&embed_documents), kKw, "embed_documents($self, texts)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    static inline PyGetSetDef getset[] = {
        {"name", &name, nullptr, nullptr, nullptr},
        {"dimensions", &dimensions, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    // Runs while the class's spec function is still initialising its static, so nothing here may
    // call Spec(): that would re-enter the unfinished initialisation. Taking the addresses of the
    // members is fine, because they call Spec() later, when Python uses them.
    static ClassSpec make(const char* cls, newfunc ctor) {
        return make_class<ProviderEmbeddingsValue>(cls, "corvane.embeddings", methods, getset,
                                                   {{Py_tp_new, reinterpret_cast<void*>(ctor)},
                                                    {Py_tp_repr, reinterpret_cast<void*>(&repr)}});
    }
};

// A template because each provider's create returns its own result type. The width comes in
// separately, as the caller's configuration has already been moved into create by the time this
// runs.
template <class Result>
ProviderEmbeddingsValue value_of(Result built, std::string model, std::uint64_t width) {
    // A refused configuration becomes RuntimeError here, before any Python object exists.
    if (!built) runtime_error(built.error().to_string());
    return ProviderEmbeddingsValue{std::move(model), std::move(*built), width};
}

// An optional text whose default applies when the argument is omitted; None means none.
std::optional<std::string> text_or_default(const Args& a, int i, const char* fallback) {
    // Three outcomes: omitted gives the fallback, None gives no value, and a text gives itself.
    // opt_string_arg alone cannot tell the first two apart, hence the test of the raw slot.
    if (!a[i]) return std::string(fallback);
    return opt_string_arg(a, i);
}

// ------------------------------------------------------------------------- CohereEmbeddings

PyObject* cohere_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Converts into the provider's configuration, fixes the defaults, builds the embedder and
    // wraps it. The other constructors of this file follow the same steps and differ in their
    // optional arguments.
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "dimensions", "base_url", "timeout_s", "input_type_document", "input_type_query"}, 3,
               "CohereEmbeddings");
        providers::cohere::CohereEmbeddingsConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        c.dimensions = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        c.timeout = timeout_arg(a, 4, 120);
        // None behaves as omitted: the service needs an input type on every request.
        if (auto t = opt_string_arg(a, 5)) c.input_type_document = std::move(*t);
        // As for documents, an absent text leaves the configuration's own default in place.
        if (auto t = opt_string_arg(a, 6)) c.input_type_query = std::move(*t);
        c.base_url = base_url ? std::move(*base_url) : std::string(providers::cohere::kDefaultBaseUrl);
        c.model = model;
        // Taken before `c` is moved away in the next statement.
        const std::uint64_t width = c.dimensions;
        // `c.model` holds a copy, so moving `c` and `model` within one call touches separate
        // strings, and the order in which the arguments are evaluated does not matter.
        return create_class_object(value_of(providers::cohere::CohereEmbeddings::create(std::move(c)), std::move(model), width), tp);
    });
}

// --------------------------------------------------------------------------- JinaEmbeddings

PyObject* jina_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "dimensions", "base_url", "timeout_s", "task_document", "task_query",
                "output_dimensions"},
               3, "JinaEmbeddings");
        providers::jina::JinaEmbeddingsConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        // Kept apart from the configuration for now, since output_dimensions may replace it below.
        const std::uint64_t dims = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        c.timeout = timeout_arg(a, 4, 120);
        // Passing None here removes the task, while leaving the argument out keeps
        // "retrieval.passage"; the query task works the same way.
        c.task_document = text_or_default(a, 5, "retrieval.passage");
        c.task_query = text_or_default(a, 6, "retrieval.query");
        if (a.opt(7)) c.output_dimensions = convert_arg(a, 7, to_u64);
        c.base_url = base_url ? std::move(*base_url) : std::string(providers::jina::kDefaultBaseUrl);
        c.model = model;
        // The requested output size wins over `dimensions`: 1024 with output_dimensions=256 gives
        // a width of 256, and without it 1024. `c.output_dimensions` stays set as well, so the
        // provider still sees that a size was asked for.
        c.dimensions = c.output_dimensions.value_or(dims);
        const std::uint64_t width = c.dimensions;
        return create_class_object(value_of(providers::jina::JinaEmbeddings::create(std::move(c)), std::move(model), width), tp);
    });
}

// ------------------------------------------------------------------------- VoyageEmbeddings

PyObject* voyage_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // The optional settings differ from Cohere's only in how None is read, which the two input
    // types below show.
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"api_key", "model", "dimensions", "base_url", "timeout_s", "input_type_document", "input_type_query"}, 3,
               "VoyageEmbeddings");
        providers::voyage::VoyageEmbeddingsConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        std::string model = convert_arg(a, 1, to_string);
        c.dimensions = convert_arg(a, 2, to_u64);
        std::optional<std::string> base_url = opt_string_arg(a, 3);
        c.timeout = timeout_arg(a, 4, 120);
        // None means no input type at all here, unlike CohereEmbeddings, where None keeps the
        // default.
        c.input_type_document = text_or_default(a, 5, "document");
        c.input_type_query = text_or_default(a, 6, "query");
        c.base_url = base_url ? std::move(*base_url) : std::string(providers::voyage::kDefaultBaseUrl);
        c.model = model;
        const std::uint64_t width = c.dimensions;
        return create_class_object(value_of(providers::voyage::VoyageEmbeddings::create(std::move(c)), std::move(model), width), tp);
    });
}

// ------------------------------------------------------------------------ BedrockEmbeddings

PyObject* bedrock_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Five arguments are required, and there is no base_url: the region and the optional
    // endpoint_override are handed to the provider. Settings left out keep the defaults of the
    // configuration struct.
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"access_key_id", "secret_access_key", "region", "model_id", "dimensions", "session_token", "timeout_s",
                "endpoint_override", "format", "max_concurrency", "normalize", "cohere_input_type_document",
                "cohere_input_type_query"},
               5, "BedrockEmbeddings");
        bd::BedrockEmbeddingsConfig c;
        c.access_key_id = convert_arg(a, 0, to_string);
        c.secret_access_key = convert_arg(a, 1, to_string);
        c.region = convert_arg(a, 2, to_string);
        c.model_id = convert_arg(a, 3, to_string);
        c.dimensions = convert_arg(a, 4, to_u64);
        c.session_token = opt_string_arg(a, 5);
        c.timeout = timeout_arg(a, 6, 120);
        c.endpoint_override = opt_string_arg(a, 7);
        // Read now but applied further down, so errors in the later arguments are raised before an
        // unknown format is.
        std::optional<std::string> format = opt_string_arg(a, 8);
        // Tested through the raw slot, so an omitted argument leaves the struct's default and a
        // given number replaces it, including 0, which is corrected below.
        if (a[9]) c.max_concurrency = convert_arg(a, 9, to_u64);
        if (a[10]) c.normalize = convert_arg(a, 10, to_bool);
        if (auto t = opt_string_arg(a, 11)) c.cohere_input_type_document = std::move(*t);
        if (auto t = opt_string_arg(a, 12)) c.cohere_input_type_query = std::move(*t);

        // The model id supplies the format first; an explicit `format` then overrides it. This
        // lets a caller name the format for an id whose detected one does not fit.
        c.format = bd::detect_embed_format(c.model_id);
        if (format) {
            std::string low = *format;
            // Lowers ASCII letters only and so does not depend on the locale: 'T' is 84, and 84 -
            // 65 + 97 is 116, 't'. "Titan" and "TITAN" are therefore both accepted.
            for (char& ch : low)
                if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
            if (low == "cohere") {
                c.format = bd::BedrockEmbedFormat::Cohere;
            } else if (low == "titan") {
                c.format = bd::BedrockEmbedFormat::Titan;
            } else {
                // Quotes the lowered text, so format="Foo" is reported as 'foo'.
                value_error(fmt::format("format must be 'titan' or 'cohere', got '{}'", low));
            }
        }
        // A limit of 0 would allow no call to run, so it counts as 1.
        if (c.max_concurrency == 0) c.max_concurrency = 1;
        // Copied out together with the width, because both are needed after `c` has been moved
        // into create.
        std::string model = c.model_id;
        const std::uint64_t width = c.dimensions;
        return create_class_object(value_of(bd::BedrockEmbeddings::create(std::move(c)), std::move(model), width), tp);
    });
}

}  // namespace

// The function passes itself as the template argument, which ties the methods of this
// instantiation to the spec created here. The static makes that happen once, on the first call.
ClassSpec& cohere_embeddings_spec() {
    static ClassSpec spec = Surface<cohere_embeddings_spec>::make("CohereEmbeddings", &cohere_embeddings_new);
    return spec;
}

ClassSpec& jina_embeddings_spec() {
    static ClassSpec spec = Surface<jina_embeddings_spec>::make("JinaEmbeddings", &jina_embeddings_new);
    return spec;
}

ClassSpec& voyage_embeddings_spec() {
    static ClassSpec spec = Surface<voyage_embeddings_spec>::make("VoyageEmbeddings", &voyage_embeddings_new);
    return spec;
}

// A new hosted class needs the same three parts: a constructor, a spec function like this one and
// a registration line below.
ClassSpec& bedrock_embeddings_spec() {
    static ClassSpec spec = Surface<bedrock_embeddings_spec>::make("BedrockEmbeddings", &bedrock_embeddings_new);
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(cohere_embeddings_spec());
CORVANE_REGISTER_CLASS(jina_embeddings_spec());
CORVANE_REGISTER_CLASS(voyage_embeddings_spec());
CORVANE_REGISTER_CLASS(bedrock_embeddings_spec());
}  // namespace

}  // namespace corvane::py
