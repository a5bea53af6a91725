// What the retrieval bindings share: the handles the retriever and reranker classes hold, the
// table-driven class check, the family extractors, and the plain float text of the reprs.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "core/interfaces.hpp"
#include "python/frame.hpp"
#include "rerankers/reranker.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::py {

// One row of a class check: the class, and how an object of it yields the handle.
template <class H>
struct ClassRow {
    ClassSpec& (*spec)();
    H (*take)(PyObject* o);
};

// The handle of the first row whose class `o` is an instance of (a subclass counts), taken under a
// shared borrow; TypeError with the check's fixed `text` when no row matches.
template <class H>
H check_classes(PyObject* o, std::initializer_list<ClassRow<H>> rows, const char* text) {
    for (const auto& row : rows)
        if (is_instance(o, row.spec())) return row.take(o);
    type_error(text);
}

// Reads the member `M` of the value `V` of an object of class `S`.
template <class V, class H, H V::*M, ClassSpec& (*S)()>
H take_member(PyObject* o) {
    Borrow<V> b(o, S());
    return (*b).*M;
}

// Every retriever and reranker class holds one shared handle.
struct RetrieverValue {
    static constexpr bool holds_python = true;  // embedders and models, maybe Python ones
    retrieval::RetrieverPtr retriever;
};
struct RerankerValue {
    rerankers::RerankerPtr reranker;
};

ClassSpec& vector_retriever_spec();
ClassSpec& bm25_index_spec();
ClassSpec& reranking_retriever_spec();
ClassSpec& hybrid_retriever_spec();
ClassSpec& ensemble_retriever_spec();
ClassSpec& race_retriever_spec();
// Their values are RetrieverValue too; the retriever is the concrete ParentDocumentRetriever or
// MultiVectorRetriever of retrieval/parent_document.hpp.
ClassSpec& parent_document_retriever_spec();
ClassSpec& multi_vector_retriever_spec();
ClassSpec& cohere_reranker_spec();
ClassSpec& voyage_reranker_spec();
ClassSpec& jina_reranker_spec();
ClassSpec& ensemble_reranker_spec();
ClassSpec& multi_query_retriever_spec();
ClassSpec& hyde_retriever_spec();

// Any of the main retriever classes; TypeError "retriever must be VectorRetriever, Bm25Index, ...".
retrieval::RetrieverPtr retriever_from_py(PyObject* o);
// The base of a retriever that wraps one: VectorRetriever, Bm25Index, RerankingRetriever,
// HybridRetriever, ParentDocumentRetriever, MultiQueryRetriever, then HydeRetriever when
// `accept_hyde`; TypeError with the caller's fixed text otherwise.
retrieval::RetrieverPtr base_retriever_from_py(PyObject* o, bool accept_hyde, const char* text);
// The embedder classes that retrievers accept, with the caller's fixed text.
core::EmbeddingsPtr retriever_embeddings_from_py(PyObject* o, const char* text);
// The vector-store classes, with the caller's fixed text.
retrieval::VectorStorePtr vector_store_from_py(PyObject* o, const char* text);
// CohereReranker, VoyageReranker, JinaReranker (and EnsembleReranker when `ensemble`).
rerankers::RerankerPtr reranker_from_py(PyObject* o, bool ensemble, const char* text);

// A `retrieve($self, query, k...)` body: (query, k) from `a` (k 4 when left out), the retrieval
// with the interpreter lock released, the documents as dicts; RuntimeError with the error's text.
PyObject* run_retrieve(const retrieval::RetrieverPtr& r, const Args& a);

// `retrieve($self, query, k)` of a class whose objects (of value type `V`) hold a `retriever`; `k` is
// required when `Required` is 2, and 4 when left out when it is 1.
template <class V, ClassSpec& (*S)(), int Required>
PyObject* retriever_method(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, Required, "retrieve");
        retrieval::RetrieverPtr r;
        {
            Borrow<V> me(self, S());
            r = me->retriever;
        }
        return run_retrieve(r, a);
    });
}

// `retrieve($self, query, k=4)` of a class whose objects hold a RetrieverValue.
template <ClassSpec& (*S)()>
PyObject* retrieve_k4_method(PyObject* self, PyObject* args, PyObject* kw) {
    return retriever_method<RetrieverValue, S, 1>(self, args, kw);
}
// The value under `key` of a dict given from Python (a case, an attribute), or ValueError
// `missing_text` when the key is absent.
Ref dict_item(PyObject* dict, const char* key, const char* missing_text);
// As dict_item, read as a str (the type-mismatch TypeError otherwise).
std::string dict_str_item(PyObject* dict, const char* key, const char* missing_text);

// The shortest plain decimal text that reads back as the same 32-bit float, without exponent and
// without a fractional part when whole: 60, 12.5, 0.5.
std::string float_text(float v);

}  // namespace corvane::py
