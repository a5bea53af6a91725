#include "python/documents.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace corvane::py {

PyObject* dict_get(PyObject* dict, const char* key) {
    PyObject* k = PyUnicode_FromString(key);
    if (!k) throw PyErrSet{};
    PyObject* v = PyDict_GetItemWithError(dict, k);
    Py_DECREF(k);
    if (!v && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

namespace {

using json = nlohmann::json;

json metadata_from_py(PyObject* dict) {
    json out = json::object();
    const Py_ssize_t size = PyDict_Size(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        Ref hold_key = Ref::borrow(key), hold_value = Ref::borrow(value);  // str() may drop them
        std::string k = to_string(key);
        Ref text = Ref::check(PyObject_Str(value));
        out[std::move(k)] = to_string(text.get());
        if (PyDict_Size(dict) != size) throw Fault("dictionary changed size during iteration");
    }
    return out;
}

// The four keys of a document dict, made once and kept for the life of the process: results are
// converted with the interpreter lock held, so every object not made there lets other threads run.
struct Keys {
    PyObject *content, *id, *score, *metadata;
};

const Keys& keys() {
    static const Keys k = [] {
        Keys made{PyUnicode_InternFromString("content"), PyUnicode_InternFromString("id"),
                  PyUnicode_InternFromString("score"), PyUnicode_InternFromString("metadata")};
        if (!made.content || !made.id || !made.score || !made.metadata) throw Fault("could not create a Python str");
        return made;
    }();
    return k;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (PyDict_SetItem(dict, key, v.get()) < 0) throw PyErrSet{};
}

}  // namespace

std::vector<core::Document> documents_from_py(PyObject* list) {
    const Py_ssize_t start = PyList_Size(list);
    std::vector<core::Document> out;
    out.reserve(std::size_t(start));
    for (Py_ssize_t i = 0; i < std::min(start, PyList_Size(list)); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(list, i));
        PyObject* d = item.get();
        if (!PyDict_Check(d)) value_error("doc must be dict");
        core::Document doc;
        PyObject* content = dict_get(d, "content");
        if (!content) value_error("missing 'content'");
        doc.content = to_string(content);
        if (PyObject* id = dict_get(d, "id")) doc.id = to_string(id);
        if (PyObject* meta = dict_get(d, "metadata")) {
            if (!PyDict_Check(meta)) value_error("metadata must be dict");
            Ref hold = Ref::borrow(meta);
            doc.metadata = metadata_from_py(meta);
        }
        out.push_back(std::move(doc));
    }
    return out;
}

PyObject* documents_to_py(std::vector<core::Document> documents) {
    const Keys& k = keys();
    Ref list = Ref::check(PyList_New(Py_ssize_t(documents.size())));
    std::string text;
    Py_ssize_t at = 0;
    for (auto& doc : documents) {
        Ref d = Ref::check(PyDict_New());
        set_item(d.get(), k.content, from_string(doc.content, "document content"));
        if (doc.id) set_item(d.get(), k.id, from_string(*doc.id, "document id"));
        if (doc.score) {
            PyObject* f = PyFloat_FromDouble(static_cast<double>(*doc.score));
            if (!f) throw PyErrSet{};
            set_item(d.get(), k.score, f);
        }
        Ref meta = Ref::check(PyDict_New());
        const json& m = doc.metadata.get();
        if (m.is_object()) {
            for (auto it = m.begin(); it != m.end(); ++it) {
                Ref key = Ref::steal(from_string(it.key(), "metadata key"));
                Ref value;
                if (it->is_string()) {
                    value = Ref::steal(from_string(it->get_ref<const std::string&>(), "metadata value"));
                } else {
                    text.clear();
                    core::json_dump_to(text, *it);
                    value = Ref::steal(from_string(text));
                }
                if (PyDict_SetItem(meta.get(), key.get(), value.get()) < 0) throw PyErrSet{};
            }
        }
        set_item(d.get(), k.metadata, meta.release());
        PyList_SetItem(list.get(), at++, d.release());
    }
    return list.release();
}

}  // namespace corvane::py
