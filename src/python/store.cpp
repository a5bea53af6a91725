// corvane.store: InMemoryStore and SemanticStore. Values cross the boundary as JSON text through
// the interpreter's own `json` module (dumps in, loads out), so what Python stores is exactly what
// `json.dumps` writes.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "kvstore/store.hpp"
#include "python/convert.hpp"
#include "python/embeddings.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// Offers a key-value store and a text-similarity store on top of it to Python. Each operation
// converts its arguments to native values while the interpreter lock is held, runs the store call
// with the lock released, and then builds lists and dicts from the outcome. Failures of the store
// come back as result values, which value_or_raise turns into Python exceptions once the lock is
// held again. A SemanticStore is built on the pointer held by an InMemoryStore object, so both
// work on the same entries.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// Unwraps a result after the native call. raise_error does not return, so the move is reached only
// when a value is present. It must run with the interpreter lock held, which is why calls to it
// wrap allow_threads and do not sit inside the lambda.
template <class T>
T value_or_raise(core::Result<T> r) {
    if (!r) raise_error(r.error());
    return std::move(*r);
}

// Overload for operations that yield no value, such as put, where there is nothing to move out.
void value_or_raise(core::Result<void> r) {
    if (!r) raise_error(r.error());
}

// Looked up on each use; after the first import Python serves the module from its cache, so this
// costs little.
Ref json_module() { return Ref::check(PyImport_ImportModule("json")); }

// The namespace rule: a tuple or list of str, or one str.
kvstore::Namespace parse_namespace(PyObject* o) {
    // ("users", "42") gives two labels and "users" gives one. An empty tuple or list gives a
    // namespace without labels.
    kvstore::Namespace ns;
    if (PyTuple_Check(o) || PyList_Check(o)) {
        // The first callback receives the item count and reserves room, the second converts one
        // item. An item that is not a str makes to_string raise, and the partly filled namespace
        // is dropped.
        for_each_item(o, [&](std::size_t n) { ns.reserve(n); }, [&](PyObject* item) { ns.push_back(to_string(item)); });
        return ns;
    }
    // A str is handled on its own so that it counts as one label and is not walked character by
    // character.
    if (PyUnicode_Check(o)) {
        ns.push_back(to_string(o));
        return ns;
    }
    runtime_error("namespace must be a tuple/list of strings or a single string");
}

// Whatever json.dumps changes is changed in the store too: a tuple turns into an array, and the
// key 1 of a dict turns into "1". A value that json.dumps refuses raises its own Python exception.
nlohmann::json store_value_from_py(PyObject* value) {
    Ref json = json_module();
    // The parentheses in "(O)" matter: with a bare "O", CPython would take a tuple value as the
    // argument list, so (1, 2) would call dumps(1, 2).
    Ref text = Ref::check(PyObject_CallMethod(json.get(), "dumps", "(O)", value));
    // Python code can replace json.dumps, so the type of what it returns is checked before the
    // text is read.
    if (!PyUnicode_Check(text.get())) runtime_error("json decode: json.dumps did not return a str");
    const std::string s = to_string(text.get());
    core::JsonReader rd(s);
    auto v = rd.read_value();
    if (v) {
        // Finishing the input can fail even after a value was read. Moving that error into v lets
        // the single check below report both cases.
        if (auto f = rd.finish(); !f) v = std::unexpected(std::move(f.error()));
    }
    if (!v) runtime_error(fmt::format("json decode: {}", v.error().to_string()));
    return std::move(*v);
}

// The value is written as text and parsed anew for each call, so the caller gets a fresh object,
// and changing it does not alter the stored one.
PyObject* store_value_to_py(const nlohmann::json& value) {
    std::string text;
    core::json_dump_to(text, value);
    Ref json = json_module();
    return json_loads(json.get(), std::move(text));
}

// Returns a new reference in both cases, as set_item expects; None stands for an entry without an
// expiry time.
PyObject* u64_or_none(std::optional<uint64_t> v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v);
}

// The result is a list whatever form the caller used, so an entry stored under "users" comes back
// with ["users"].
PyObject* namespace_to_py(const kvstore::Namespace& ns) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(ns.size())));
    for (std::size_t i = 0; i < ns.size(); ++i)
        if (PyList_SetItem(list.get(), Py_ssize_t(i), from_string(ns[i], "namespace label")) < 0) throw PyErrSet{};
    return list.release();
}

// Takes over the reference in value and drops it once the dict holds its own, so callers must pass
// a new reference and not a borrowed one. A null from a failed conversion is caught here, which
// lets callers nest the conversion in the call.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref v = Ref::check(value);
    if (PyDict_SetItemString(dict, key, v.get()) < 0) throw PyErrSet{};
}

PyObject* store_item_to_py(const kvstore::StoreItem& item) {
    // If a later field fails to convert, this Ref releases the partly filled dict.
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "namespace", namespace_to_py(item.namespace_));
    set_item(d.get(), "key", from_string(item.key, "store key"));
    set_item(d.get(), "value", store_value_to_py(item.value));
    set_item(d.get(), "expires_at_ms", u64_or_none(item.expires_at_ms));
    set_item(d.get(), "created_at_ms", PyLong_FromUnsignedLongLong(item.created_at_ms));
    set_item(d.get(), "updated_at_ms", PyLong_FromUnsignedLongLong(item.updated_at_ms));
    return d.release();
}

// Returns the same pointer without a new reference, so it is valid only while the call's arguments
// are.
PyObject* list_arg_checked(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

// Keeps an absent argument apart from a given 0: a ttl_ms of 0 reaches the store as 0 and not as
// "no expiry".
std::optional<uint64_t> opt_u64(const Args& a, int i) {
    if (!a.opt(i)) return std::nullopt;
    return convert_arg(a, i, to_u64);
}

// ------------------------------------------------------------------------------ InMemoryStore

struct StoreValue {
    // Shared by the Python object, by calls in progress and by each SemanticStore built on it, so
    // the entries live as long as the last of them.
    kvstore::InMemoryStorePtr store;
};

ClassSpec& memory_store_spec();

// Copies the pointer and ends the borrow on return, so no borrow is held while the store works
// without the interpreter lock.
kvstore::InMemoryStorePtr store_of(PyObject* self) {
    Borrow<StoreValue> me(self, memory_store_spec());
    return me->store;
}

PyObject* store_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "InMemoryStore");
        return create_class_object(StoreValue{std::make_shared<kvstore::InMemoryStore>()}, tp);
    });
}

PyObject* store_put(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key", "value", "ttl_ms"}, 3, "put");
        auto store = store_of(self);
        // The order of these conversions decides which error a caller with several bad arguments
        // sees: key, then ttl_ms, namespace and value.
        const std::string key = convert_arg(a, 1, to_string);
        const auto ttl = opt_u64(a, 3);
        const auto ns = parse_namespace(a[0]);
        const auto value = store_value_from_py(a[2]);
        // The lambda captures the locals by reference, which holds because allow_threads returns
        // only after the call is done. They are all native values, so it needs no Python object.
        value_or_raise(allow_threads([&] { return store->put(ns, key, value, ttl); }));
        Py_RETURN_NONE;
    });
}

PyObject* store_get(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key"}, 2, "get");
        auto store = store_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const auto ns = parse_namespace(a[0]);
        auto item = value_or_raise(allow_threads([&] { return store->get(ns, key); }));
        // Two levels are at work: value_or_raise has already dealt with a failed call, and an
        // empty optional means that the store found no live entry.
        if (!item) Py_RETURN_NONE;
        return store_item_to_py(*item);
    });
}

PyObject* store_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key"}, 2, "delete");
        auto store = store_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const auto ns = parse_namespace(a[0]);
        // A missing key is no error here and gives False, whereas pop raises KeyError.
        const bool removed = value_or_raise(allow_threads([&] { return store->remove(ns, key); }));
        return PyBool_FromLong(removed ? 1 : 0);
    });
}

PyObject* store_pop(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key"}, 2, "pop");
        auto store = store_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const auto ns = parse_namespace(a[0]);
        // One take under one hold of the store's lock: a put between a get and a delete is kept.
        auto item = without_lock([&] { return store->pop(ns, key); });
        if (!item) {
            Ref k = Ref::check(from_string(key));
            // The exception carries the key itself as its argument, as with a dict.
            // PyErr_SetObject takes its own reference, so k can release the local one.
            PyErr_SetObject(PyExc_KeyError, k.get());
            throw PyErrSet{};
        }
        return store_item_to_py(*item);
    });
}

PyObject* store_search(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace_prefix", "query_text", "matches", "limit", "offset"}, 1, "search");
        auto store = store_of(self);
        kvstore::SearchQuery q;
        if (a.opt(1)) q.query_text = convert_arg(a, 1, to_string);
        // Only the list type is checked at this point; null means that no matches were asked for.
        // The pairs are converted after the prefix because each one runs json.dumps.
        PyObject* matches = nullptr;
        if (a.opt(2)) matches = list_arg_checked(a, 2);
        q.limit = opt_u64(a, 3);
        q.offset = opt_u64(a, 4);
        const auto prefix = parse_namespace(a[0]);
        if (matches) {
            for_each_item(matches, [&](PyObject* pair) {
                // Only tuples are accepted as pairs, so ["/lang", "en"] is refused where ("/lang",
                // "en") passes.
                if (!PyTuple_Check(pair)) runtime_error("matches entries must be (path, value) tuples");
                if (PyTuple_Size(pair) != 2) runtime_error("matches tuples must be length 2");
                std::string pointer = to_string(PyTuple_GetItem(pair, 0));
                // PyTuple_GetItem lends its reference, so nothing is released here. The expected
                // value takes the same path through JSON as stored values do, so both sides have
                // the same form when compared.
                q.matches.emplace_back(std::move(pointer), store_value_from_py(PyTuple_GetItem(pair, 1)));
            });
        }
        // An absent limit or offset is still an empty optional here; what that means is up to the
        // store.
        auto items = value_or_raise(allow_threads([&] { return store->search(prefix, q); }));
        Ref out = Ref::check(PyList_New(Py_ssize_t(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i)
            if (PyList_SetItem(out.get(), Py_ssize_t(i), store_item_to_py(items[i])) < 0) throw PyErrSet{};
        return out.release();
    });
}

PyObject* store_list_namespaces(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"prefix", "limit"}, 0, "list_namespaces");
        auto store = store_of(self);
        const auto limit = opt_u64(a, 1);
        // Stays without labels when no prefix is given, and is passed to the store in that form.
        kvstore::Namespace prefix;
        if (a.opt(0)) prefix = parse_namespace(a[0]);
        auto names = value_or_raise(allow_threads([&] { return store->list_namespaces(prefix, limit); }));
        Ref out = Ref::check(PyList_New(Py_ssize_t(names.size())));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (PyList_SetItem(out.get(), Py_ssize_t(i), namespace_to_py(names[i])) < 0) throw PyErrSet{};
        return out.release();
    });
}

Py_ssize_t store_len(PyObject* self) {
    // Python also uses the length for truth tests, so an empty store is false in an if statement.
    // guard returns Py_ssize_t here to suit the length slot.
    return guard([&]() -> Py_ssize_t { return Py_ssize_t(store_of(self)->size()); });
}

PyObject* store_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        return from_string(fmt::format("InMemoryStore(items={})", store_of(self)->size()));
    });
}

// ------------------------------------------------------------------------------ SemanticStore

struct SemanticValue {
    static constexpr bool holds_python = true;  // its embedder
    kvstore::SemanticStore store;
};

// Declared ahead for the same reason as memory_store_spec: the methods use the spec, and the spec
// needs their table.
ClassSpec& semantic_store_spec();

// Returns a copy of the store object. It was built from a shared store pointer, so a put through
// the copy reaches the same entries.
kvstore::SemanticStore semantic_of(PyObject* self) {
    Borrow<SemanticValue> me(self, semantic_store_spec());
    return me->store;
}

PyObject* semantic_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"store", "embedder"}, 2, "SemanticStore");
        // Checked before store_of so that a wrong type gets this message and not the one from a
        // failed borrow.
        if (!is_instance(a[0], memory_store_spec()))
            runtime_error("store must be a corvane InMemoryStore (more backends to come)");
        // Shares the store and does not copy it: entries written through the SemanticStore also
        // count in the length of the InMemoryStore.
        kvstore::InMemoryStorePtr store = store_of(a[0]);
        core::EmbeddingsPtr embedder = extract_embeddings(a[1]);
        return create_class_object(SemanticValue{kvstore::SemanticStore(std::move(store), std::move(embedder))}, tp);
    });
}

PyObject* semantic_put(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key", "text", "value", "ttl_ms"}, 3, "put");
        auto sem = semantic_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const std::string text = convert_arg(a, 2, to_string);
        const auto ttl = opt_u64(a, 4);
        const auto ns = parse_namespace(a[0]);
        // Starts as JSON null, which is what gets stored when no value is given; store_value_to_py
        // turns null into None.
        nlohmann::json value;
        if (a.opt(3)) value = store_value_from_py(a[3]);
        value_or_raise(allow_threads([&] { return sem.put(ns, key, text, value, ttl); }));
        Py_RETURN_NONE;
    });
}

PyObject* semantic_get(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key"}, 2, "get");
        auto sem = semantic_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const auto ns = parse_namespace(a[0]);
        // A hit is a pair with the text first and the value second.
        auto got = value_or_raise(allow_threads([&] { return sem.get(ns, key); }));
        if (!got) Py_RETURN_NONE;
        Ref d = Ref::check(PyDict_New());
        set_item(d.get(), "text", from_string(got->first, "store text"));
        set_item(d.get(), "value", store_value_to_py(got->second));
        return d.release();
    });
}

PyObject* semantic_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "key"}, 2, "delete");
        auto sem = semantic_of(self);
        const std::string key = convert_arg(a, 1, to_string);
        const auto ns = parse_namespace(a[0]);
        const bool removed = value_or_raise(allow_threads([&] { return sem.remove(ns, key); }));
        return PyBool_FromLong(removed ? 1 : 0);
    });
}

PyObject* semantic_search(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"namespace", "query", "k"}, 2, "search");
        auto sem = semantic_of(self);
        const std::string query = convert_arg(a, 1, to_string);
        // The default of 5 is repeated in the method's signature text, so change both together. A
        // given 0 is passed on as 0.
        const uint64_t k = a[2] ? convert_arg(a, 2, to_u64) : 5;
        const auto ns = parse_namespace(a[0]);
        auto hits = value_or_raise(allow_threads([&] { return sem.search(ns, query, k); }));
        Ref out = Ref::check(PyList_New(Py_ssize_t(hits.size())));
        for (std::size_t i = 0; i < hits.size(); ++i) {
            const auto& h = hits[i];
            // Each hit gets its own Ref, so a field that fails to convert releases this dict as
            // well as the list built so far.
            Ref d = Ref::check(PyDict_New());
            set_item(d.get(), "namespace", namespace_to_py(h.namespace_));
            set_item(d.get(), "key", from_string(h.key, "store key"));
            set_item(d.get(), "text", from_string(h.text, "store text"));
            set_item(d.get(), "value", store_value_to_py(h.value));
            set_item(d.get(), "score", PyFloat_FromDouble(double(h.score)));
            set_item(d.get(), "created_at_ms", PyLong_FromUnsignedLongLong(h.created_at_ms));
            set_item(d.get(), "updated_at_ms", PyLong_FromUnsignedLongLong(h.updated_at_ms));
            // release gives the reference up to the list, since PyList_SetItem takes it over; hits
            // keep the order in which the store returned them.
            if (PyList_SetItem(out.get(), Py_ssize_t(i), d.release()) < 0) throw PyErrSet{};
        }
        return out.release();
    });
}

PyObject* semantic_repr(PyObject*) {
    // A fixed text that does not look at the instance, so no borrow is needed.
    return guard([&]() -> PyObject* { return from_string("SemanticStore()"); });
}

// ------------------------------------------------------------------------------------- tables

PyMethodDef kStoreMethods[] = {
    {"put", fn(&store_put), kKw,
     "put($self, namespace, key, value, ttl_ms=None)\n--\n\n"
     "Insert / replace a JSON document at `(namespace, key)`. `ttl_ms` is\n"
     "relative-from-now milliseconds; omit for non-expiring entries."},
    {"get", fn(&store_get), kKw,
     "get($self, namespace, key)\n--\n\n"
     "Fetch the document at `(namespace, key)`. Returns `None` if absent or\nexpired."},
    {"delete", fn(&store_delete), kKw,
     "delete($self, namespace, key)\n--\n\nDelete `(namespace, key)`. Returns True if it existed."},
    {"pop", fn(&store_pop), kKw, "pop($self, namespace, key)\n--\n\n"},
    {"search", fn(&store_search), kKw,
     "search($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)\n--\n\n"
     "List items in (or under) a namespace prefix. Filters: `query_text`\n"
     "(substring match, case-insensitive) and `matches` (list of\n"
     "`(json_pointer, expected_value)` tuples). Sort: most-recently-updated\nfirst."},
    {"list_namespaces", fn(&store_list_namespaces), kKw,
     "list_namespaces($self, prefix=None, limit=None)\n--\n\n"
     "List the distinct namespaces under a prefix. Useful for tenant\n"
     "discovery (e.g. all users with stored memory)."},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults written in these signatures are only shown in the help; the functions above apply
// the real ones.
PyMethodDef kSemanticMethods[] = {
    {"put", fn(&semantic_put), kKw,
     "put($self, namespace, key, text, value=None, ttl_ms=None)\n--\n\n"
     "Embed `text`, store at `(namespace, key)` alongside `value`.\n"
     "Subsequent `search(namespace, query)` calls rank by cosine\n"
     "similarity between `embed(query)` and stored embeddings."},
    {"get", fn(&semantic_get), kKw,
     "get($self, namespace, key)\n--\n\n"
     "Fetch `(namespace, key)`: a dict of \"text\" and \"value\", or `None`.\n"
     "The internal `_emb` / `_text` wrapper is stripped before return."},
    {"delete", fn(&semantic_delete), kKw,
     "delete($self, namespace, key)\n--\n\nDelete `(namespace, key)`. True if it existed."},
    {"search", fn(&semantic_search), kKw,
     "search($self, namespace, query, k=5)\n--\n\n"
     "Cosine top-k under the namespace prefix. Returns a list of dicts with\n"
     "\"namespace\", \"key\", \"text\", \"value\", \"score\", \"created_at_ms\" and\n"
     "\"updated_at_ms\", sorted by score descending."},
    {nullptr, nullptr, 0, nullptr},
};

// Built on first use and kept for the life of the process. store_len fills both length slots, so
// the object has a length through the sequence as well as the mapping protocol.
ClassSpec& memory_store_spec() {
    static ClassSpec spec = make_class<StoreValue>(
        "InMemoryStore", "corvane.store", kStoreMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&store_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&store_repr)},
         {Py_sq_length, reinterpret_cast<void*>(&store_len)},
         {Py_mp_length, reinterpret_cast<void*>(&store_len)}});
    return spec;
}

// This class gets no length slot, so len() works on the InMemoryStore below it but not on a
// SemanticStore.
ClassSpec& semantic_store_spec() {
    static ClassSpec spec = make_class<SemanticValue>(
        "SemanticStore", "corvane.store", kSemanticMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&semantic_new)}, {Py_tp_repr, reinterpret_cast<void*>(&semantic_repr)}});
    return spec;
}

CORVANE_REGISTER_CLASS(memory_store_spec());
CORVANE_REGISTER_CLASS(semantic_store_spec());

}  // namespace
}  // namespace corvane::py
