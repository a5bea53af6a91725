// corvane.cache: MemoryCache, SqliteCache, RedisCache, SemanticCache, MemoryEmbeddingCache,
// SqliteEmbeddingCache and CachedEmbeddings.
#include "python/cache.hpp"

#include <fmt/core.h>

#include "cache/cached_model.hpp"
#include "cache/memory_cache.hpp"
#include "cache/redis_cache.hpp"
#include "cache/sqlite_cache.hpp"
#include "python/embeddings.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// Defines the Python cache classes as thin handles: a constructor or static method creates or
// opens a backend and stores a shared pointer to it in the object's value. Methods that may wait
// on a backend copy that pointer, end the borrow and then work with the interpreter lock released,
// while failed results are raised as RuntimeError once the lock is back. The class specs at the
// end tie method tables and slots to each value type. Since several classes share one value type,
// it is the spec, not the C++ type, that tells their objects apart.
struct RedisCacheValue {
    cache::RedisCachePtr record;
};

// Declared ahead because methods and method tables name these specs, while the spec definitions in
// turn need the finished tables.
ClassSpec& redis_cache_spec();
ClassSpec& memory_embedding_cache_spec();
ClassSpec& sqlite_embedding_cache_spec();

// Does not return, so the helpers below can use the result right after their check.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// Takes the result by value so that its content can be moved out. It may set a Python exception,
// so it needs the interpreter lock: callers put allow_threads inside its argument, never around
// it.
template <class T>
T value_or_raise(core::Result<T> r) {
    if (!r) raise_error(r.error());
    return std::move(*r);
}

void ok_or_raise(core::Result<void> r) {
    if (!r) raise_error(r.error());
}

PyObject* fixed_text(const char* text) { return from_string(text); }

// `clear($self)` of the four backend classes: the backend's clear with the lock released.
template <class V, ClassSpec& (*Spec)()>
PyObject* backend_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // The inner lambda limits the borrow to the copy of the pointer. Other threads can then
        // use the Python object while the clear runs, and the copy keeps the backend alive even if
        // the object is freed in the meantime.
        auto backend = [&] {
            Borrow<V> me(self, Spec());
            return me->backend;
        }();
        ok_or_raise(allow_threads([&] { return backend->clear({}); }));
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------------------------ MemoryCache

PyObject* memory_cache_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_capacity"}, 0, "MemoryCache");
        const std::uint64_t capacity = a[0] ? convert_arg(a, 0, to_u64) : 10000;
        // Passing tp on makes a Python subclass get an instance of itself. The static factories
        // below use py_new with a fixed spec instead and so give the base class.
        return create_class_object(LlmCacheValue{cache::MemoryCache::create(capacity)}, tp);
    });
}

// backend_clear is instantiated per class: MemoryCache and SqliteCache share LlmCacheValue, and
// the spec argument makes the borrow check for the right one of the two.
PyMethodDef kMemoryCacheMethods[] = {
    {"clear", fn(&backend_clear<LlmCacheValue, memory_cache_spec>), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------------ SqliteCache

PyObject* sqlite_cache_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "SqliteCache");
        const std::string path = convert_arg(a, 0, to_string);
        // A database that cannot be opened raises RuntimeError from value_or_raise before any
        // Python object is created, so a SqliteCache object has had a successful open.
        return create_class_object(LlmCacheValue{value_or_raise(cache::SqliteCache::open(path))}, tp);
    });
}

PyObject* sqlite_cache_in_memory(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The empty name list declares that no arguments are taken; the parser still runs because
        // the method is registered with keyword support.
        Args a(args, kw, {}, 0, "in_memory");
        return py_new(sqlite_cache_spec(), LlmCacheValue{value_or_raise(cache::SqliteCache::in_memory())});
    });
}

PyMethodDef kSqliteCacheMethods[] = {
    {"in_memory", fn(&sqlite_cache_in_memory), kKw | METH_STATIC, "in_memory()\n--\n\n"},
    {"clear", fn(&backend_clear<LlmCacheValue, sqlite_cache_spec>), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------------- RedisCache

PyObject* redis_connect(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url"}, 1, "connect");
        // The text is copied into a std::string while the lock is held, because the connect below
        // runs without it and must not read the Python string.
        const std::string url = convert_arg(a, 0, to_string);
        auto record = value_or_raise(allow_threads([&] { return cache::RedisCache::connect(url, {}); }));
        return py_new(redis_cache_spec(), RedisCacheValue{std::move(record)});
    });
}

// Hands out a copy of the shared pointer and ends the borrow on return, so the Redis methods hold
// no borrow while they wait on the network.
cache::RedisCachePtr redis_record(PyObject* self) {
    Borrow<RedisCacheValue> me(self, redis_cache_spec());
    return me->record;
}

PyObject* redis_get(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        auto record = redis_record(self);
        Args a(args, kw, {"key"}, 1, "get");
        const std::string key = convert_arg(a, 0, to_string);
        // There are two layers here: a failed lookup raises RuntimeError, while a successful one
        // without an entry gives an empty value and becomes None. A caller can therefore tell a
        // miss from a broken connection.
        auto found = value_or_raise(allow_threads([&] { return record->get(key, {}); }));
        if (!found) Py_RETURN_NONE;
        Ref dict = Ref::check(PyDict_New());
        // The message is reduced to its text, and the dict carries just that and the model name.
        Ref text = Ref::check(from_string(core::message_text(found->message)));
        Ref model = Ref::check(from_string(found->model));
        // PyDict_SetItemString takes its own reference, unlike PyList_SetItem, so the Refs still
        // release theirs on both paths. A negative result means that a Python error is already
        // set, which PyErrSet passes on.
        if (PyDict_SetItemString(dict.get(), "text", text.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "model", model.get()) < 0)
            throw PyErrSet{};
        return dict.release();
    });
}

// The backend's remove yields no value, so None says just that the call did not fail, not whether
// the key was there.
PyObject* redis_invalidate(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        auto record = redis_record(self);
        Args a(args, kw, {"key"}, 1, "invalidate");
        const std::string key = convert_arg(a, 0, to_string);
        ok_or_raise(allow_threads([&] { return record->remove(key, {}); }));
        Py_RETURN_NONE;
    });
}

// Does the same as backend_clear, which cannot be used here because it reads a field named backend
// and this value type has record.
PyObject* redis_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto record = redis_record(self);
        ok_or_raise(allow_threads([&] { return record->clear({}); }));
        Py_RETURN_NONE;
    });
}

PyObject* redis_with_ttl_seconds(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        auto record = redis_record(self);
        Args a(args, kw, {"ttl_seconds"}, 1, "with_ttl_seconds");
        (void)convert_arg(a, 0, to_u64);  // validated only: this class never writes an entry
        return py_new(redis_cache_spec(), RedisCacheValue{std::move(record)});
    });
}

// The table has no method that stores a response: from Python, this class connects, reads and
// removes.
PyMethodDef kRedisCacheMethods[] = {
    {"connect", fn(&redis_connect), kKw | METH_STATIC,
     "connect(url)\n--\n\nConnect via Redis URL. Blocks until the connection manager is up."},
    {"get", fn(&redis_get), kKw, "get($self, key)\n--\n\nGet a cached response by key. Returns `None` if missing."},
    {"invalidate", fn(&redis_invalidate), kKw, "invalidate($self, key)\n--\n\nDrop a single key."},
    {"clear", fn(&redis_clear), METH_NOARGS,
     "clear($self)\n--\n\nDrop all Corvane cache entries (matches `corvane:cache:` prefix).\n"
     "Does NOT FLUSHDB \u2014 preserves checkpointer + other tenants."},
    {"with_ttl_seconds", fn(&redis_with_ttl_seconds), kKw,
     "with_ttl_seconds($self, ttl_seconds)\n--\n\nApply a default TTL to every put. Returns a NEW cache wrapper\n"
     "(Pythonic \u2014 `cache = cache.with_ttl_seconds(3600)`)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------- SemanticCache

PyObject* semantic_cache_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "threshold", "max_entries"}, 1, "SemanticCache");
        // The converter borrows with the spec of FunctionEmbeddings, so that class is the one
        // accepted here, whereas CachedEmbeddings also takes the provider classes. The handle is
        // copied out, so the store keeps the embedder alive by itself.
        core::EmbeddingsPtr embedder = convert_arg(a, 0, [](PyObject* o) {
            Borrow<FunctionEmbeddingsValue> b(o, function_embeddings_spec());
            return b->handle;
        });
        const double threshold = a[1] ? convert_arg(a, 1, to_double) : 0.95;
        const std::uint64_t max_entries = a[2] ? convert_arg(a, 2, to_u64) : 10000;
        // The threshold arrives as a double and is narrowed to float, so the default 0.95 is
        // stored as about 0.94999999.
        auto store = std::make_shared<cache::SemanticCache>(std::move(embedder), static_cast<float>(threshold),
                                                            max_entries);
        return create_class_object(SemanticCacheValue{std::move(store)}, tp);
    });
}

// The lambda returns Py_ssize_t because Python's length slots report failure as -1 rather than as
// a null pointer. Having a length also sets truth value: an empty SemanticCache is false in an
// `if`, so Python code should compare with None to test for its presence.
Py_ssize_t semantic_cache_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        Borrow<SemanticCacheValue> me(self, semantic_cache_spec());
        return Py_ssize_t(me->store->len());
    });
}

PyObject* semantic_cache_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SemanticCacheValue> me(self, semantic_cache_spec());
        return from_string(fmt::format("SemanticCache(entries={})", me->store->len()));
    });
}

// Unlike backend_clear, this keeps both the borrow and the interpreter lock during the clear, and
// the store's clear gives no result to check.
PyObject* semantic_cache_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SemanticCacheValue> me(self, semantic_cache_spec());
        me->store->clear();
        Py_RETURN_NONE;
    });
}

PyMethodDef kSemanticCacheMethods[] = {
    {"clear", fn(&semantic_cache_clear), METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------------- MemoryEmbeddingCache

PyObject* memory_embedding_cache_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_capacity", "ttl_s"}, 0, "MemoryEmbeddingCache");
        const std::uint64_t capacity = a[0] ? convert_arg(a, 0, to_u64) : 100000;
        // Stays empty when ttl_s is not given. A ttl_s of 0 is not the same thing: it is passed to
        // the cache as a real value of 0. The limit below is inclusive, so exactly kMaxTtlSeconds
        // is accepted.
        std::optional<std::uint64_t> ttl;
        if (a.opt(1)) ttl = convert_arg(a, 1, to_u64);
        // Past 1000 years the expiry clock has no room: a bad argument, said so.
        if (ttl && *ttl > cache::kMaxTtlSeconds)
            value_error(fmt::format("ttl_s must be at most {} seconds", cache::kMaxTtlSeconds));
        return create_class_object(EmbeddingCacheValue{cache::MemoryEmbeddingCache::create(capacity, ttl)}, tp);
    });
}

PyMethodDef kMemoryEmbeddingCacheMethods[] = {
    {"clear", fn(&backend_clear<EmbeddingCacheValue, memory_embedding_cache_spec>), METH_NOARGS,
     "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------------- SqliteEmbeddingCache

PyObject* sqlite_embedding_cache_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "SqliteEmbeddingCache");
        const std::string path = convert_arg(a, 0, to_string);
        // Shares EmbeddingCacheValue with MemoryEmbeddingCache; from here on the two kinds differ
        // to callers just by the spec of their Python class.
        return create_class_object(EmbeddingCacheValue{value_or_raise(cache::SqliteEmbeddingCache::open(path))}, tp);
    });
}

PyObject* sqlite_embedding_cache_in_memory(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "in_memory");
        return py_new(sqlite_embedding_cache_spec(),
                      EmbeddingCacheValue{value_or_raise(cache::SqliteEmbeddingCache::in_memory())});
    });
}

PyMethodDef kSqliteEmbeddingCacheMethods[] = {
    {"in_memory", fn(&sqlite_embedding_cache_in_memory), kKw | METH_STATIC,
     "in_memory()\n--\n\nOpen an in-memory SQLite cache \u2014 for tests. Not durable."},
    {"clear", fn(&backend_clear<EmbeddingCacheValue, sqlite_embedding_cache_spec>), METH_NOARGS,
     "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------- CachedEmbeddings

// The embedders CachedEmbeddings takes, in the order they are tried.
std::optional<core::EmbeddingsPtr> inner_embeddings(PyObject* o) {
    // A lookup that does not match gives nothing and the next class is tried. The provider classes
    // share one value type, so each line differs in its spec alone. CachedEmbeddings is not in the
    // list, so a wrapper around a wrapper is refused. A new embedder class needs a line here and
    // its name in the error text of cached_embeddings_new.
    if (auto h = embeddings_handle(o, function_embeddings_spec(), &FunctionEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, openai_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, cohere_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, voyage_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, gemini_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, bedrock_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    if (auto h = embeddings_handle(o, jina_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return h;
    return std::nullopt;
}

PyObject* cached_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "cache"}, 2, "CachedEmbeddings");
        cache::EmbeddingCachePtr backend;
        // The cache argument is checked before the embedder, so when both are wrong the error
        // names the cache. is_instance comes first so that a mismatch leads to the next branch
        // instead of an error from the borrow.
        if (is_instance(a[1], memory_embedding_cache_spec())) {
            // The temporary Borrow ends with this statement; the copied pointer shares the entries
            // with the Python cache object, so clearing that object also empties what this wrapper
            // sees.
            backend = Borrow<EmbeddingCacheValue>(a[1], memory_embedding_cache_spec())->backend;
        } else if (is_instance(a[1], sqlite_embedding_cache_spec())) {
            backend = Borrow<EmbeddingCacheValue>(a[1], sqlite_embedding_cache_spec())->backend;
        } else {
            type_error("cache must be MemoryEmbeddingCache or SqliteEmbeddingCache");
        }
        auto inner = inner_embeddings(a[0]);
        if (!inner)
            type_error(
                "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings");
        // Name and dimensions must be read before inner is moved into the wrapper below, since the
        // pointer is null after that. The name is copied into a string that the Python object
        // owns.
        std::string model((*inner)->name());
        const std::uint64_t dimensions = (*inner)->dimensions();
        auto wrapper = std::make_shared<cache::CachedEmbeddings>(std::move(*inner), std::move(backend));
        // The values are given in the field order of CachedEmbeddingsValue: model, handle,
        // dimensions. The wrapper, not the inner embedder, becomes the handle, which is what sends
        // later embed calls through the cache.
        return create_class_object(CachedEmbeddingsValue{std::move(model), std::move(wrapper), dimensions}, tp);
    });
}

// The argument parsing and the embedding call are left to the shared helper. The borrow lasts for
// the whole call, so the handle passed to it stays valid.
PyObject* cached_embed_query(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<CachedEmbeddingsValue> me(self, cached_embeddings_spec());
        return embed_query_method(self, args, kw, me->handle);
    });
}

PyObject* cached_embed_documents(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<CachedEmbeddingsValue> me(self, cached_embeddings_spec());
        return embed_documents_method(self, args, kw, me->handle);
    });
}

// Returns the copy taken at construction and does not ask the embedder again.
PyObject* cached_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<CachedEmbeddingsValue> me(self, cached_embeddings_spec());
        return from_string(me->model);
    });
}

PyObject* cached_dimensions(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<CachedEmbeddingsValue> me(self, cached_embeddings_spec());
        return PyLong_FromUnsignedLongLong(me->dimensions);
    });
}

PyObject* cached_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<CachedEmbeddingsValue> me(self, cached_embeddings_spec());
        return from_string(fmt::format("CachedEmbeddings(model='{}', dimensions={})", me->model, me->dimensions));
    });
}

PyMethodDef kCachedEmbeddingsMethods[] = {
    {"embed_query", fn(&cached_embed_query), kKw, "embed_query($self, text)\n--\n\n"},
    {"embed_documents", fn(&cached_embed_documents), kKw, "embed_documents($self, texts)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only, so assigning to them from Python raises
// AttributeError.
PyGetSetDef kCachedEmbeddingsGetSet[] = {
    {"name", &cached_name, nullptr, nullptr, nullptr},
    {"dimensions", &cached_dimensions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text is a template argument because a repr slot receives nothing but the object; each text
// thus gets a function of its own.
template <const char* Text>
PyObject* repr_text(PyObject*) {
    return guard([&]() -> PyObject* { return fixed_text(Text); });
}

// These have to be named arrays with static storage: a string literal cannot be used directly as a
// template argument.
constexpr char kMemoryCacheRepr[] = "MemoryCache(...)";
constexpr char kSqliteCacheRepr[] = "SqliteCache(...)";
constexpr char kRedisCacheRepr[] = "RedisCache(...)";
constexpr char kMemoryEmbeddingCacheRepr[] = "MemoryEmbeddingCache()";
constexpr char kSqliteEmbeddingCacheRepr[] = "SqliteEmbeddingCache()";

// Casts the matching repr_text function to the untyped pointer that a type slot stores.
template <const char* Text>
void* repr_slot() {
    return reinterpret_cast<void*>(&repr_text<Text>);
}

// Gives no constructor slot; objects of this class come from the static connect method, which
// fills in the record.
ClassSpec& redis_cache_spec() {
    static ClassSpec spec = make_class<RedisCacheValue>("RedisCache", "corvane.cache", kRedisCacheMethods, nullptr,
                                                        {{Py_tp_repr, repr_slot<kRedisCacheRepr>()}});
    return spec;
}

ClassSpec& memory_embedding_cache_spec() {
    static ClassSpec spec = make_class<EmbeddingCacheValue>(
        "MemoryEmbeddingCache", "corvane.cache", kMemoryEmbeddingCacheMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&memory_embedding_cache_new)},
         {Py_tp_repr, repr_slot<kMemoryEmbeddingCacheRepr>()}});
    return spec;
}

ClassSpec& sqlite_embedding_cache_spec() {
    static ClassSpec spec = make_class<EmbeddingCacheValue>(
        "SqliteEmbeddingCache", "corvane.cache", kSqliteEmbeddingCacheMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&sqlite_embedding_cache_new)},
         {Py_tp_repr, repr_slot<kSqliteEmbeddingCacheRepr>()}});
    return spec;
}

}  // namespace

// This spec and the three after it sit outside the unnamed namespace because cache.hpp declares
// them for use elsewhere. The static inside is built on the first call, and later calls return the
// same spec, which the instance checks depend on.
ClassSpec& memory_cache_spec() {
    static ClassSpec spec = make_class<LlmCacheValue>("MemoryCache", "corvane.cache", kMemoryCacheMethods, nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&memory_cache_new)},
                                                       {Py_tp_repr, repr_slot<kMemoryCacheRepr>()}});
    return spec;
}

ClassSpec& sqlite_cache_spec() {
    static ClassSpec spec = make_class<LlmCacheValue>("SqliteCache", "corvane.cache", kSqliteCacheMethods, nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&sqlite_cache_new)},
                                                       {Py_tp_repr, repr_slot<kSqliteCacheRepr>()}});
    return spec;
}

// The length function fills both the sequence and the mapping slot, so the count is the same
// whichever protocol a caller goes through.
ClassSpec& semantic_cache_spec() {
    static ClassSpec spec = make_class<SemanticCacheValue>(
        "SemanticCache", "corvane.cache", kSemanticCacheMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&semantic_cache_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&semantic_cache_repr)},
         {Py_sq_length, reinterpret_cast<void*>(&semantic_cache_len)},
         {Py_mp_length, reinterpret_cast<void*>(&semantic_cache_len)}});
    return spec;
}

ClassSpec& cached_embeddings_spec() {
    static ClassSpec spec = make_class<CachedEmbeddingsValue>(
        "CachedEmbeddings", "corvane.cache", kCachedEmbeddingsMethods, kCachedEmbeddingsGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&cached_embeddings_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&cached_repr)}});
    return spec;
}

// Checks the class before borrowing, so a SqliteCache falls through the first test without an
// error. The returned pointer shares the entries of the Python object. A RedisCache is refused
// here like any other object, and value_error does not return, which is why no return follows it.
cache::LlmCachePtr cache_from_py(PyObject* o) {
    if (is_instance(o, memory_cache_spec())) return Borrow<LlmCacheValue>(o, memory_cache_spec())->backend;
    if (is_instance(o, sqlite_cache_spec())) return Borrow<LlmCacheValue>(o, sqlite_cache_spec())->backend;
    value_error("expected MemoryCache or SqliteCache");
}

namespace {
CORVANE_REGISTER_CLASS(memory_cache_spec());
CORVANE_REGISTER_CLASS(sqlite_cache_spec());
CORVANE_REGISTER_CLASS(redis_cache_spec());
CORVANE_REGISTER_CLASS(semantic_cache_spec());
CORVANE_REGISTER_CLASS(memory_embedding_cache_spec());
CORVANE_REGISTER_CLASS(sqlite_embedding_cache_spec());
CORVANE_REGISTER_CLASS(cached_embeddings_spec());
// Registers the class a second time, as an embedder, together with its value type; of the classes
// here, this is the one that produces embeddings.
CORVANE_REGISTER_EMBEDDINGS_CLASS(cached_embeddings_spec(), CachedEmbeddingsValue);
}  // namespace

}  // namespace corvane::py
