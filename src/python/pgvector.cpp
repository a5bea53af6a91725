// corvane.retrieval.PgVectorStore: a PostgreSQL table with pgvector, made by `connect`.
#include <Python.h>

#include "python/convert.hpp"
#include "python/retrieval.hpp"
#include "python/runtime.hpp"
#include "vectorstores/pgvector/pgvector_store.hpp"

namespace corvane::py {
namespace {


// The way Python gets a store from this class: a static method, so its first parameter is unused,
// with all three arguments required. A failed connection raises RuntimeError and no object is
// created.
PyObject* pg_connect(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"dsn", "table", "dim"}, 3, "connect");
        std::string dsn = convert_arg(a, 0, to_string);
        std::string table = convert_arg(a, 1, to_string);
        const std::uint64_t dim = convert_arg(a, 2, to_u64);
        // Connecting may wait on the network, so it runs without the interpreter lock. The strings
        // are C++ copies by now and can be moved in without touching Python objects.
        auto store = allow_threads(
            [&] { return vectorstores::PgVectorStore::connect(std::move(dsn), std::move(table), dim); });
        if (!store) runtime_error(store.error().to_string());
        return py_new(pg_vector_store_spec(), VectorStoreValue{std::move(*store)});
    });
}

// This and the next two methods only bind the shared vector-store helpers to this class; argument
// handling and results are defined there.
PyObject* pg_add(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_add<VectorStoreValue>(self, args, kw, pg_vector_store_spec());
}
PyObject* pg_search(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_similarity_search<VectorStoreValue>(self, args, kw, pg_vector_store_spec());
}
PyObject* pg_delete(PyObject* self, PyObject* args, PyObject* kw) {
    return vector_store_delete<VectorStoreValue>(self, args, kw, pg_vector_store_spec());
}

// The null row ends the table for CPython and must stay last.
PyMethodDef kPgMethods[] = {
    {"connect", fn(&pg_connect), kKw | METH_STATIC,
     "connect(dsn, table, dim)\n--\n\n"
     "Connect to PostgreSQL and make sure the table exists. Construction that waits on the network\n"
     "is awkward from Python, so the class offers this one synchronous connect-and-initialise call;\n"
     "it blocks with the interpreter lock released. `table` is `name` or `schema.name` (a part\n"
     "that needs quoting is passed with its double quotes); `dsn` is a URL or key=value pairs, and\n"
     "its `sslmode` decides TLS (default prefer)."},
    {"add", fn(&pg_add), kKw, "add($self, docs, embeddings)\n--\n\n"},
    {"similarity_search", fn(&pg_search), kKw, "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"},
    {"delete", fn(&pg_delete), kKw, "delete($self, ids)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

CORVANE_REGISTER_CLASS(pg_vector_store_spec());

}  // namespace

// Stands outside the unnamed namespace because the header's users need it too. The local static is
// built on the first call, and later calls return the same object.
ClassSpec& pg_vector_store_spec() {
    static ClassSpec spec = make_class<VectorStoreValue>("PgVectorStore", "corvane.retrieval", kPgMethods);
    return spec;
}

}  // namespace corvane::py
