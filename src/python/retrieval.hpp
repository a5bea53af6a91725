// corvane.retrieval, the store classes: the Python surface that every vector-store class shares
// (add, similarity_search, delete, __len__), the in-process vector stores and MemoryDocStore.
//
// A vector-store class holds one shared handle to its store and writes each shared method as
//     PyObject* add(PyObject* self, PyObject* args, PyObject* kw) {
//       return vector_store_add<MyValue>(self, args, kw, my_spec());
//     }
// where MyValue has a member `store` convertible to retrieval::VectorStorePtr.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "python/frame.hpp"
#include "retrieval/memory_doc_store.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::py {

// The value of MemoryVectorStore and HnswVectorStore objects.
struct VectorStoreValue {
    retrieval::VectorStorePtr store;
};

struct MemoryDocStoreValue {
    std::shared_ptr<retrieval::MemoryDocStore> store;
};

ClassSpec& memory_vector_store_spec();
ClassSpec& hnsw_vector_store_spec();
ClassSpec& memory_doc_store_spec();
ClassSpec& pg_vector_store_spec();  // its value is a VectorStoreValue
// The remote stores whose values hold the concrete store, for the retrievers' class checks.
ClassSpec& qdrant_vector_store_spec();
ClassSpec& weaviate_vector_store_spec();
ClassSpec& chroma_vector_store_spec();
retrieval::VectorStorePtr qdrant_store_handle(PyObject* o);
retrieval::VectorStorePtr weaviate_store_handle(PyObject* o);
retrieval::VectorStorePtr chroma_store_handle(PyObject* o);

// How one filter value becomes JSON: by default the JSON string of its str() text (an exception
// raised by str() passes unchanged). A store that compares typed values supplies its own.
using FilterValueFn = nlohmann::json (*)(PyObject* value);
nlohmann::json filter_value_as_text(PyObject* value);

// The bodies of the shared methods, once the arguments are bound and the receiver borrowed.
PyObject* store_add(const Args& a, retrieval::VectorStorePtr store);
PyObject* store_similarity_search(const Args& a, retrieval::VectorStorePtr store, FilterValueFn value_fn);
PyObject* store_delete(const Args& a, retrieval::VectorStorePtr store);
Py_ssize_t store_len(retrieval::VectorStorePtr store);
// A count as a Python length: OverflowError with no message past 2^63 - 1.
Py_ssize_t length_slot(std::size_t count);

template <class Value>
PyObject* vector_store_add(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs", "embeddings"}, 2, "add");
        Borrow<Value> me(self, spec);
        return store_add(a, me->store);
    });
}

template <class Value>
PyObject* vector_store_similarity_search(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec,
                                         FilterValueFn value_fn = &filter_value_as_text) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query_embedding", "k", "filter"}, 1, "similarity_search");
        Borrow<Value> me(self, spec);
        return store_similarity_search(a, me->store, value_fn);
    });
}

template <class Value>
PyObject* vector_store_delete(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"ids"}, 1, "delete");
        Borrow<Value> me(self, spec);
        return store_delete(a, me->store);
    });
}

template <class Value>
Py_ssize_t vector_store_len(PyObject* self, ClassSpec& spec) {
    return guard([&]() -> Py_ssize_t {
        Borrow<Value> me(self, spec);
        return store_len(me->store);
    });
}

}  // namespace corvane::py
