// corvane.retrieval: CohereReranker, JinaReranker, VoyageReranker and EnsembleReranker.
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "rerankers/cohere/cohere_reranker.hpp"
#include "rerankers/jina/jina_reranker.hpp"
#include "rerankers/voyage/voyage_reranker.hpp"
#include "retrieval/retrievers.hpp"

namespace corvane::py {

namespace {

// Exposes three hosted reranking services and an ensemble of them to Python, all stored as a
// RerankerValue. The service constructors read their common arguments through one helper, then
// build the core reranker inside allow_threads. A single rerank template serves all four classes:
// it converts the query and documents, copies the reranker pointer out of self and runs the call
// without holding the borrow. The ensemble takes the core rerankers out of a list of Python
// objects, with or without weights, and so shares them with those objects.
constexpr const char* kCohereDefaultUrl = "https://api.cohere.com";
// The Jina and Voyage defaults carry a version path and the Cohere one does not, so the three are
// not alike in form.
constexpr const char* kJinaDefaultUrl = "https://api.jina.ai/v1";
constexpr const char* kVoyageDefaultUrl = "https://api.voyageai.com/v1";

// Carries the arguments common to the services from service_args to the constructors, which move
// the strings out. timeout has no initial value, so whoever fills this struct must set it.
struct ServiceArgs {
    std::string api_key, model, base_url;
    std::chrono::seconds timeout;
};

// Relies on api_key, model, base_url and timeout_s being at positions 0 to 3 in each caller's name
// list. VoyageReranker can add truncation because it comes after them, at 4.
ServiceArgs service_args(const Args& a, const char* default_model, const char* default_url) {
    ServiceArgs s;
    s.api_key = convert_arg(a, 0, to_string);
    s.model = a[1] ? convert_arg(a, 1, to_string) : std::string(default_model);
    // opt treats None like an omitted argument, so base_url=None also selects the default.
    s.base_url = a.opt(2) ? convert_arg(a, 2, to_string) : std::string(default_url);
    const std::uint64_t secs = a[3] ? convert_arg(a, 3, to_u64) : 60;
    // The cap keeps a huge count from wrapping in the signed seconds type, where 2**64 - 1 would
    // turn into -1. The limit, 8589934592 seconds, also still fits a signed 64-bit count of
    // nanoseconds, about 8.59e18 against a maximum of 9.22e18.
    s.timeout = std::chrono::seconds(std::min<std::uint64_t>(secs, std::uint64_t(1) << 33));
    return s;
}

PyObject* cohere_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s"}, 1, "CohereReranker");
        ServiceArgs s = service_args(a, "rerank-english-v3.0", kCohereDefaultUrl);
        auto r = allow_threads([&] {
            // The braces follow the order key, URL, model, while ServiceArgs declares key, model,
            // URL. All three are strings, so a mix-up would compile. After this line the strings
            // in s are moved from.
            return rerankers::make_cohere_reranker({std::move(s.api_key), std::move(s.base_url), std::move(s.model), s.timeout});
        });
        // Checked outside allow_threads, because raising needs the interpreter lock, and before *r
        // is read.
        if (!r) runtime_error(r.error().to_string());
        return create_class_object(RerankerValue{std::move(*r)}, tp);
    });
}

PyObject* jina_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s"}, 1, "JinaReranker");
        ServiceArgs s = service_args(a, "jina-reranker-v2-base-multilingual", kJinaDefaultUrl);
        auto r = allow_threads([&] {
            return rerankers::make_jina_reranker({std::move(s.api_key), std::move(s.base_url), std::move(s.model), s.timeout});
        });
        if (!r) runtime_error(r.error().to_string());
        return create_class_object(RerankerValue{std::move(*r)}, tp);
    });
}

PyObject* voyage_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "truncation"}, 1, "VoyageReranker");
        ServiceArgs s = service_args(a, "rerank-2", kVoyageDefaultUrl);
        // Position 4 exists only in this class's list, so it is read here and not in service_args;
        // omitted means true.
        const bool truncation = a[4] ? convert_arg(a, 4, to_bool) : true;
        auto r = allow_threads([&] {
            return rerankers::make_voyage_reranker(
                {std::move(s.api_key), std::move(s.base_url), std::move(s.model), s.timeout, truncation});
        });
        if (!r) runtime_error(r.error().to_string());
        return create_class_object(RerankerValue{std::move(*r)}, tp);
    });
}

// S is a template parameter because a method table entry has no room for a spec argument; each
// class gets its own instantiation that borrows self against its own spec.
template <ClassSpec& (*S)()>
PyObject* rerank_method(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "docs", "top_k"}, 3, "rerank");
        std::string query = convert_arg(a, 0, to_string);
        // Used for the check alone: the lambda returns nothing, and a value that is not a list is
        // reported as a mismatch of this argument.
        convert_arg(a, 1, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        });
        const std::uint64_t top_k = convert_arg(a, 2, to_u64);
        // The documents are converted after top_k, so a bad top_k is reported before any work is
        // spent on the list.
        std::vector<core::Document> docs = documents_from_py(a[1]);
        rerankers::RerankerPtr r;
        {
            // The inner block ends the borrow before the slow call, and the copied pointer keeps
            // the reranker alive during it.
            Borrow<RerankerValue> me(self, S());
            r = me->reranker;
        }
        // docs is moved into the call and is not usable afterwards. The documents are plain C++
        // values by now, so the lambda needs no Python object.
        auto out = allow_threads([&] { return r->rerank(query, std::move(docs), std::size_t(top_k), {}); });
        if (!out) runtime_error(out.error().to_string());
        return documents_to_py(std::move(*out));
    });
}

template <ClassSpec& (*S)()>
PyMethodDef* rerank_methods() {
    // One static table exists per S, since each holds the address of a different rerank_method. It
    // must live as long as the type built from it.
    static PyMethodDef defs[] = {
        {"rerank", fn(&rerank_method<S>), kKw, "rerank($self, query, docs, top_k)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}


PyObject* ensemble_reranker_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"children", "weights", "rrf_k"}, 1, "EnsembleReranker");
        // Must come before PyList_Size and the item loop, which both expect a0 to be a list.
        convert_arg(a, 0, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        });
        // The optional keeps "no weights" apart from an empty list: weights=[] still goes through
        // with_weights.
        std::optional<std::vector<float>> weights;
        if (a.opt(1)) weights = convert_arg(a, 1, extract_f32_list);
        // Read as a double and narrowed to float, with 60 when omitted.
        const float rrf_k = a[2] ? float(convert_arg(a, 2, to_double)) : 60.0f;
        // The count is tested after the other arguments have been converted, so a wrong weights
        // type is reported before a list that is too short. A list of one child is refused, and
        // two are enough.
        if (PyList_Size(a[0]) < 2) value_error("EnsembleReranker needs at least 2 children");
        std::vector<rerankers::RerankerPtr> children;
        for_each_item(a[0], [&](PyObject* item) {
            children.push_back(
                reranker_from_py(item, false, "each child must be CohereReranker, VoyageReranker, or JinaReranker"));
        });
        // Kept under its concrete type until the end, because rrf_k is set through it.
        std::shared_ptr<retrieval::EnsembleReranker> e;
        if (weights) {
            auto built = retrieval::EnsembleReranker::with_weights(std::move(children), std::move(*weights));
            // A value error, unlike the runtime errors of the service constructors, because what
            // failed here is the combination of arguments the caller gave.
            if (!built) value_error(built.error().to_string());
            e = std::move(*built);
        } else {
            e = std::make_shared<retrieval::EnsembleReranker>(std::move(children));
        }
        // Set after the branches so both ways of building get it, and before the object is handed
        // to Python, so no caller sees the earlier value.
        e->rrf_k = rrf_k;
        return create_class_object(RerankerValue{std::move(e)}, tp);
    });
}

PyObject* ensemble_reranker_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<RerankerValue> me(self, ensemble_reranker_spec());
        // The unchecked cast holds because ensemble_reranker_new, the constructor in this spec,
        // stores only an EnsembleReranker. The raw pointer is valid while me is in scope.
        auto* e = static_cast<retrieval::EnsembleReranker*>(me->reranker.get());
        return from_string(fmt::format("EnsembleReranker(children={}, rrf_k={})", e->size(), float_text(e->rrf_k)));
    });
}

}  // namespace

// rerank_methods runs while this static is being built, but only takes the address of the method.
// It must not call the spec itself, as re-entering the initializer is undefined behaviour.
ClassSpec& cohere_reranker_spec() {
    static ClassSpec spec = make_class<RerankerValue>("CohereReranker", "corvane.retrieval",
                                                      rerank_methods<cohere_reranker_spec>(), nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&cohere_new)}});
    return spec;
}

ClassSpec& jina_reranker_spec() {
    static ClassSpec spec = make_class<RerankerValue>("JinaReranker", "corvane.retrieval",
                                                      rerank_methods<jina_reranker_spec>(), nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&jina_new)}});
    return spec;
}

ClassSpec& voyage_reranker_spec() {
    static ClassSpec spec = make_class<RerankerValue>("VoyageReranker", "corvane.retrieval",
                                                      rerank_methods<voyage_reranker_spec>(), nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&voyage_new)}});
    return spec;
}

// The one spec here with its own repr slot, which shows the number of children and rrf_k.
ClassSpec& ensemble_reranker_spec() {
    static ClassSpec spec = make_class<RerankerValue>("EnsembleReranker", "corvane.retrieval",
                                                      rerank_methods<ensemble_reranker_spec>(), nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&ensemble_reranker_new)},
                                                       {Py_tp_repr, reinterpret_cast<void*>(&ensemble_reranker_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(cohere_reranker_spec());
CORVANE_REGISTER_CLASS(voyage_reranker_spec());
CORVANE_REGISTER_CLASS(jina_reranker_spec());
CORVANE_REGISTER_CLASS(ensemble_reranker_spec());
}  // namespace

}  // namespace corvane::py
