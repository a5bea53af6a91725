// corvane.embeddings: the embedding classes and the family extractor through which every binding
// that takes an embedder gets its shared Embeddings object.
#pragma once

#include "core/interfaces.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// A new reference to the Embeddings object that `o` holds, or TypeError "expected a corvane
// embeddings class (...)". Nothing is copied: every holder shares the one object.
core::EmbeddingsPtr extract_embeddings(PyObject* o);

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

// `embed_query($self, text)` and `embed_documents($self, texts)` for any class whose value has an
// `EmbeddingsPtr handle`: the call runs with the interpreter lock released.
PyObject* embed_query_method(PyObject* self, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle);
PyObject* embed_documents_method(PyObject* self, PyObject* args, PyObject* kw, const core::EmbeddingsPtr& handle);

}  // namespace corvane::py
