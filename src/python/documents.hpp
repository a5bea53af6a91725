// Documents across the boundary, as plain dicts in both directions.
//   in:  {"content": str, "id": str (optional), "metadata": dict with str keys (optional)}; other
//        keys are ignored.
//   out: {"content", "id" (when set), "score" (when set), "metadata": dict}, in this order.
// Metadata values cross in one of two ways, chosen by each binding area:
//   Text (retrieval, splitters, rerankers, parent documents): in, every value is kept as the JSON
//        string of its Python str() text; out, a JSON string gives its text, any other value its
//        compact JSON text.
//   Json (loaders): values keep their kind both ways: numbers int or float, booleans bool, null
//        None, arrays list, objects dict, strings str (in, as py_to_json converts).
// Both run with the interpreter lock held.
#pragma once

#include <vector>

#include "core/records.hpp"
#include "python/frame.hpp"

namespace corvane::py {

enum class MetadataValues { Text, Json };

// `list` must be a list (or subclass); the caller's argument conversion checks that. The first
// item that fails ends the conversion with its error: ValueError "doc must be dict",
// "missing 'content'", "metadata must be dict", or the type-mismatch TypeError for a content, id or
// metadata key that is not a str.
std::vector<core::Document> documents_from_py(PyObject* list, MetadataValues values = MetadataValues::Text);
// A new list of document dicts (new reference).
PyObject* documents_to_py(std::vector<core::Document> documents, MetadataValues values = MetadataValues::Text);

// The four keys of a document dict, made once and kept for the life of the process: results are
// converted with the interpreter lock held, so every object not made there lets other threads run.
struct DocumentKeys {
    PyObject *content, *id, *score, *metadata;
};
const DocumentKeys& document_keys();

}  // namespace corvane::py
