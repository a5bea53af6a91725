// corvane.retrieval: SelfQueryRetriever, a model-extracted metadata filter before the vector search.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "retrieval/self_query.hpp"

namespace corvane::py {
namespace {

using retrieval::SelfQueryAttribute;
using retrieval::SelfQueryRetriever;

// Exposes a retriever that derives its own metadata filter to Python, with one method for the full
// retrieval and one that stops after the model's extraction step. The constructor converts its
// Python arguments and stores one shared native retriever in this struct. Both methods run inside
// guard and fetch that retriever through self_query_of. The extraction call releases the
// interpreter lock through allow_threads, so its arguments are converted before the call and its
// result is turned into Python objects after it.
struct SelfQueryValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<SelfQueryRetriever> retriever;
};

// Declared ahead because self_query_of needs the spec, while building the spec needs the method
// table that names its callers.
ClassSpec& self_query_spec();

std::vector<SelfQueryAttribute> attributes_from_py(PyObject* list) {
    std::vector<SelfQueryAttribute> out;
    for_each_item(list, [&](PyObject* d) {
        if (!PyDict_Check(d)) type_error("each attribute must be a dict");
        SelfQueryAttribute a;
        a.name = dict_str_item(d, "name", "attribute missing 'name'");
        a.description = dict_str_item(d, "description", "attribute missing 'description'");
        a.type = dict_str_item(d, "type", "attribute missing 'type'");
        out.push_back(std::move(a));
    });
    return out;
}

PyObject* self_query_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "store", "llm", "document_contents", "attributes", "system_prompt"}, 5,
               "SelfQueryRetriever");
        std::string contents = convert_arg(a, 3, to_string);
        // Only the list type is checked here. The entries are read after the embedder, store and
        // model have been accepted, so a bad entry is reported last.
        convert_arg(a, 4, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        });
        std::string system_prompt = a.opt(5) ? convert_arg(a, 5, to_string)
                                             : std::string(retrieval::kSelfQuerySystemPrompt);
        auto embedder = retriever_embeddings_from_py(a[0], "embeddings must be a Corvane Embeddings type");
        auto store = vector_store_from_py(a[1], "store must be a Corvane VectorStore type");
        core::ChatModelPtr llm = extract_chat_model(a[2]);
        std::vector<SelfQueryAttribute> attributes = attributes_from_py(a[4]);
        auto r = std::make_shared<SelfQueryRetriever>(std::move(contents), std::move(attributes),
                                                      std::move(system_prompt), std::move(embedder),
                                                      std::move(store), std::move(llm));
        return create_class_object(SelfQueryValue{std::move(r)}, tp);
    });
}

// Returns a second owner of the retriever and ends the borrow on return, so the retriever stays
// alive through a long call without the Python object being borrowed meanwhile.
std::shared_ptr<SelfQueryRetriever> self_query_of(PyObject* self) {
    Borrow<SelfQueryValue> me(self, self_query_spec());
    return me->retriever;
}

PyObject* self_query_retrieve(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 1, "retrieve");
        return run_retrieve(self_query_of(self), a);
    });
}

PyObject* self_query_extract(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query"}, 1, "extract_query_and_filter");
        std::string query = convert_arg(a, 0, to_string);
        auto r = self_query_of(self);
        // Capturing r and query by reference works because allow_threads blocks until the lambda
        // has finished. A failed extraction comes back as a value and is raised only once the lock
        // is held again.
        auto extraction = allow_threads([&] { return r->extract_query_and_filter(query, {}); });
        if (!extraction) runtime_error(extraction.error().to_string());
        Ref out = Ref::check(PyDict_New());
        Ref text = Ref::check(from_string(extraction->query));
        if (PyDict_SetItemString(out.get(), "query", text.get()) < 0) throw PyErrSet{};
        // An extraction without conditions gives an empty dict here, not None.
        Ref filter = Ref::check(PyDict_New());
        for (const auto& [key, value] : extraction->filter.items()) {
            Ref k = Ref::check(from_string(key));
            Ref v = Ref::check(json_to_py(value));
            if (PyDict_SetItem(filter.get(), k.get(), v.get()) < 0) throw PyErrSet{};
        }
        if (PyDict_SetItemString(out.get(), "filter", filter.get()) < 0) throw PyErrSet{};
        return out.release();
    });
}

// The k=4 in the retrieve signature is only help text; k is read in run_retrieve, so the two have
// to be kept in step.
PyMethodDef kSelfQueryMethods[] = {
    {"retrieve", fn(&self_query_retrieve), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {"extract_query_and_filter", fn(&self_query_extract), kKw,
     "extract_query_and_filter($self, query)\n--\n\n"
     "Run only the model's extraction step, to preview what the retriever would search for.\n"
     "Returns {\"query\": str, \"filter\": dict}."},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& self_query_spec() {
    static ClassSpec spec = make_class<SelfQueryValue>("SelfQueryRetriever", "corvane.retrieval", kSelfQueryMethods,
                                                       nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&self_query_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(self_query_spec());

}  // namespace
}  // namespace corvane::py
