// corvane.retrieval: the vector stores on remote servers reached over HTTP (QdrantVectorStore,
// WeaviateVectorStore, ChromaVectorStore); each with the shared store methods.
#include <Python.h>

#include <fmt/core.h>

#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/retrieval.hpp"
#include "python/runtime.hpp"
#include "vectorstores/chroma/chroma_store.hpp"
#include "vectorstores/qdrant/qdrant_store.hpp"
#include "vectorstores/weaviate/weaviate_store.hpp"

#include <nlohmann/json.hpp>

namespace corvane::py {
namespace {

// Exposes three HTTP vector stores to Python, each as a small value struct that shares ownership
// of its core store. A constructor converts the arguments, calls the store's create and wraps the
// result; errors carried in core results reach Python through the helper here. Adding, searching
// and deleting go through shared templates that receive the value type and the class's spec, while
// the Qdrant and Weaviate classes add a method that creates the collection or class on the server.
// The functions at the end give retriever code the specs for its class checks and the core store
// inside a Python object.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// ------------------------------------------------------------------------- QdrantVectorStore

struct QdrantValue {
    // Held by its concrete type because ensure_collection is called on it directly; the handle
    // function at the end converts it to the general store pointer.
    std::shared_ptr<vectorstores::QdrantVectorStore> store;
};

// Declared ahead to break a circle: the methods need the spec to borrow self, the spec needs the
// method table, and the table needs the methods.
ClassSpec& qdrant_spec();

PyObject* qdrant_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url", "collection", "api_key", "vector_name", "timeout_s"}, 2, "QdrantVectorStore");
        std::string url = convert_arg(a, 0, to_string);
        std::string collection = convert_arg(a, 1, to_string);
        std::optional<std::string> api_key = opt_string_arg(a, 2);
        std::optional<std::string> vector_name = opt_string_arg(a, 3);
        auto timeout = timeout_arg(a, 4, 30);
        // url and collection have the same type, as do api_key and vector_name, so swapping either
        // pair would compile without a warning.
        auto store = vectorstores::QdrantVectorStore::create(std::move(url), std::move(collection), std::move(api_key),
                                                             std::move(vector_name), timeout);
        // Has to precede *store, since a failed create holds an error and no store.
        if (!store) raise_error(store.error());
        return create_class_object(QdrantValue{std::move(*store)}, tp);
    });
}

PyObject* qdrant_ensure_collection(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"dim", "distance"}, 1, "ensure_collection");
        Borrow<QdrantValue> me(self, qdrant_spec());
        const std::uint64_t dim = convert_arg(a, 0, to_u64);
        // Any name given is passed on unchanged; only an omitted argument becomes "Cosine".
        std::string distance = a[1] ? convert_arg(a, 1, to_string) : std::string("Cosine");
        // A separate share of the store, so the lambda works on the core object and not through
        // the borrowed Python value.
        auto store = me->store;
        auto done = allow_threads([&] { return store->ensure_collection(dim, distance, {}); });
        // Raised out here and not in the lambda, because setting a Python exception needs the
        // interpreter lock.
        if (!done) raise_error(done.error());
        Py_RETURN_NONE;
    });
}

// The shared template takes the spec as an extra argument, which a method table entry cannot
// supply, so this wrapper binds it.
PyObject* qdrant_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<QdrantValue>(self, args, kw, qdrant_spec());
}
// No filter converter is passed, so the template's default applies; Weaviate is the one store here
// that brings its own.
PyObject* qdrant_search(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_similarity_search<QdrantValue>(self, args, kw, qdrant_spec());
}
PyObject* qdrant_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<QdrantValue>(self, args, kw, qdrant_spec());
}

PyMethodDef kQdrantMethods[] = {
    {"ensure_collection", fn(&qdrant_ensure_collection), kKw,
     "ensure_collection($self, dim, distance=\"Cosine\")\n--\n\nIdempotently create the Qdrant collection."},
    {"add", fn(&qdrant_add), kKw, "add($self, docs, embeddings)\n--\n\n"},
    {"similarity_search", fn(&qdrant_search), kKw, "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&qdrant_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Built once on first use. It stays inside the unnamed namespace, and qdrant_vector_store_spec is
// its way out to other source files.
ClassSpec& qdrant_spec() {
    static ClassSpec spec = make_class<QdrantValue>("QdrantVectorStore", "corvane.retrieval", kQdrantMethods, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&qdrant_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(qdrant_spec());

// ----------------------------------------------------------------------- WeaviateVectorStore

struct WeaviateValue {
    std::shared_ptr<vectorstores::WeaviateVectorStore> store;
};

ClassSpec& weaviate_spec();

PyObject* weaviate_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // class is a reserved word in Python, so callers pass this argument by position or through
        // a ** dictionary; writing class=... is a syntax error.
        Args a(args, kw, {"url", "class", "api_key", "timeout_s"}, 2, "WeaviateVectorStore");
        std::string url = convert_arg(a, 0, to_string);
        std::string class_name = convert_arg(a, 1, to_string);
        std::optional<std::string> api_key = opt_string_arg(a, 2);
        auto timeout = timeout_arg(a, 3, 30);
        // The class goes into GraphQL query texts: only a GraphQL name may.
        if (!vectorstores::is_graphql_name(class_name))
            value_error(fmt::format("invalid Weaviate class name: {}", class_name));
        // class_name is moved here, so the name check, which also quotes it in its message, has to
        // stay above this call.
        auto store = vectorstores::WeaviateVectorStore::create(std::move(url), std::move(class_name),
                                                               std::move(api_key), timeout);
        if (!store) raise_error(store.error());
        return create_class_object(WeaviateValue{std::move(*store)}, tp);
    });
}

// Booleans and 64-bit integers keep their type; everything else is its str() text.
nlohmann::json weaviate_filter_value(PyObject* value) {
    // Booleans are tried first because Python's bool is a subclass of int: True would pass the
    // index check below and be sent as 1.
    try {
        return nlohmann::json(extract_bool(value));
    } catch (const PyErrSet&) {
        // The failed attempt leaves a Python error set. If it stayed pending, a later successful
        // return would be turned into a SystemError by the interpreter.
        PyErr_Clear();
    }
    // True for int and for other types with __index__, such as NumPy integers. A float has none,
    // so 1.5 goes straight to the text form.
    if (PyIndex_Check(value)) {
        if (PyObject* index = PyNumber_Index(value)) {
            // PyNumber_Index returns a new reference; hold releases it on both the return and the
            // fall-through path.
            Ref hold = Ref::check(index);
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
            // -1 is both a valid value and the error mark, so only -1 with an error set counts as
            // failure. For 5 or -1 the result is an integer; for 2**63 overflow is 1 and the value
            // falls through to text.
            if (!overflow && !(v == -1 && PyErr_Occurred())) return nlohmann::json(std::int64_t(v));
        }
        // Covers a __index__ that raised as well as a failed conversion. With overflow alone no
        // error is set and the call does nothing.
        PyErr_Clear();
    }
    return filter_value_as_text(value);
}

PyObject* weaviate_ensure_class(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The empty list and 0 mean the method takes no arguments.
        Args a(args, kw, {}, 0, "ensure_class");
        Borrow<WeaviateValue> me(self, weaviate_spec());
        auto store = me->store;
        auto done = allow_threads([&] { return store->ensure_class({}); });
        if (!done) raise_error(done.error());
        Py_RETURN_NONE;
    });
}

PyObject* weaviate_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<WeaviateValue>(self, args, kw, weaviate_spec());
}
// Passes weaviate_filter_value so that filter values keep their boolean or integer type where they
// can, instead of being handled by the template's default.
PyObject* weaviate_search(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_similarity_search<WeaviateValue>(self, args, kw, weaviate_spec(), &weaviate_filter_value);
}
PyObject* weaviate_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<WeaviateValue>(self, args, kw, weaviate_spec());
}

PyMethodDef kWeaviateMethods[] = {
    {"ensure_class", fn(&weaviate_ensure_class), kKw,
     "ensure_class($self)\n--\n\nIdempotently create the class with `vectorizer: none` (we always\n"
     "supply embeddings client-side)."},
    {"add", fn(&weaviate_add), kKw, "add($self, docs, embeddings)\n--\n\n"},
    {"similarity_search", fn(&weaviate_search), kKw,
     "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&weaviate_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The spec has to be made for WeaviateValue, the same type that weaviate_new stores and the
// methods borrow.
ClassSpec& weaviate_spec() {
    static ClassSpec spec = make_class<WeaviateValue>("WeaviateVectorStore", "corvane.retrieval", kWeaviateMethods,
                                                      nullptr, {{Py_tp_new, reinterpret_cast<void*>(&weaviate_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(weaviate_spec());

// ------------------------------------------------------------------------- ChromaVectorStore

struct ChromaValue {
    std::shared_ptr<vectorstores::ChromaVectorStore> store;
};

ClassSpec& chroma_spec();

PyObject* chroma_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url", "collection", "tenant", "database", "timeout_s"}, 2, "ChromaVectorStore");
        std::string url = convert_arg(a, 0, to_string);
        std::string collection = convert_arg(a, 1, to_string);
        // An omitted tenant or database is replaced by a fixed name here, so create gets a string
        // for both in every case.
        std::string tenant = a[2] ? convert_arg(a, 2, to_string) : std::string("default_tenant");
        std::string database = a[3] ? convert_arg(a, 3, to_string) : std::string("default_database");
        auto timeout = timeout_arg(a, 4, 30);
        // Four strings in a row, in the order url, collection, tenant, database; a swap would not
        // be caught by the compiler.
        auto store = vectorstores::ChromaVectorStore::create(std::move(url), std::move(collection), std::move(tenant),
                                                             std::move(database), timeout);
        if (!store) raise_error(store.error());
        return create_class_object(ChromaValue{std::move(*store)}, tp);
    });
}

PyObject* chroma_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<ChromaValue>(self, args, kw, chroma_spec());
}
PyObject* chroma_search(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_similarity_search<ChromaValue>(self, args, kw, chroma_spec());
}
PyObject* chroma_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<ChromaValue>(self, args, kw, chroma_spec());
}

// Unlike the other two stores, this class has no method for creating the collection ahead of use.
PyMethodDef kChromaMethods[] = {
    {"add", fn(&chroma_add), kKw, "add($self, docs, embeddings)\n--\n\n"},
    {"similarity_search", fn(&chroma_search), kKw, "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&chroma_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& chroma_spec() {
    static ClassSpec spec = make_class<ChromaValue>("ChromaVectorStore", "corvane.retrieval", kChromaMethods, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&chroma_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(chroma_spec());

}  // namespace

// The three stores in the retrievers' class checks (their values hold the concrete store).
ClassSpec& qdrant_vector_store_spec() { return qdrant_spec(); }
// A thin forwarder with external linkage, since weaviate_spec itself is visible only in this
// source file.
ClassSpec& weaviate_vector_store_spec() { return weaviate_spec(); }
ClassSpec& chroma_vector_store_spec() { return chroma_spec(); }
// The concrete pointer converts to the general one on return and shares ownership, so a retriever
// that keeps it also keeps the store alive after the Python object is gone. The borrow lasts only
// for the copy.
retrieval::VectorStorePtr qdrant_store_handle(PyObject* o) {
    Borrow<QdrantValue> b(o, qdrant_spec());
    return b->store;
}
// The object must already be known to be a WeaviateVectorStore, since the borrow is made against
// that one spec.
retrieval::VectorStorePtr weaviate_store_handle(PyObject* o) {
    Borrow<WeaviateValue> b(o, weaviate_spec());
    return b->store;
}
retrieval::VectorStorePtr chroma_store_handle(PyObject* o) {
    Borrow<ChromaValue> b(o, chroma_spec());
    return b->store;
}

}  // namespace corvane::py
