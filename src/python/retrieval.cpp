// corvane.retrieval: MemoryVectorStore, HnswVectorStore and MemoryDocStore, and the shared
// methods of every vector-store class.
#include "python/retrieval.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/runtime.hpp"
#include "vectorstores/hnsw/hnsw_store.hpp"
#include "vectorstores/memory/memory_store.hpp"

namespace corvane::py {

using json = nlohmann::json;

// Binds two vector stores and a document store to Python classes. A vector-store method enters
// through a small function that names its class spec, passes through the shared template, which
// binds the arguments and borrows the receiver, and ends in a store_ body here. That body turns
// every Python argument into C++ values first, runs the store inside allow_threads, and only then
// builds Python results or raises. Both vector-store classes hold the same value type, so their
// specs, constructors and method tables are what tell them apart.
json filter_value_as_text(PyObject* value) {
    Ref text = Ref::check(PyObject_Str(value));
    // The integer 3 becomes the JSON string "3" and True becomes "True", so a filter built this
    // way carries text and never a JSON number or boolean.
    return json(to_string(text.get()));
}

// Without the range test the cast could turn a huge count into a negative number, which CPython
// reads from a length slot as a raised exception.
Py_ssize_t length_slot(std::size_t count) {
    if (count > std::size_t(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        throw PyErrSet{};
    }
    return Py_ssize_t(count);
}

namespace {

// Subclasses of list pass; tuples and other sequences do not.
void require_list(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
}

[[noreturn]] void raise_store_error(const core::Error& e) { runtime_error(e.to_string()); }

}  // namespace

// The handle is taken by value, so this call keeps the store alive by itself while other Python
// threads run.
PyObject* store_add(const Args& a, retrieval::VectorStorePtr store) {
    // Both arguments are checked as lists before either is read, so a wrong second argument is
    // reported before any document is converted.
    convert_arg(a, 0, [](PyObject* o) { require_list(o); });
    convert_arg(a, 1, [](PyObject* o) { require_list(o); });
    std::vector<core::Document> docs = documents_from_py(a[0]);
    std::vector<core::Vector> embeddings;
    for_each_item(a[1], [&](std::size_t n) { embeddings.reserve(n); },
                  [&](PyObject* item) { embeddings.push_back(extract_f32_list(item)); });
    // The lambda touches no Python object: documents and embeddings are already C++ values and are
    // moved into the store. Keep it so, since Python objects must not be used without the
    // interpreter lock.
    auto ids = allow_threads([&] { return store->add(std::move(docs), std::move(embeddings), {}); });
    if (!ids) raise_store_error(ids.error());
    Ref out = Ref::check(PyList_New(Py_ssize_t(ids->size())));
    // PyList_SetItem takes over the new string's reference, so nothing is released here. Each slot
    // of a list made with a size starts as null and has to be filled before the list reaches
    // Python.
    for (std::size_t i = 0; i < ids->size(); ++i) PyList_SetItem(out.get(), Py_ssize_t(i), from_string((*ids)[i]));
    return out.release();
}

// Distinguishes no filter from an empty one: without a filter the store gets a null pointer, while
// an empty dict gives a pointer to an empty JSON object.
PyObject* store_similarity_search(const Args& a, retrieval::VectorStorePtr store, FilterValueFn value_fn) {
    std::vector<float> query = convert_arg(a, 0, extract_f32_list);
    const std::uint64_t k = a[1] ? convert_arg(a, 1, to_u64) : 4;
    std::optional<json> filter;
    if (PyObject* f = a.opt(2)) {
        convert_arg(a, 2, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
        });
        // Starts as an object because a default json value is null, and an empty dict would then
        // reach the store as null instead of {}.
        filter = json::object();
        for_each_entry(f, [&](PyObject* key, PyObject* value) {
            std::string name = to_string(key);
            (*filter)[std::move(name)] = value_fn(value);
        });
    }
    auto hits = allow_threads([&] {
        // The pointer refers to this frame's filter, which stays in place until the search has
        // returned.
        return store->similarity_search(query, std::size_t(k), filter ? &*filter : nullptr, {});
    });
    if (!hits) raise_store_error(hits.error());
    return documents_to_py(std::move(*hits));
}

// Gives None on success; a store error becomes a RuntimeError carrying its text.
PyObject* store_delete(const Args& a, retrieval::VectorStorePtr store) {
    std::vector<std::string> ids = convert_arg(a, 0, extract_str_list);
    auto done = allow_threads([&] { return store->delete_ids(ids, {}); });
    if (!done) raise_store_error(done.error());
    Py_RETURN_NONE;
}

Py_ssize_t store_len(retrieval::VectorStorePtr store) {
    const std::size_t n = allow_threads([&] { return store->len({}); });
    // Runs after allow_threads has returned because length_slot may set a Python exception, which
    // needs the interpreter lock.
    return length_slot(n);
}

namespace {

// ------------------------------------------------------------------------- MemoryVectorStore

PyObject* memory_store_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The empty name list means the constructor takes no arguments.
        Args a(args, kw, {}, 0, "MemoryVectorStore");
        // Passing tp on, not a fixed class, lets a Python subclass get instances of its own type.
        return create_class_object(VectorStoreValue{std::make_shared<vectorstores::MemoryVectorStore>()}, tp);
    });
}

PyObject* memory_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<VectorStoreValue>(self, args, kw, memory_vector_store_spec());
}
PyObject* memory_search(PyObject* self, PyObject* args, PyObject* kw) {
    // Leaves the value function at its default, so filter values are sent as text.
    return vector_store_similarity_search<VectorStoreValue>(self, args, kw, memory_vector_store_spec());
}
PyObject* memory_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<VectorStoreValue>(self, args, kw, memory_vector_store_spec());
}
Py_ssize_t memory_len(PyObject* self) { return vector_store_len<VectorStoreValue>(self, memory_vector_store_spec()); }

// The first line of each text, up to the "--" mark, is what CPython shows as the signature. The
// k=4 there repeats the default in store_similarity_search, so change both together. The null row
// ends the table.
PyMethodDef kMemoryStoreMethods[] = {
    {"add", fn(&memory_add), kKw,
     "add($self, docs, embeddings)\n--\n\n"
     "Add documents with pre-computed embeddings.\n"
     "`docs` is a list of dicts `{content, id?, metadata?}`;\n"
     "`embeddings` is a list of list[float] with matching length."},
    {"similarity_search", fn(&memory_search), kKw, "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&memory_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------------------- HnswVectorStore

PyObject* hnsw_store_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"ef_search", "ef_construction"}, 0, "HnswVectorStore");
        const std::uint64_t ef_search = a[0] ? convert_arg(a, 0, to_u64) : 64;
        const std::uint64_t ef_construction = a[1] ? convert_arg(a, 1, to_u64) : 200;
        // Kept as the concrete type until both settings are applied, since the object then holds
        // it only as a general vector-store handle.
        auto store = std::make_shared<vectorstores::HnswVectorStore>();
        store->set_ef_search(std::size_t(ef_search));
        store->set_ef_construction(std::size_t(ef_construction));
        return create_class_object(VectorStoreValue{std::move(store)}, tp);
    });
}

PyObject* hnsw_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<VectorStoreValue>(self, args, kw, hnsw_vector_store_spec());
}
PyObject* hnsw_search(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_similarity_search<VectorStoreValue>(self, args, kw, hnsw_vector_store_spec());
}
PyObject* hnsw_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<VectorStoreValue>(self, args, kw, hnsw_vector_store_spec());
}
Py_ssize_t hnsw_len(PyObject* self) { return vector_store_len<VectorStoreValue>(self, hnsw_vector_store_spec()); }

PyMethodDef kHnswStoreMethods[] = {
    {"add", fn(&hnsw_add), kKw, "add($self, docs, embeddings)\n--\n\n"},
    {"similarity_search", fn(&hnsw_search), kKw, "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&hnsw_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------- MemoryDocStore

PyObject* doc_store_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "MemoryDocStore");
        return create_class_object(MemoryDocStoreValue{std::make_shared<retrieval::MemoryDocStore>()}, tp);
    });
}

// Reads the size with the interpreter lock held, unlike store_len, which releases it around the
// store call.
Py_ssize_t doc_store_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        Borrow<MemoryDocStoreValue> me(self, memory_doc_store_spec());
        return length_slot(me->store->size());
    });
}

PyObject* doc_store_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<MemoryDocStoreValue> me(self, memory_doc_store_spec());
        // A store with three entries prints as MemoryDocStore(len=3); a subclass prints the same
        // name, because it is fixed in the text.
        return from_string(fmt::format("MemoryDocStore(len={})", me->store->size()));
    });
}

}  // namespace

ClassSpec& memory_vector_store_spec() {
    // Built on the first call and shared by every later one, so borrows and registration refer to
    // the same spec. The length function fills both the sequence and the mapping slot, which
    // serves callers of either protocol.
    static ClassSpec spec = make_class<VectorStoreValue>(
        "MemoryVectorStore", "corvane.retrieval", kMemoryStoreMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&memory_store_new)},
         {Py_sq_length, reinterpret_cast<void*>(&memory_len)},
         {Py_mp_length, reinterpret_cast<void*>(&memory_len)}});
    return spec;
}

ClassSpec& hnsw_vector_store_spec() {
    // Uses the same value type as the memory class, so a method wired to the wrong spec would
    // still compile.
    static ClassSpec spec = make_class<VectorStoreValue>(
        "HnswVectorStore", "corvane.retrieval", kHnswStoreMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&hnsw_store_new)},
         {Py_sq_length, reinterpret_cast<void*>(&hnsw_len)},
         {Py_mp_length, reinterpret_cast<void*>(&hnsw_len)}});
    return spec;
}

ClassSpec& memory_doc_store_spec() {
    // There is no method table: Python code can construct the object, take its length and print
    // it.
    static ClassSpec spec = make_class<MemoryDocStoreValue>(
        "MemoryDocStore", "corvane.retrieval", nullptr, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&doc_store_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&doc_store_repr)},
         {Py_sq_length, reinterpret_cast<void*>(&doc_store_len)},
         {Py_mp_length, reinterpret_cast<void*>(&doc_store_len)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(memory_vector_store_spec());
CORVANE_REGISTER_CLASS(hnsw_vector_store_spec());
CORVANE_REGISTER_CLASS(memory_doc_store_spec());
}  // namespace

}  // namespace corvane::py
