// corvane.cache: the Python handles on the cache backends, the semantic cache store and the
// read-through embedding wrapper. Each object holds one shared handle; the chat models' `with_cache`
// and `with_semantic_cache` and the CachedEmbeddings constructor take new references to it, so every
// holder reads and writes the same entries.
#pragma once

#include "cache/backends.hpp"
#include "cache/semantic.hpp"
#include "python/frame.hpp"

namespace corvane::py {

struct LlmCacheValue {
    cache::LlmCachePtr backend;
};
struct EmbeddingCacheValue {
    cache::EmbeddingCachePtr backend;
};
struct SemanticCacheValue {
    static constexpr bool holds_python = true;  // its embedder
    cache::SemanticCachePtr store;
};
struct CachedEmbeddingsValue {
    static constexpr bool holds_python = true;
    std::string model;
    core::EmbeddingsPtr handle;
    std::uint64_t dimensions;
};

ClassSpec& memory_cache_spec();
ClassSpec& sqlite_cache_spec();
ClassSpec& semantic_cache_spec();
ClassSpec& cached_embeddings_spec();

// The backend of a MemoryCache or else a SqliteCache object; anything else is ValueError
// "expected MemoryCache or SqliteCache".
cache::LlmCachePtr cache_from_py(PyObject* o);

}  // namespace corvane::py
