// corvane.retrieval: LlmExtractCompressor, EmbeddingsFilterCompressor, PipelineCompressor and
// ContextualCompressionRetriever. The compressor classes only hold their compressor: Python code
// builds them and hands them to a pipeline or to a contextual compression retriever.
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/retrieval_shared.hpp"
#include "retrieval/compressors.hpp"

namespace corvane::py {

using retrieval::CompressorPtr;

namespace {

// The value of every compressor class.
struct CompressorValue {
    // A compressor can reach Python objects, for instance through the on_request hook of its chat
    // model.
    static constexpr bool holds_python = true;
    CompressorPtr compressor;
};

// Declared ahead because the table in compressor_from_py needs their addresses, while their
// definitions need the constructors that call compressor_from_py.
ClassSpec& llm_extract_spec();
ClassSpec& embeddings_filter_spec();
ClassSpec& pipeline_spec();
ClassSpec& contextual_compression_spec();

// The spec is a template argument, not a parameter, so each instantiation is a plain function of
// one object and fits the table below.
template <ClassSpec& (*S)()>
CompressorPtr take_compressor(PyObject* o) {
    return take_member<CompressorValue, CompressorPtr, &CompressorValue::compressor, S>(o);
}

// Any of the three compressor classes, a pipeline included.
CompressorPtr compressor_from_py(PyObject* o) {
    // Since the pipeline class is in the table, a pipeline can itself be a step of another
    // pipeline.
    return check_classes<CompressorPtr>(
        o,
        {{&llm_extract_spec, &take_compressor<llm_extract_spec>},
         {&embeddings_filter_spec, &take_compressor<embeddings_filter_spec>},
         {&pipeline_spec, &take_compressor<pipeline_spec>}},
        "compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor");
}

// The prompt and max_concurrency are converted before the model is looked up, so with several bad
// arguments the error for `llm` comes last.
PyObject* llm_extract_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"llm", "prompt", "max_concurrency"}, 1, "LlmExtractCompressor");
        // Omitted or None selects the default prompt. An empty string counts as given and is kept,
        // because value_or looks only at presence.
        std::string prompt = opt_string_arg(a, 1).value_or(std::string(retrieval::kDefaultExtractPrompt));
        // Only omission gives 8; an explicit None goes to to_u64 like any other value.
        const std::uint64_t max_concurrency = a[2] ? convert_arg(a, 2, to_u64) : 8;
        core::ChatModelPtr llm = extract_chat_model(a[0]);
        CompressorPtr c = std::make_shared<retrieval::LlmExtractCompressor>(std::move(llm), std::move(prompt),
                                                                            std::size_t(max_concurrency));
        return create_class_object(CompressorValue{std::move(c)}, tp);
    });
}

PyObject* embeddings_filter_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "similarity_threshold"}, 2, "EmbeddingsFilterCompressor");
        // Read as a double and narrowed, so 0.8 is stored as the nearest float, about 0.80000001.
        // It is converted before the embeddings, so its error is reported first.
        const float threshold = float(convert_arg(a, 1, to_double));
        core::EmbeddingsPtr embedder = retriever_embeddings_from_py(a[0], "embeddings must be a Corvane Embeddings type");
        CompressorPtr c = std::make_shared<retrieval::EmbeddingsFilterCompressor>(std::move(embedder), threshold);
        return create_class_object(CompressorValue{std::move(c)}, tp);
    });
}

PyObject* pipeline_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"steps"}, 1, "PipelineCompressor");
        // Only a list or a list subclass passes; a tuple or a generator is refused before any step
        // is looked at.
        convert_arg(a, 0, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        });
        std::vector<CompressorPtr> steps;
        // Steps keep the list's order. An item of another class raises out of the loop, so no
        // partly filled pipeline is created. An empty list gives a pipeline with no steps.
        for_each_item(a[0], [&](PyObject* item) { steps.push_back(compressor_from_py(item)); });
        CompressorPtr c = std::make_shared<retrieval::PipelineCompressor>(std::move(steps));
        return create_class_object(CompressorValue{std::move(c)}, tp);
    });
}

// Arguments are handled as over_fetch_factor, base, compressor, which decides the error a caller
// sees when several are wrong.
PyObject* contextual_compression_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base", "compressor", "over_fetch_factor"}, 2, "ContextualCompressionRetriever");
        const std::uint64_t factor = a[2] ? convert_arg(a, 2, to_u64) : 2;
        retrieval::RetrieverPtr base = base_retriever_from_py(a[0], false, "base must be a Corvane Retriever");
        CompressorPtr compressor = compressor_from_py(a[1]);
        retrieval::RetrieverPtr r = std::make_shared<retrieval::ContextualCompressionRetriever>(
            std::move(base), std::move(compressor), std::size_t(factor));
        // Wrapped as a RetrieverValue, unlike the other three classes, because this object is a
        // retriever and its `retrieve` comes from the shared retrieve_k4_method.
        return create_class_object(RetrieverValue{std::move(r)}, tp);
    });
}

// The text up to the "--" line is the form CPython reads a signature from, so inspect and help can
// show k=4. The null row ends the table.
PyMethodDef kContextualCompressionMethods[] = {
    {"retrieve", fn(&retrieve_k4_method<contextual_compression_spec>), kKw, "retrieve($self, query, k=4)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The static local is built on the first call and the same object is returned afterwards, so
// construction, type checks and registration agree on one spec. The other spec functions work the
// same way.
ClassSpec& llm_extract_spec() {
    static ClassSpec spec = make_class<CompressorValue>("LlmExtractCompressor", "corvane.retrieval", nullptr, nullptr,
                                                        {{Py_tp_new, reinterpret_cast<void*>(&llm_extract_new)}});
    return spec;
}

ClassSpec& embeddings_filter_spec() {
    static ClassSpec spec =
        make_class<CompressorValue>("EmbeddingsFilterCompressor", "corvane.retrieval", nullptr, nullptr,
                                    {{Py_tp_new, reinterpret_cast<void*>(&embeddings_filter_new)}});
    return spec;
}

ClassSpec& pipeline_spec() {
    static ClassSpec spec = make_class<CompressorValue>("PipelineCompressor", "corvane.retrieval", nullptr, nullptr,
                                                        {{Py_tp_new, reinterpret_cast<void*>(&pipeline_new)}});
    return spec;
}

// This class is absent from the table in compressor_from_py, so its objects cannot serve as
// pipeline steps.
ClassSpec& contextual_compression_spec() {
    static ClassSpec spec =
        make_class<RetrieverValue>("ContextualCompressionRetriever", "corvane.retrieval", kContextualCompressionMethods,
                                   nullptr, {{Py_tp_new, reinterpret_cast<void*>(&contextual_compression_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(llm_extract_spec());
CORVANE_REGISTER_CLASS(embeddings_filter_spec());
CORVANE_REGISTER_CLASS(pipeline_spec());
CORVANE_REGISTER_CLASS(contextual_compression_spec());

}  // namespace

}  // namespace corvane::py
