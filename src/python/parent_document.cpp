// corvane.retrieval: ParentDocumentRetriever and MultiVectorRetriever. Each object holds its
// retriever as a RetrieverValue, so the class checks of other bindings take it like any retriever;
// indexing reaches the concrete class through that handle.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/embeddings.hpp"
#include "python/retrieval.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "python/splitters.hpp"
#include "retrieval/parent_document.hpp"

namespace corvane::py {
namespace {

using retrieval::MultiVectorItem;
using retrieval::MultiVectorRetriever;
using retrieval::ParentDocumentRetriever;
using retrieval::RetrieverPtr;

// Exposes two retrievers to Python that combine a vector store, embeddings and a parent document
// store. The constructors turn Python arguments into native parts and keep the finished retriever
// behind its base pointer. Indexing converts the Python input completely, gets the concrete
// retriever back by a cast, runs the native call inside allow_threads and returns the resulting
// ids as a list of str. Searching goes through a shared method template, instantiated with the
// spec of each class.
constexpr const char* kVectorStoreText =
    "vector_store must be MemoryVectorStore / HnswVectorStore / QdrantVectorStore / PgVectorStore / "
    "ChromaVectorStore / WeaviateVectorStore";

// Tuples and other iterables are refused. Callers run this inside convert_arg so that the error is
// reported for the argument.
void require_list(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
}

// The parent store argument: the binding layer's conversion error names it and the class.
retrieval::DocStorePtr parent_store_arg(const Args& a, int i) {
    // The borrow checks the class and ends with the lambda; the retriever keeps the returned store
    // handle, not the Python object.
    return convert_arg(a, i, [](PyObject* o) -> retrieval::DocStorePtr {
        Borrow<MemoryDocStoreValue> b(o, memory_doc_store_spec());
        return b->store;
    });
}

// An omitted optional argument reads as null and gives the fallback. An explicit 0 is not an
// omission: it goes through to_u64 and is passed on as 0.
std::size_t count_arg(const Args& a, int i, std::size_t fallback) {
    return a[i] ? std::size_t(convert_arg(a, i, to_u64)) : fallback;
}

// The concrete retriever behind the object's shared handle.
template <class R, ClassSpec& (*S)()>
std::shared_ptr<R> retriever_of(PyObject* self) {
    // The borrow checks self against S, which is the only check made, since the static cast tests
    // nothing. R must therefore be the class that the constructor of S stores. The returned
    // pointer keeps the retriever alive after the borrow ends.
    Borrow<RetrieverValue> me(self, S());
    return std::static_pointer_cast<R>(me->retriever);
}

// PyList_SetItem takes over each string's reference, so only the list needs a Ref. No ids gives an
// empty list.
PyObject* id_list(const std::vector<std::string>& ids) {
    Ref out = Ref::check(PyList_New(Py_ssize_t(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) PyList_SetItem(out.get(), Py_ssize_t(i), from_string(ids[i]));
    return out.release();
}

// ----------------------------------------------------------------------- ParentDocumentRetriever

PyObject* parent_document_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"child_splitter", "vector_store", "embeddings", "parent_store", "child_k_factor"}, 4,
               "ParentDocumentRetriever");
        // The order of these conversions decides which error is raised when several arguments are
        // bad: the parent store and the factor are tried before the splitter, the vector store and
        // the embeddings.
        auto parent_store = parent_store_arg(a, 3);
        const std::size_t factor = count_arg(a, 4, 4);
        // Several classes are acceptable here, so the converter is given the complete error text
        // that lists them.
        auto splitter = child_splitter_from_py(
            a[0], "child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, HtmlHeaderSplitter");
        auto store = vector_store_from_py(a[1], kVectorStoreText);
        auto embedder = retriever_embeddings_from_py(a[2], "embeddings must be a corvane Embeddings type");
        // Held as the base pointer because RetrieverValue is the same for all retrievers;
        // retriever_of casts it back for indexing.
        RetrieverPtr r = std::make_shared<ParentDocumentRetriever>(std::move(splitter), std::move(store),
                                                                   std::move(embedder), std::move(parent_store), factor);
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

PyObject* parent_document_index(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "index_documents");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // All Python input becomes native documents before allow_threads, since the code running
        // there must not touch Python objects.
        std::vector<core::Document> docs = documents_from_py(a[0]);
        auto r = retriever_of<ParentDocumentRetriever, parent_document_retriever_spec>(self);
        // The local pointer r keeps the retriever alive during the call, without a borrow being
        // held.
        auto ids = allow_threads([&] { return r->index_documents(std::move(docs), {}); });
        if (!ids) runtime_error(ids.error().to_string());
        return id_list(*ids);
    });
}

PyMethodDef kParentDocumentMethods[] = {
    {"index_documents", fn(&parent_document_index), kKw, "index_documents($self, docs)\n--\n\n"},
    {"retrieve", fn(&retrieve_k4_method<parent_document_retriever_spec>), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// -------------------------------------------------------------------------- MultiVectorRetriever

PyObject* multi_vector_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"vector_store", "embeddings", "parent_store", "child_k_factor", "embed_chunk_size", "embed_concurrency"},
               3, "MultiVectorRetriever");
        auto parent_store = parent_store_arg(a, 2);
        // The three optional counts fall back to a factor of 4, a chunk size of 1024 and a
        // concurrency of 4.
        const std::size_t factor = count_arg(a, 3, 4);
        const std::size_t chunk_size = count_arg(a, 4, 1024);
        const std::size_t concurrency = count_arg(a, 5, 4);
        auto store = vector_store_from_py(a[0], kVectorStoreText);
        auto embedder = extract_embeddings(a[1]);
        RetrieverPtr r = std::make_shared<MultiVectorRetriever>(std::move(store), std::move(embedder),
                                                                std::move(parent_store), factor, chunk_size, concurrency);
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

// One item of `index`: {"parent": str or document dict, "perspectives": list of str}.
MultiVectorItem item_from_py(PyObject* item) {
    if (!PyDict_Check(item)) value_error("each item must be a dict {parent, perspectives}");
    MultiVectorItem out;
    // dict_get returns null for a missing key. The Ref must outlive the raw pointer below, which
    // owns nothing, while the conversions run.
    Ref hold_parent = dict_get(item, "parent");
    PyObject* parent = hold_parent.get();
    if (!parent) value_error("missing 'parent' key");
    if (PyUnicode_Check(parent)) {
        out.parent.content = to_string(parent);
        // Set to an empty object because a default nlohmann::json is null. A parent "hello"
        // becomes content "hello" with metadata {}.
        out.parent.metadata = nlohmann::json::object();
    } else if (PyDict_Check(parent)) {
        // documents_from_py takes a list, so the dict is wrapped in a list of one and the single
        // result is moved out. Parents are thus converted just like the documents given to
        // index_documents.
        Ref one = Ref::check(PyList_New(1));
        // PyList_SetItem takes over a reference while hold_parent still owns its own, so a second
        // one is made and released into the list.
        PyList_SetItem(one.get(), 0, Ref::borrow(parent).release());
        out.parent = std::move(documents_from_py(one.get()).front());
    } else {
        type_error("parent must be a str or doc dict");
    }
    // A missing key and a value of the wrong type get different messages. An empty list passes
    // both checks.
    Ref perspectives = dict_get(item, "perspectives");
    if (!perspectives) value_error("missing 'perspectives' key");
    if (!PyList_Check(perspectives.get())) value_error("'perspectives' must be a list of str");
    out.perspectives = to_string_list(perspectives.get());
    return out;
}

PyObject* multi_vector_index(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"items"}, 1, "index");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        std::vector<MultiVectorItem> items;
        // The first callback reserves room for the given count and the second converts item by
        // item. A bad item raises before index is called, so nothing from the batch is indexed.
        for_each_item(a[0], [&](std::size_t n) { items.reserve(n); },
                      [&](PyObject* item) { items.push_back(item_from_py(item)); });
        // Fetched after the conversion, so no borrow of self is held while the items are read.
        auto r = retriever_of<MultiVectorRetriever, multi_vector_retriever_spec>(self);
        auto ids = allow_threads([&] { return r->index(std::move(items), {}); });
        if (!ids) runtime_error(ids.error().to_string());
        return id_list(*ids);
    });
}

PyObject* multi_vector_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        // The cast is needed because the factor is read from the concrete retriever.
        auto r = retriever_of<MultiVectorRetriever, multi_vector_retriever_spec>(self);
        return from_string(fmt::format("MultiVectorRetriever(child_k_factor={})", r->child_k_factor()));
    });
}

// The template takes this class's spec so that retrieve checks self against the right type; using
// the other spec would check for the wrong class.
PyMethodDef kMultiVectorMethods[] = {
    {"index", fn(&multi_vector_index), kKw, "index($self, items)\n--\n\n"},
    {"retrieve", fn(&retrieve_k4_method<multi_vector_retriever_spec>), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Both specs wrap the same RetrieverValue, so the spec is what tells the two classes apart. This
// one sets no repr slot and keeps the inherited one.
ClassSpec& parent_document_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("ParentDocumentRetriever", "corvane.retrieval",
                                                       kParentDocumentMethods, nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&parent_document_new)}});
    return spec;
}

ClassSpec& multi_vector_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("MultiVectorRetriever", "corvane.retrieval",
                                                       kMultiVectorMethods, nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&multi_vector_new)},
                                                        {Py_tp_repr, reinterpret_cast<void*>(&multi_vector_repr)}});
    return spec;
}

namespace {
// Each retriever class needs its own registration next to its spec.
CORVANE_REGISTER_CLASS(parent_document_retriever_spec());
CORVANE_REGISTER_CLASS(multi_vector_retriever_spec());
}  // namespace

}  // namespace corvane::py
