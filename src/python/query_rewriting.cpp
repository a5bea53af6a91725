// corvane.retrieval: HydeRetriever and MultiQueryRetriever, the retrievers that let a chat model
// rewrite the query before their base retriever runs.
#include <algorithm>
#include <optional>

#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "retrieval/query_rewriting.hpp"

namespace corvane::py {

namespace {

using retrieval::RetrieverPtr;

// The object's core retriever, as the class's own type (the class only ever holds that type).
template <class R, ClassSpec& (*S)()>
std::shared_ptr<R> core_of(PyObject* self) {
    // The borrow ends on return, but the returned pointer shares ownership, so the caller can go
    // on using the retriever afterwards.
    Borrow<RetrieverValue> me(self, S());
    // The cast checks nothing at run time. R has to be the type that the constructor registered in
    // S stores; pairing HydeRetriever with multi_query_retriever_spec would compile and then be
    // undefined behaviour.
    return std::static_pointer_cast<R>(me->retriever);
}

// The index differs by class: 2 for HydeRetriever, 3 for MultiQueryRetriever, where num_variations
// comes in between.
bool include_original_arg(const Args& a, int i) { return a[i] ? convert_arg(a, i, to_bool) : true; }

// Omitted or None: the class's default prompt; any str (the empty one too) replaces it.
std::optional<std::string> system_prompt_arg(const Args& a, int i) {
    if (!a.opt(i)) return std::nullopt;
    return convert_arg(a, i, to_string);
}

// ---------------------------------------------------------------------------------- HydeRetriever

PyObject* hyde_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base", "llm", "include_original", "system_prompt"}, 2, "HydeRetriever");
        // The options are converted ahead of base and llm, so with both a bad include_original and
        // a bad base, the first is the one reported, although base comes earlier in the signature.
        const bool include_original = include_original_arg(a, 2);
        auto prompt = system_prompt_arg(a, 3);
        // The flag goes with the message: here it is true and the list ends with HydeRetriever,
        // while multi_query_new passes false and leaves HydeRetriever out. Change the two
        // together.
        RetrieverPtr base = base_retriever_from_py(
            a[0], true,
            "base must be a Corvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
            "ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever)");
        core::ChatModelPtr llm = extract_chat_model(a[1]);
        // Stored under the general retriever pointer because RetrieverValue is shared by both
        // classes; core_of casts it back. The prompt comes before include_original here, the
        // reverse of the MultiQueryRetriever call.
        RetrieverPtr r = std::make_shared<retrieval::HydeRetriever>(std::move(base), std::move(llm), std::move(prompt),
                                                                    include_original);
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

PyObject* hyde_generate(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query"}, 1, "generate_hypothetical");
        std::string query = convert_arg(a, 0, to_string);
        // Fetched before allow_threads because it works on self, a Python object. The lambda then
        // touches only the C++ retriever and the query string.
        auto r = core_of<retrieval::HydeRetriever, hyde_retriever_spec>(self);
        // r holds its own share of the retriever, so it stays alive through the model call even if
        // Python drops the object meanwhile.
        auto text = allow_threads([&] { return r->generate_hypothetical(query, {}); });
        // Python errors and strings are made only after allow_threads has returned, as both need
        // the interpreter lock.
        if (!text) runtime_error(text.error().to_string());
        return from_string(*text);
    });
}

// retrieve is instantiated with this class's spec, so the same template serves both retrievers.
// The default k in the text must agree with the one retrieve_k4_method applies.
PyMethodDef kHydeMethods[] = {
    {"retrieve", fn(&retrieve_k4_method<hyde_retriever_spec>), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {"generate_hypothetical", fn(&hyde_generate), kKw,
     "generate_hypothetical($self, query)\n--\n\n"
     "Generate the hypothetical answer without retrieving — useful for\n"
     "previewing / caching outside the retrieval path."},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------------------- MultiQueryRetriever

PyObject* multi_query_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base", "llm", "num_variations", "include_original", "system_prompt"}, 2,
               "MultiQueryRetriever");
        // An omitted count gives 4. A given 0 is raised to 1, and 3 stays 3, so the retriever is
        // not built with zero variations; there is no upper limit here.
        const std::uint64_t num_variations = a[2] ? std::max<std::uint64_t>(convert_arg(a, 2, to_u64), 1) : 4;
        const bool include_original = include_original_arg(a, 3);
        auto prompt = system_prompt_arg(a, 4);
        RetrieverPtr base = base_retriever_from_py(
            a[0], false,
            "base must be a Corvane Retriever (VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
            "ParentDocumentRetriever / MultiQueryRetriever)");
        core::ChatModelPtr llm = extract_chat_model(a[1]);
        // num_variations is already at least 1 at this point. base and llm are moved, so neither
        // local may be used after this call.
        RetrieverPtr r = std::make_shared<retrieval::MultiQueryRetriever>(
            std::move(base), std::move(llm), num_variations, include_original, std::move(prompt));
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

PyObject* multi_query_generate(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query"}, 1, "generate_queries");
        std::string query = convert_arg(a, 0, to_string);
        // The template pair must match the type made in multi_query_new, because core_of casts
        // without a check.
        auto r = core_of<retrieval::MultiQueryRetriever, multi_query_retriever_spec>(self);
        // The query is captured by reference, which holds because allow_threads gives back the
        // lambda's result before this function goes on.
        auto queries = allow_threads([&] { return r->generate_queries(query, {}); });
        if (!queries) runtime_error(queries.error().to_string());
        return strings_to_py(*queries);
    });
}

// generate_queries runs just the model step, so its result can be looked at without the base
// retriever being called.
PyMethodDef kMultiQueryMethods[] = {
    {"retrieve", fn(&retrieve_k4_method<multi_query_retriever_spec>), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {"generate_queries", fn(&multi_query_generate), kKw,
     "generate_queries($self, query)\n--\n\n"
     "Generate paraphrases without retrieving — useful for previewing /\n"
     "caching the LLM output outside the retrieval path."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Defined outside the unnamed namespace, unlike the constructors and tables, so that other source
// files can link to it. The static makes each call return the one spec, which Borrow and the
// registration below both rely on.
ClassSpec& hyde_retriever_spec() {
    static ClassSpec spec = make_class<RetrieverValue>("HydeRetriever", "corvane.retrieval", kHydeMethods, nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&hyde_new)}});
    return spec;
}

ClassSpec& multi_query_retriever_spec() {
    static ClassSpec spec =
        make_class<RetrieverValue>("MultiQueryRetriever", "corvane.retrieval", kMultiQueryMethods, nullptr,
                                   {{Py_tp_new, reinterpret_cast<void*>(&multi_query_new)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(multi_query_retriever_spec());
CORVANE_REGISTER_CLASS(hyde_retriever_spec());
}  // namespace

}  // namespace corvane::py
