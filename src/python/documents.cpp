#include "python/documents.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "python/convert.hpp"

namespace corvane::py {

namespace {

using json = nlohmann::json;

json metadata_from_py(PyObject* dict, MetadataValues values) {
    if (values == MetadataValues::Json) return dict_to_json_object(dict);
    json out = json::object();
    for_each_entry(dict, [&](PyObject* key, PyObject* value) {
        std::string k = to_string(key);
        Ref text = Ref::check(PyObject_Str(value));
        out[std::move(k)] = to_string(text.get());
    });
    return out;
}

// Owns one new reference; the lock is held wherever these conversions run.
struct Owned {
    PyObject* p;
    explicit Owned(PyObject* o) : p(o) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(p); }
    PyObject* release() { return std::exchange(p, nullptr); }
};

// A new object, or the Python error of its creation.
PyObject* made(PyObject* o) {
    if (!o) throw PyErrSet{};
    return o;
}

// One metadata value as its Python value: the common scalars here, the rest through json_to_py.
PyObject* value_to_py(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return from_string(v.get_ref<const std::string&>(), "metadata value");
        case json::value_t::number_unsigned:
            return made(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
        case json::value_t::number_integer:
            return made(PyLong_FromLongLong(v.get<std::int64_t>()));
        default:
            return json_to_py(v);
    }
}

// One metadata value as text: a JSON string gives its text, any other value its compact JSON text.
PyObject* value_to_text(const json& v, std::string& scratch) {
    if (v.is_string()) return from_string(v.get_ref<const std::string&>(), "metadata value");
    scratch.clear();
    core::json_dump_to(scratch, v);
    return from_string(scratch, "metadata value");
}

// Documents of one batch mostly share their metadata keys (a CSV file's headers, a service's
// fields), and a map visits them in the same order: each key object of the previous document is
// reused when the key at the same place is the same, instead of making the str again.
class KeyCache {
    static PyObject* new_ref(PyObject* o) {
        Py_INCREF(o);
        return o;
    }

public:
    PyObject* get(std::size_t at, const std::string& key) {
        if (at < keys_.size() && *keys_[at].first == key) return new_ref(keys_[at].second);
        PyObject* k = from_string(key, "metadata key");
        if (at < keys_.size()) {
            Py_DECREF(keys_[at].second);
            keys_[at] = {&key, new_ref(k)};
        } else if (at == keys_.size()) {
            keys_.emplace_back(&key, new_ref(k));
        }
        return k;
    }
    // The compared strings belong to documents that live until the conversion ends.
    ~KeyCache() {
        for (auto& [text, object] : keys_) Py_DECREF(object);
    }

private:
    std::vector<std::pair<const std::string*, PyObject*>> keys_;
};

PyObject* metadata_to_py(const json& m, MetadataValues values, KeyCache& cache, std::string& scratch) {
    Owned meta(made(PyDict_New()));
    if (!m.is_object()) return meta.release();
    std::size_t at = 0;
    for (const auto& [key, value] : m.get_ref<const json::object_t&>()) {
        Owned k(cache.get(at++, key));
        Owned v(values == MetadataValues::Json ? value_to_py(value) : value_to_text(value, scratch));
        if (PyDict_SetItem(meta.p, k.p, v.p) < 0) throw PyErrSet{};
    }
    return meta.release();
}

void set_owned(PyObject* dict, PyObject* key, PyObject* value) {
    Owned v(value);
    if (PyDict_SetItem(dict, key, v.p) < 0) throw PyErrSet{};
}

}  // namespace

const DocumentKeys& document_keys() {
    static const DocumentKeys k = [] {
        DocumentKeys made{PyUnicode_InternFromString("content"), PyUnicode_InternFromString("id"),
                          PyUnicode_InternFromString("score"), PyUnicode_InternFromString("metadata")};
        if (!made.content || !made.id || !made.score || !made.metadata) throw Fault("could not create a Python str");
        return made;
    }();
    return k;
}

std::vector<core::Document> documents_from_py(PyObject* list, MetadataValues values) {
    std::vector<core::Document> out;
    for_each_item(list, [&](std::size_t n) { out.reserve(n); }, [&](PyObject* d) {
        if (!PyDict_Check(d)) value_error("doc must be dict");
        core::Document doc;
        Ref content = dict_get(d, "content");
        if (!content) value_error("missing 'content'");
        doc.content = to_string(content.get());
        if (Ref id = dict_get(d, "id")) doc.id = to_string(id.get());
        if (Ref meta = dict_get(d, "metadata")) {
            if (!PyDict_Check(meta.get())) value_error("metadata must be dict");
            doc.metadata = metadata_from_py(meta.get(), values);
        }
        out.push_back(std::move(doc));
    });
    return out;
}

PyObject* documents_to_py(std::vector<core::Document> documents, MetadataValues values) {
    const DocumentKeys& k = document_keys();
    Owned list(made(PyList_New(Py_ssize_t(documents.size()))));
    KeyCache cache;
    std::string scratch;
    Py_ssize_t at = 0;
    for (const auto& doc : documents) {
        Owned d(made(PyDict_New()));
        set_owned(d.p, k.content, from_string(doc.content, "document content"));
        if (doc.id) set_owned(d.p, k.id, from_string(*doc.id, "document id"));
        if (doc.score) set_owned(d.p, k.score, made(PyFloat_FromDouble(static_cast<double>(*doc.score))));
        set_owned(d.p, k.metadata, metadata_to_py(doc.metadata.get(), values, cache, scratch));
        PyList_SetItem(list.p, at++, d.release());
    }
    return list.release();
}

}  // namespace corvane::py
