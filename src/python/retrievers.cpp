// corvane.retrieval: VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever,
// EnsembleRetriever, RaceRetriever, TimeWeightedRetriever and MaxMarginalRelevanceRetriever; the
// shared class checks.
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/cache.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/embeddings.hpp"
#include "python/retrieval.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/retrievers.hpp"
#include "retrieval/similarity.hpp"
#include "retrieval/time_weighted.hpp"

namespace corvane::py {

using retrieval::RetrieverPtr;

// Binds the C++ retrievers to Python classes and turns Python objects back into the shared handles
// those retrievers are built from. A constructor parses its arguments, passes each component
// through a table of accepted classes, builds the C++ retriever from the resulting handles and
// wraps it in a value struct inside a new Python object. Calls go the other way: the handle is
// copied out of the object, the work runs inside allow_threads on C++ values, and the result is
// converted to Python objects. Each class is identified by a ClassSpec function that serves
// construction, borrowing and type checks alike.
std::string float_text(float v) {
    char buf[128];
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // float, and the fixed format rules out exponents: 60.0f gives 60 and 0.01f gives 0.01. Even
    // the longest finite float fits in 128 characters.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec != std::errc()) return fmt::format("{}", v);
    // to_chars writes no terminating zero, so the string is bounded by res.ptr.
    return std::string(buf, res.ptr);
}

namespace {

// Binds take_member to one class at compile time. That gives a plain function taking only the
// object, which is the shape the tables passed to check_classes need for their second column.
template <ClassSpec& (*S)()>
RetrieverPtr take_retriever(PyObject* o) {
    return take_member<RetrieverValue, RetrieverPtr, &RetrieverValue::retriever, S>(o);
}

template <ClassSpec& (*S)()>
rerankers::RerankerPtr take_reranker(PyObject* o) {
    return take_member<RerankerValue, rerankers::RerankerPtr, &RerankerValue::reranker, S>(o);
}

// The value struct V varies here because the embeddings classes do not share one; the pair of V
// and S must name the struct that the class was really created with.
template <class V, ClassSpec& (*S)()>
core::EmbeddingsPtr take_embedder(PyObject* o) {
    return take_member<V, core::EmbeddingsPtr, &V::handle, S>(o);
}

template <ClassSpec& (*S)()>
retrieval::VectorStorePtr take_store(PyObject* o) {
    return take_member<VectorStoreValue, retrieval::VectorStorePtr, &VectorStoreValue::store, S>(o);
}

// Shared by HybridRetriever and EnsembleRetriever. The retriever is held through its base handle,
// which hides the concrete type, so the child count and rrf_k are kept beside it for the repr.
struct HybridValue {
    static constexpr bool holds_python = true;
    RetrieverPtr retriever;
    std::size_t children;
    float rrf_k;
};

// Fusion objects hold a HybridValue, not a RetrieverValue, so take_retriever would read them as
// the wrong struct. A table entry for a hybrid or ensemble class must use this function.
template <ClassSpec& (*S)()>
RetrieverPtr take_fusion(PyObject* o) {
    return take_member<HybridValue, RetrieverPtr, &HybridValue::retriever, S>(o);
}

// The Bm25Index object keeps its index under both faces: as itself and as a retriever.
struct Bm25Value {
    // One concrete pointer is stored, because add, search and len are called on the index itself;
    // the retriever handle is derived from it on demand in take_bm25.
    std::shared_ptr<retrieval::Bm25Index> index;
};

// The return converts the index pointer to a base handle that shares ownership. A retriever built
// from it therefore works on the same index, which outlives the Python object if need be, and
// documents added later through that object go into it.
RetrieverPtr take_bm25(PyObject* o) {
    Borrow<Bm25Value> b(o, bm25_index_spec());
    return b->index;
}

}  // namespace

// Used for the children of RaceRetriever. Each entry pairs a class with the function that knows
// its value struct, so a new class needs both halves to match, plus its name in the message.
// RaceRetriever is itself in the table, so races can nest.
RetrieverPtr retriever_from_py(PyObject* o) {
    return check_classes<RetrieverPtr>(
        o,
        {{&vector_retriever_spec, &take_retriever<vector_retriever_spec>},
         {&bm25_index_spec, &take_bm25},
         {&reranking_retriever_spec, &take_retriever<reranking_retriever_spec>},
         {&hybrid_retriever_spec, &take_fusion<hybrid_retriever_spec>},
         {&ensemble_retriever_spec, &take_fusion<ensemble_retriever_spec>},
         {&parent_document_retriever_spec, &take_retriever<parent_document_retriever_spec>},
         {&multi_vector_retriever_spec, &take_retriever<multi_vector_retriever_spec>},
         {&race_retriever_spec, &take_retriever<race_retriever_spec>}},
        "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, "
        "ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever");
}

// The two tables differ only in HydeRetriever, which the flag admits. Both take
// MultiQueryRetriever, unlike retriever_from_py, and both leave out the ensemble, multi-vector and
// race classes. The caller supplies the error text, so a change to a table may call for a change
// of wording there.
RetrieverPtr base_retriever_from_py(PyObject* o, bool accept_hyde, const char* text) {
    if (accept_hyde) {
        return check_classes<RetrieverPtr>(
            o,
            {{&vector_retriever_spec, &take_retriever<vector_retriever_spec>},
             {&bm25_index_spec, &take_bm25},
             {&reranking_retriever_spec, &take_retriever<reranking_retriever_spec>},
             {&hybrid_retriever_spec, &take_fusion<hybrid_retriever_spec>},
             {&parent_document_retriever_spec, &take_retriever<parent_document_retriever_spec>},
             {&multi_query_retriever_spec, &take_retriever<multi_query_retriever_spec>},
             {&hyde_retriever_spec, &take_retriever<hyde_retriever_spec>}},
            text);
    }
    return check_classes<RetrieverPtr>(
        o,
        {{&vector_retriever_spec, &take_retriever<vector_retriever_spec>},
         {&bm25_index_spec, &take_bm25},
         {&reranking_retriever_spec, &take_retriever<reranking_retriever_spec>},
         {&hybrid_retriever_spec, &take_fusion<hybrid_retriever_spec>},
         {&parent_document_retriever_spec, &take_retriever<parent_document_retriever_spec>},
         {&multi_query_retriever_spec, &take_retriever<multi_query_retriever_spec>}},
        text);
}

// Three value structs are in play: function and cached embeddings have their own, and the six
// provider classes share ProviderEmbeddingsValue. What tells those six apart is the spec, not the
// struct.
core::EmbeddingsPtr retriever_embeddings_from_py(PyObject* o, const char* text) {
    return check_classes<core::EmbeddingsPtr>(
        o,
        {{&function_embeddings_spec, &take_embedder<FunctionEmbeddingsValue, function_embeddings_spec>},
         {&openai_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, openai_embeddings_spec>},
         {&cohere_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, cohere_embeddings_spec>},
         {&voyage_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, voyage_embeddings_spec>},
         {&gemini_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, gemini_embeddings_spec>},
         {&bedrock_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, bedrock_embeddings_spec>},
         {&jina_embeddings_spec, &take_embedder<ProviderEmbeddingsValue, jina_embeddings_spec>},
         {&cached_embeddings_spec, &take_embedder<CachedEmbeddingsValue, cached_embeddings_spec>}},
        text);
}

// The memory, HNSW and Pg stores hold a VectorStoreValue and can use take_store. The Qdrant,
// Chroma and Weaviate classes bring their own handle functions instead, so they must not be
// switched to take_store on the strength of looking alike.
retrieval::VectorStorePtr vector_store_from_py(PyObject* o, const char* text) {
    return check_classes<retrieval::VectorStorePtr>(
        o,
        {{&memory_vector_store_spec, &take_store<memory_vector_store_spec>},
         {&hnsw_vector_store_spec, &take_store<hnsw_vector_store_spec>},
         {&qdrant_vector_store_spec, &qdrant_store_handle},
         {&pg_vector_store_spec, &take_store<pg_vector_store_spec>},
         {&chroma_vector_store_spec, &chroma_store_handle},
         {&weaviate_vector_store_spec, &weaviate_store_handle}},
        text);
}

// The flag only decides whether EnsembleReranker is accepted next to the three provider rerankers.
// RerankingRetriever passes true; passing false keeps an ensemble out of the caller's own
// composition.
rerankers::RerankerPtr reranker_from_py(PyObject* o, bool ensemble, const char* text) {
    if (ensemble) {
        return check_classes<rerankers::RerankerPtr>(
            o,
            {{&cohere_reranker_spec, &take_reranker<cohere_reranker_spec>},
             {&voyage_reranker_spec, &take_reranker<voyage_reranker_spec>},
             {&jina_reranker_spec, &take_reranker<jina_reranker_spec>},
             {&ensemble_reranker_spec, &take_reranker<ensemble_reranker_spec>}},
            text);
    }
    return check_classes<rerankers::RerankerPtr>(o,
                                                 {{&cohere_reranker_spec, &take_reranker<cohere_reranker_spec>},
                                                  {&voyage_reranker_spec, &take_reranker<voyage_reranker_spec>},
                                                  {&jina_reranker_spec, &take_reranker<jina_reranker_spec>}},
                                                 text);
}

namespace {

// PyList_Check admits list subclasses but not tuples or other iterables. The constructors call
// this before PyList_Size, which returns -1 with an error set for a non-list and would otherwise
// send them into the message about too few children.
void require_list(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
}

}  // namespace

// Shared body of a retrieve call whose handle has already been taken from its object. The query is
// copied to a std::string first, so the lambda run by allow_threads uses only C++ values.
PyObject* run_retrieve(const RetrieverPtr& r, const Args& a) {
    std::string query = convert_arg(a, 0, to_string);
    // A missing k means 4.
    const std::uint64_t k = a[1] ? convert_arg(a, 1, to_u64) : 4;
    auto docs = allow_threads([&] { return r->retrieve(query, std::size_t(k), {}); });
    // The next line unwraps the result, so this call has to leave by throwing.
    if (!docs) runtime_error(docs.error().to_string());
    return documents_to_py(std::move(*docs));
}

namespace {

template <ClassSpec& (*S)()>
PyObject* retrieve_method(PyObject* self, PyObject* args, PyObject* kw) {
    return retriever_method<RetrieverValue, S, 2>(self, args, kw);
}

// Being a template, it yields a separate table for each class, with the spec baked into the
// retrieve entry. The table is static because Python keeps pointers to method definitions for as
// long as the type exists.
template <ClassSpec& (*S)()>
PyMethodDef* retrieve_methods() {
    static PyMethodDef defs[] = {
        {"retrieve", fn(&retrieve_method<S>), kKw, "retrieve($self, query, k)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

// ----------------------------------------------------------------------------- VectorRetriever

PyObject* vector_retriever_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "store"}, 2, "VectorRetriever");
        auto embedder = retriever_embeddings_from_py(
            a[0],
            "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
            "GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, or CachedEmbeddings");
        auto store = vector_store_from_py(a[1],
                                          "store must be MemoryVectorStore, HnswVectorStore, QdrantVectorStore, "
                                          "PgVectorStore, ChromaVectorStore, or WeaviateVectorStore");
        // Held through the base handle because RetrieverValue serves several classes and retrieve
        // is all that is needed from it.
        RetrieverPtr r = std::make_shared<retrieval::VectorRetriever>(std::move(embedder), std::move(store));
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

// ------------------------------------------------------------------------------------ Bm25Index

PyObject* bm25_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "Bm25Index");
        return create_class_object(Bm25Value{std::make_shared<retrieval::Bm25Index>()}, tp);
    });
}

// Copies the shared pointer and ends the borrow on return. Callers can then run long work without
// keeping the Python object borrowed, and the index stays alive even if the object is released
// meanwhile.
std::shared_ptr<retrieval::Bm25Index> bm25_of(PyObject* self) {
    Borrow<Bm25Value> me(self, bm25_index_spec());
    return me->index;
}

PyObject* bm25_add(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "add");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // Documents are turned into C++ values here, ahead of allow_threads, and then moved into
        // the index, so the lambda reads no Python list.
        std::vector<core::Document> docs = documents_from_py(a[0]);
        auto index = bm25_of(self);
        auto done = allow_threads([&] { return index->add(std::move(docs)); });
        if (!done) runtime_error(done.error().to_string());
        Py_RETURN_NONE;
    });
}

// Unlike the retrieve methods of the time-weighted and marginal relevance classes, k has no
// default here; both arguments are required.
PyObject* bm25_search(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 2, "search");
        std::string query = convert_arg(a, 0, to_string);
        const std::uint64_t k = convert_arg(a, 1, to_u64);
        auto index = bm25_of(self);
        auto hits = allow_threads([&] { return index->search(query, std::size_t(k)); });
        if (!hits) runtime_error(hits.error().to_string());
        return documents_to_py(std::move(*hits));
    });
}

PyObject* bm25_retrieve(PyObject* self, PyObject* args, PyObject* kw) {
    return bm25_search(self, args, kw);
}

// The guard is instantiated for Py_ssize_t because a length slot returns a number rather than an
// object.
Py_ssize_t bm25_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t { return length_slot(bm25_of(self)->len()); });
}

PyObject* bm25_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return from_string(fmt::format("Bm25Index(docs={})", bm25_of(self)->len())); });
}

PyMethodDef kBm25Methods[] = {
    {"add", fn(&bm25_add), kKw, "add($self, docs)\n--\n\n"},
    {"search", fn(&bm25_search), kKw, "search($self, query, k)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------- fusion and race

// The children of a fusion retriever, checked against its own accepted classes.
std::vector<RetrieverPtr> fusion_children(PyObject* list, bool accept_hybrid) {
    // Children come out in list order, so position i in the Python list is position i in the
    // result.
    std::vector<RetrieverPtr> out;
    for_each_item(list, [&](PyObject* item) {
        // Only EnsembleRetriever passes true. Since neither table takes an ensemble and a hybrid
        // accepts no hybrid, fusion nests at most one level: an ensemble over hybrids over vector,
        // reranking or BM25 retrievers.
        if (accept_hybrid) {
            out.push_back(check_classes<RetrieverPtr>(
                item,
                {{&vector_retriever_spec, &take_retriever<vector_retriever_spec>},
                 {&reranking_retriever_spec, &take_retriever<reranking_retriever_spec>},
                 {&bm25_index_spec, &take_bm25},
                 {&hybrid_retriever_spec, &take_fusion<hybrid_retriever_spec>}},
                "each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever"));
        } else {
            out.push_back(check_classes<RetrieverPtr>(
                item,
                {{&vector_retriever_spec, &take_retriever<vector_retriever_spec>},
                 {&reranking_retriever_spec, &take_retriever<reranking_retriever_spec>},
                 {&bm25_index_spec, &take_bm25}},
                "each child must be VectorRetriever, RerankingRetriever, or Bm25Index"));
        }
    });
    return out;
}

PyObject* hybrid_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"children", "rrf_k", "per_child_k"}, 1, "HybridRetriever");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // Python floats are doubles and are narrowed to float here; the default is 60.
        const float rrf_k = a[1] ? float(convert_arg(a, 1, to_double)) : 60.0f;
        std::optional<std::size_t> per_child;
        if (a.opt(2)) per_child = std::size_t(convert_arg(a, 2, to_u64));
        // Checked on the Python list before the children are converted, so a list with one item of
        // the wrong class is reported as too short rather than as a type error.
        if (PyList_Size(a[0]) < 2) value_error("HybridRetriever needs at least 2 children");
        auto children = fusion_children(a[0], false);
        // The count must be read before the vector is moved into the retriever, as a moved-from
        // vector no longer tells how many children there were.
        const std::size_t n = children.size();
        RetrieverPtr r = std::make_shared<retrieval::HybridRetriever>(std::move(children), rrf_k, per_child);
        return create_class_object(HybridValue{std::move(r), n, rrf_k}, tp);
    });
}

// The two fusion classes share the value struct but not the Python type, so the spec to borrow
// with is passed in along with the name. Two children and the default constant give
// HybridRetriever(children=2, rrf_k=60).
PyObject* fusion_repr(PyObject* self, ClassSpec& spec, const char* name) {
    return guard([&]() -> PyObject* {
        Borrow<HybridValue> me(self, spec);
        return from_string(fmt::format("{}(children={}, rrf_k={})", name, me->children, float_text(me->rrf_k)));
    });
}

PyObject* hybrid_repr(PyObject* self) { return fusion_repr(self, hybrid_retriever_spec(), "HybridRetriever"); }
PyObject* ensemble_repr(PyObject* self) { return fusion_repr(self, ensemble_retriever_spec(), "EnsembleRetriever"); }

PyObject* ensemble_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"children", "weights", "rrf_k", "per_child_k"}, 1, "EnsembleRetriever");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // Stays empty when no weights are given, which selects the plain constructor below instead
        // of with_weights.
        std::optional<std::vector<float>> weights;
        if (a.opt(1)) weights = convert_arg(a, 1, extract_f32_list);
        const float rrf_k = a[2] ? float(convert_arg(a, 2, to_double)) : 60.0f;
        std::optional<std::size_t> per_child;
        if (a.opt(3)) per_child = std::size_t(convert_arg(a, 3, to_u64));
        if (PyList_Size(a[0]) < 2) value_error("EnsembleRetriever needs at least 2 children");
        // Passes true, so a HybridRetriever may be a child here although HybridRetriever itself
        // refuses one.
        auto children = fusion_children(a[0], true);
        const std::size_t n = children.size();
        // Kept as the concrete type until the end because rrf_k and per_child_k are set on it
        // after construction; HybridValue then takes it as a base handle.
        std::shared_ptr<retrieval::EnsembleRetriever> e;
        if (weights) {
            auto built = retrieval::EnsembleRetriever::with_weights(std::move(children), std::move(*weights));
            // Weights rejected by with_weights are the caller's bad input, hence ValueError, where
            // failures during a retrieval become RuntimeError.
            if (!built) value_error(built.error().to_string());
            e = std::move(*built);
        } else {
            e = std::make_shared<retrieval::EnsembleRetriever>(std::move(children));
        }
        // Neither way of building the ensemble receives these two settings, so they are assigned
        // here for both branches, before the object is handed to Python.
        e->rrf_k = rrf_k;
        e->per_child_k = per_child;
        return create_class_object(HybridValue{std::move(e), n, rrf_k}, tp);
    });
}

PyObject* race_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"children"}, 1, "RaceRetriever");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // One child is enough, whereas the fusion classes need two.
        if (PyList_Size(a[0]) < 1) value_error("RaceRetriever needs at least one child");
        std::vector<RetrieverPtr> children;
        for_each_item(a[0], [&](PyObject* item) { children.push_back(retriever_from_py(item)); });
        RetrieverPtr r = std::make_shared<retrieval::RaceRetriever>(std::move(children));
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

PyObject* race_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<RetrieverValue> me(self, race_retriever_spec());
        // The cast is unchecked. It holds because race_new puts a RaceRetriever into each object
        // of this class, while the borrow above rejects objects of the other classes that share
        // RetrieverValue.
        auto* race = static_cast<retrieval::RaceRetriever*>(me->retriever.get());
        return from_string(fmt::format("RaceRetriever(children={})", race->size()));
    });
}

// -------------------------------------------------------------------------- RerankingRetriever

PyObject* reranking_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base", "reranker", "over_fetch_k"}, 2, "RerankingRetriever");
        // No class table here: the base can only be a VectorRetriever, so BM25 and fusion
        // retrievers are not accepted.
        RetrieverPtr base = convert_arg(a, 0, [](PyObject* o) {
            return take_retriever<vector_retriever_spec>(o);  // Borrow raises the type mismatch
        });
        // Left empty when not given and passed on that way, so the choice of a default belongs to
        // RerankingRetriever.
        std::optional<std::size_t> over_fetch;
        if (a.opt(2)) over_fetch = std::size_t(convert_arg(a, 2, to_u64));
        auto reranker = reranker_from_py(
            a[1], true, "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker");
        RetrieverPtr r =
            std::make_shared<retrieval::RerankingRetriever>(std::move(base), std::move(reranker), over_fetch);
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

// ----------------------------------------------------------------------- TimeWeightedRetriever

struct TimeWeightedValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<retrieval::TimeWeightedRetriever> retriever;
};

PyObject* time_weighted_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "store", "decay_rate", "over_fetch_factor"}, 2, "TimeWeightedRetriever");
        const float decay = a[2] ? float(convert_arg(a, 2, to_double)) : 0.01f;
        const std::uint64_t factor = a[3] ? convert_arg(a, 3, to_u64) : 4;
        auto embedder = retriever_embeddings_from_py(a[0], "embeddings must be a Corvane Embeddings type");
        auto store = vector_store_from_py(a[1], "store must be a Corvane VectorStore type");
        auto r = std::make_shared<retrieval::TimeWeightedRetriever>(std::move(embedder), std::move(store));
        // Clamped to the range 0 to 1 without an error: 1.5 becomes 1 and -0.2 becomes 0.
        r->decay_rate = decay < 0.0f ? 0.0f : decay > 1.0f ? 1.0f : decay;
        // A factor of 0 is raised to 1.
        r->over_fetch_factor = std::max<std::size_t>(std::size_t(factor), 1);
        return create_class_object(TimeWeightedValue{std::move(r)}, tp);
    });
}

// Declared early to break a cycle: the methods below need this function, it needs the spec, the
// spec needs the method table, and the table needs the methods.
std::shared_ptr<retrieval::TimeWeightedRetriever> time_weighted_of(PyObject* self);

PyObject* time_weighted_add(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs", "embeddings"}, 2, "add_documents");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        convert_arg(a, 1, [](PyObject* o) { require_list(o); });
        std::vector<core::Document> docs = documents_from_py(a[0]);
        std::vector<core::Vector> embeddings;
        // The first callback receives the item count and reserves the space; the second converts
        // one embedding, itself a list of numbers, per item.
        for_each_item(a[1], [&](std::size_t n) { embeddings.reserve(n); },
                      [&](PyObject* item) { embeddings.push_back(extract_f32_list(item)); });
        auto r = time_weighted_of(self);
        auto ids = allow_threads([&] { return r->add_documents(std::move(docs), std::move(embeddings), {}); });
        if (!ids) runtime_error(ids.error().to_string());
        // A list made with a size starts with null slots, so each index has to be filled before
        // the list is released to Python. PyList_SetItem takes over the new string's reference,
        // which is why the string is not wrapped in a Ref.
        Ref out = Ref::check(PyList_New(Py_ssize_t(ids->size())));
        for (std::size_t i = 0; i < ids->size(); ++i) PyList_SetItem(out.get(), Py_ssize_t(i), from_string((*ids)[i]));
        return out.release();
    });
}

PyObject* time_weighted_retrieve(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 1, "retrieve");
        std::string query = convert_arg(a, 0, to_string);
        // Only the query is required; k falls back to 4.
        const std::uint64_t k = a[1] ? convert_arg(a, 1, to_u64) : 4;
        auto r = time_weighted_of(self);
        auto docs = allow_threads([&] { return r->retrieve(query, std::size_t(k), {}); });
        if (!docs) runtime_error(docs.error().to_string());
        return documents_to_py(std::move(*docs));
    });
}

PyObject* time_weighted_log(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // The entries are held by value, so the loop walks a copy and not the retriever's own
        // state.
        auto entries = time_weighted_of(self)->access_log();
        Ref out = Ref::check(PyList_New(0));
        for (const auto& [id, ms] : entries) {
            // Unlike PyList_SetItem, the dict setters and PyList_Append take their own references.
            // Each object made here is therefore held in a Ref, which drops the local one at the
            // end of the iteration or on a throw.
            Ref d = Ref::check(PyDict_New());
            Ref key = Ref::check(from_string(id));
            Ref when = Ref::check(PyLong_FromLongLong(ms));
            if (PyDict_SetItemString(d.get(), "id", key.get()) < 0 ||
                PyDict_SetItemString(d.get(), "last_accessed_ms", when.get()) < 0 || PyList_Append(out.get(), d.get()) < 0)
                throw PyErrSet{};
        }
        return out.release();
    });
}

PyMethodDef kTimeWeightedMethods[] = {
    {"add_documents", fn(&time_weighted_add), kKw,
     "add_documents($self, docs, embeddings)\n--\n\n"
     "Add documents with their embeddings to the store, set their last access to now, and\n"
     "return the ids the store assigned."},
    {"retrieve", fn(&time_weighted_retrieve), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {"access_log", fn(&time_weighted_log), METH_NOARGS,
     "access_log($self)\n--\n\nSnapshot of (id, last_accessed_ms) — useful for observability\n"
     "dashboards showing which docs the system is actually using."},
    {nullptr, nullptr, 0, nullptr},
};

// Stays in the unnamed namespace, as does mmr_spec. Neither class appears in the class tables
// above, so these retrievers cannot serve as a base or child of the others. The static is built
// once, on the first call.
ClassSpec& time_weighted_spec() {
    static ClassSpec spec = make_class<TimeWeightedValue>("TimeWeightedRetriever", "corvane.retrieval",
                                                          kTimeWeightedMethods, nullptr,
                                                          {{Py_tp_new, reinterpret_cast<void*>(&time_weighted_new)}});
    return spec;
}

std::shared_ptr<retrieval::TimeWeightedRetriever> time_weighted_of(PyObject* self) {
    Borrow<TimeWeightedValue> me(self, time_weighted_spec());
    return me->retriever;
}

// ------------------------------------------------------------- MaxMarginalRelevanceRetriever

struct MmrValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<retrieval::MmrRetriever> retriever;
};

PyObject* mmr_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base", "embeddings", "fetch_k", "lambda_mult"}, 2, "MaxMarginalRelevanceRetriever");
        const std::uint64_t fetch_k = a[2] ? convert_arg(a, 2, to_u64) : 20;
        // Clamped to the range 0 to 1 by the two lines that follow, so 3.0 is used as 1 and -1.0
        // as 0, with no error raised.
        float lambda = a[3] ? float(convert_arg(a, 3, to_double)) : 0.5f;
        if (lambda < 0.0f) lambda = 0.0f;
        if (lambda > 1.0f) lambda = 1.0f;
        // Passing true admits HydeRetriever as a base as well.
        RetrieverPtr base = base_retriever_from_py(a[0], true, "base must be a Corvane Retriever");
        core::EmbeddingsPtr embedder = extract_embeddings(a[1]);
        auto r = std::make_shared<retrieval::MmrRetriever>(std::move(base), std::move(embedder),
                                                           std::max<std::size_t>(std::size_t(fetch_k), 1), lambda);
        return create_class_object(MmrValue{std::move(r)}, tp);
    });
}

// Needed ahead of its definition because the methods borrow through it, while the definition
// refers to the method table that lists them.
ClassSpec& mmr_spec();

PyObject* mmr_retrieve(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 1, "retrieve");
        std::string query = convert_arg(a, 0, to_string);
        const std::uint64_t k = a[1] ? convert_arg(a, 1, to_u64) : 4;
        // The inner scope ends the borrow before allow_threads starts. The copied pointer alone
        // keeps the retriever alive during the call.
        std::shared_ptr<retrieval::MmrRetriever> r;
        {
            Borrow<MmrValue> me(self, mmr_spec());
            r = me->retriever;
        }
        auto docs = allow_threads([&] { return r->retrieve(query, std::size_t(k), {}); });
        if (!docs) runtime_error(docs.error().to_string());
        return documents_to_py(std::move(*docs));
    });
}

PyObject* mmr_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<MmrValue> me(self, mmr_spec());
        // Reads the settings from the retriever rather than from the constructor's arguments, so
        // they come from after the clamping in mmr_new.
        return from_string(fmt::format("MaxMarginalRelevanceRetriever(fetch_k={}, lambda_mult={})",
                                       me->retriever->fetch_k(), float_text(me->retriever->lambda_mult())));
    });
}

PyMethodDef kMmrMethods[] = {
    {"retrieve", fn(&mmr_retrieve), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& mmr_spec() {
    static ClassSpec spec = make_class<MmrValue>("MaxMarginalRelevanceRetriever", "corvane.retrieval", kMmrMethods,
                                                 nullptr,
                                                 {{Py_tp_new, reinterpret_cast<void*>(&mmr_new)},
                                                  {Py_tp_repr, reinterpret_cast<void*>(&mmr_repr)}});
    return spec;
}

}  // namespace

// Naming itself as a template argument only takes the function's address; it is not called again
// while the static is being initialised, which would be undefined behaviour. The reranking and
// race specs rely on the same thing.
ClassSpec& vector_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("VectorRetriever", "corvane.retrieval",
                                                       retrieve_methods<vector_retriever_spec>(), nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&vector_retriever_new)}});
    return spec;
}

ClassSpec& bm25_index_spec() {
    static ClassSpec spec = make_class<Bm25Value>("Bm25Index", "corvane.retrieval", kBm25Methods, nullptr,
                                                  {{Py_tp_new, reinterpret_cast<void*>(&bm25_new)},
                                                   {Py_tp_repr, reinterpret_cast<void*>(&bm25_repr)},
                                                   {Py_sq_length, reinterpret_cast<void*>(&bm25_len)},
                                                   {Py_mp_length, reinterpret_cast<void*>(&bm25_len)}});
    return spec;
}

ClassSpec& reranking_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("RerankingRetriever", "corvane.retrieval",
                                                       retrieve_methods<reranking_retriever_spec>(), nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&reranking_new)}});
    return spec;
}

namespace {
// Counterpart of retrieve_method for the fusion classes, whose objects hold a HybridValue. The
// spec is fixed at compile time, which is why the hybrid and ensemble classes each need a method
// table of their own.
template <ClassSpec& (*S)()>
PyObject* hybrid_retrieve(PyObject* self, PyObject* args, PyObject* kw) {
    return retriever_method<HybridValue, S, 2>(self, args, kw);
}
PyMethodDef kHybridMethods[] = {
    {"retrieve", fn(&hybrid_retrieve<hybrid_retriever_spec>), kKw, "retrieve($self, query, k)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kEnsembleMethods[] = {
    {"retrieve", fn(&hybrid_retrieve<ensemble_retriever_spec>), kKw, "retrieve($self, query, k)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
}  // namespace

ClassSpec& hybrid_retriever_spec() {
    static ClassSpec spec = make_class<HybridValue>("HybridRetriever", "corvane.retrieval", kHybridMethods, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&hybrid_new)},
                                                     {Py_tp_repr, reinterpret_cast<void*>(&hybrid_repr)}});
    return spec;
}

// Built on the same value struct as HybridRetriever, yet a distinct Python type: borrowing and
// class checks go by the spec, so the constructor, repr and method table must all refer to this
// one.
ClassSpec& ensemble_retriever_spec() {
    static ClassSpec spec = make_class<HybridValue>("EnsembleRetriever", "corvane.retrieval", kEnsembleMethods,
                                                    nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&ensemble_new)},
                                                     {Py_tp_repr, reinterpret_cast<void*>(&ensemble_repr)}});
    return spec;
}

ClassSpec& race_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("RaceRetriever", "corvane.retrieval",
                                                       retrieve_methods<race_retriever_spec>(), nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&race_new)},
                                                        {Py_tp_repr, reinterpret_cast<void*>(&race_repr)}});
    return spec;
}

namespace {
// Covers the eight classes whose specs are defined above. Specs that are only looked up in the
// class tables, such as parent_document_retriever_spec, have no entry here.
CORVANE_REGISTER_CLASS(vector_retriever_spec());
CORVANE_REGISTER_CLASS(bm25_index_spec());
CORVANE_REGISTER_CLASS(reranking_retriever_spec());
CORVANE_REGISTER_CLASS(hybrid_retriever_spec());
CORVANE_REGISTER_CLASS(ensemble_retriever_spec());
CORVANE_REGISTER_CLASS(race_retriever_spec());
CORVANE_REGISTER_CLASS(time_weighted_spec());
CORVANE_REGISTER_CLASS(mmr_spec());
}  // namespace

}  // namespace corvane::py
