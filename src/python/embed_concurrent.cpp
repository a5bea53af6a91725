// corvane.embeddings.embed_documents_concurrent: a long list of texts embedded in chunks, the chunk
// calls concurrent up to a limit, the vectors in text order.
#include "core/fanout.hpp"
#include "python/convert.hpp"
#include "python/embeddings.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// The texts become C++ strings and the embedder a shared handle before the interpreter lock is
// released, so cutting and dispatching the chunks reads no Python list that another thread might
// change meanwhile.
PyObject* embed_documents_concurrent(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embedder", "texts", "chunk_size", "max_concurrency"}, 2, "embed_documents_concurrent");
        std::vector<std::string> texts = embedding_texts_arg(a, 1);
        // With 2500 texts and the default of 1024 the chunks hold 1024, 1024 and 452 texts. An
        // omitted argument is a null slot and takes the default; a given 0 is passed on, not
        // replaced.
        const std::uint64_t chunk_size = a[2] ? convert_arg(a, 2, to_u64) : 1024;
        const std::uint64_t max_concurrency = a[3] ? convert_arg(a, 3, to_u64) : 4;
        // Extracted after the numbers are converted, so a bad chunk_size is reported before an
        // embedder of the wrong class.
        core::EmbeddingsPtr embedder = extract_embeddings(a[0]);
        auto vectors = allow_threads(
            [&] { return core::embed_documents_concurrent(embedder, texts, chunk_size, max_concurrency); });
        // Raised after allow_threads has returned, because setting a Python exception needs the
        // interpreter lock.
        if (!vectors) runtime_error(vectors.error().to_string());
        return vectors_to_py(*vectors);
    });
}

PyMethodDef kEmbedConcurrentDef{
    "embed_documents_concurrent", fn(&embed_documents_concurrent), kKw,
    "embed_documents_concurrent(embedder, texts, chunk_size=1024, max_concurrency=4)\n--\n\n"
    "Embed `texts` in concurrent chunks. The texts are cut into chunks of `chunk_size` (0: one\n"
    "chunk of all), at most `max_concurrency` chunk calls of `embedder.embed_documents` run at\n"
    "once (0 counts as 1), and the result holds one vector per text, in the order of `texts`.\n"
    "The first chunk to fail fails the call (RuntimeError) and cancels the others."};

CORVANE_REGISTER_FUNCTION("embeddings", kEmbedConcurrentDef);

}  // namespace
}  // namespace corvane::py
