// corvane.embeddings: the embedding classes and the family extractor through which every binding
// that takes an embedder gets its shared Embeddings object.
#pragma once

#include <optional>
#include <vector>

#include "core/interfaces.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// A new reference to the Embeddings object that `o` holds, or TypeError "expected a corvane
// embeddings class (...)". Nothing is copied: every holder shares the one object.
core::EmbeddingsPtr extract_embeddings(PyObject* o);

// One row of that extractor: the handle an object of `spec`'s class holds, or nothing when `o` is
// not of that class. A mutably borrowed object raises the frame's borrow error.
template <class V>
std::optional<core::EmbeddingsPtr> embeddings_handle(PyObject* o, ClassSpec& spec, core::EmbeddingsPtr V::*handle) {
    if (!is_instance(o, spec)) return std::nullopt;
    Borrow<V> b(o, spec);
    return (*b).*handle;
}

// A row of that extractor for a class built on top of this file (the wrapper embeddings, which take
// the embedder they wrap through the extractor, and CachedEmbeddings). Such classes add their row
// while the module loads, through CORVANE_REGISTER_EMBEDDINGS_CLASS, before anything calls the
// extractor. No class can be subclassed, so an object matches one row at most and the order in
// which rows arrive does not matter.
using EmbeddingsHandleRow = std::optional<core::EmbeddingsPtr> (*)(PyObject* o);
bool register_embeddings_handle_row(EmbeddingsHandleRow row);
// CORVANE_REGISTER_EMBEDDINGS_CLASS(spec, Value): objects of `spec`'s class hold a Value whose
// `handle` is their embedder.
#define CORVANE_REGISTER_EMBEDDINGS_CLASS(spec, Value)                                             \
    static const bool CORVANE_CONCAT(corvane_regemb_, __LINE__) = ::corvane::py::register_embeddings_handle_row( \
        +[](PyObject* o) { return ::corvane::py::embeddings_handle(o, spec, &Value::handle); })

// State of a provider embedding object.
struct ProviderEmbeddingsValue {
    std::string model;
    core::EmbeddingsPtr handle;
    std::uint64_t dimensions;
};

ClassSpec& openai_embeddings_spec();
ClassSpec& cohere_embeddings_spec();
ClassSpec& voyage_embeddings_spec();
ClassSpec& bedrock_embeddings_spec();
ClassSpec& jina_embeddings_spec();
ClassSpec& gemini_embeddings_spec();

// FunctionEmbeddings: its value holds the function-backed embedder.
struct FunctionEmbeddingsValue {
    static constexpr bool holds_python = true;
    core::EmbeddingsPtr handle;
};
ClassSpec& function_embeddings_spec();

// `texts` argument `i`: any sequence of str except a str itself (TypeError naming the argument).
std::vector<std::string> embedding_texts_arg(const Args& a, int i);
// A new list of floats, each 32-bit value widened.
PyObject* embedding_to_py(const core::Vector& v);

// `embed_query($self, text)` and `embed_documents($self, texts)` for any class whose value has an
// `EmbeddingsPtr handle`: the call runs with the interpreter lock released.
PyObject* embed_query_method(PyObject* self, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle);
PyObject* embed_documents_method(PyObject* self, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle);

}  // namespace corvane::py
