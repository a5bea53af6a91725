/*
 * Converts chat values between Python dicts and core records. On the way in, a message list is
 * walked item by item, and a message's content becomes one text part or a sequence of typed parts,
 * validated before they are stored. On the way out, fresh dicts are filled through one helper that
 * takes over the references it is given. The lookups share a set of interned key strings built on
 * first use. Failures leave as C++ exceptions, so half-built results are released by their owners
 * during unwinding.
 */
#include "python/messages.hpp"

#include <fmt/core.h>

#include "python/convert.hpp"

namespace corvane::py {
namespace {

// Keys are looked up with interned strs made once.
PyObject* key(const char* text) {
    // The new reference is kept for the life of the process; nothing releases it.
    PyObject* k = PyUnicode_InternFromString(text);
    if (!k) throw Fault(std::string("could not intern ") + text);
    return k;
}

struct Keys {
    PyObject* role = key("role");
    PyObject* content = key("content");
    PyObject* cache = key("cache");
    PyObject* type = key("type");
    PyObject* text = key("text");
    PyObject* image = key("image");
    PyObject* image_url = key("image_url");
    PyObject* url = key("url");
    PyObject* media_type = key("media_type");
    PyObject* data = key("data");
};

// Built on first call rather than at load time, because interning needs a running interpreter.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Recognises NumPy's boolean scalar by the module and name of its type, so NumPy need not be
// imported or linked. The match is on the exact type: a subclass defined in another module gives
// false.
bool is_numpy_bool(PyObject* o) {
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
    PyObject* m = PyObject_GetAttrString(tp, "__module__");
    PyObject* n = m ? PyObject_GetAttrString(tp, "__name__") : nullptr;
    bool yes = m && n && PyUnicode_Check(m) && PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(m, "numpy") == 0 &&
               (PyUnicode_CompareWithASCIIString(n, "bool_") == 0 || PyUnicode_CompareWithASCIIString(n, "bool") == 0);
    Py_XDECREF(m);
    Py_XDECREF(n);
    // A failed attribute lookup counts as "not a NumPy bool", so its exception must not stay
    // pending for the next API call.
    PyErr_Clear();
    return yes;
}

// Reads the optional marker strictly, without Python truthiness: an absent key, 1 or "yes" gives
// false and raises nothing, while True or a true NumPy bool gives true.
bool cache_flag(PyObject* v) {
    if (!v) return false;
    if (PyBool_Check(v)) return v == Py_True;
    if (!is_numpy_bool(v)) return false;
    int t = PyObject_IsTrue(v);
    if (t < 0) throw PyErrSet{};
    return t == 1;
}

// Picks the part by its "type" string and reads the fields of that kind alone. For example,
// {"type": "text", "text": "hi"} becomes a TextPart holding "hi". A kind such as "audio" reaches
// the last line, which raises; no branch returns an empty part.
core::ContentPart part_from_py(PyObject* part) {
    const Keys& k = keys();
    if (!PyDict_Check(part)) value_error("each content part must be a dict");
    Ref type = dict_get(part, k.type);
    if (!type) value_error("part missing 'type'");
    std::string kind = to_string(type.get());
    if (kind == "image_url") {
        Ref inner = dict_get(part, k.image_url);
        if (!inner) value_error("image_url part missing 'image_url'");
        if (!PyDict_Check(inner.get())) value_error("'image_url' must be a dict");
        Ref url = dict_get(inner.get(), k.url);
        if (!url) value_error("image_url missing 'url'");
        return core::ImagePart{core::ImageUrl{to_string(url.get())}};
    }
    if (kind == "image") {
        Ref inner = dict_get(part, k.image);
        if (!inner) value_error("image part missing 'image'");
        if (!PyDict_Check(inner.get())) value_error("'image' must be a dict");
        Ref media_type = dict_get(inner.get(), k.media_type);
        if (!media_type) value_error("image missing 'media_type'");
        // Converted before 'data' is looked up, so a dict lacking both fields is reported for
        // 'media_type'.
        std::string mt = to_string(media_type.get());
        Ref data = dict_get(inner.get(), k.data);
        if (!data) value_error("image missing 'data'");
        return core::ImagePart{core::ImageBase64{std::move(mt), to_string(data.get())}};
    }
    if (kind == "text") {
        Ref text = dict_get(part, k.text);
        if (!text) value_error("text part missing 'text'");
        return core::TextPart{to_string(text.get())};
    }
    value_error(fmt::format("unknown part type: {}", kind));
}

// Reads role, content and cache and ignores other keys. The checks run in that order, so a message
// with several mistakes reports the earliest one.
core::Message message_from_py(PyObject* item) {
    const Keys& k = keys();
    if (!PyDict_Check(item)) value_error("message must be dict");
    Ref role_obj = dict_get(item, k.role);
    if (!role_obj) value_error("missing 'role'");
    std::string role_text = to_string(role_obj.get());
    auto role = core::role_from_text(role_text);
    if (!role) value_error(fmt::format("bad role: {}", role_text));
    Ref content = dict_get(item, k.content);
    if (!content) value_error("missing 'content'");

    core::Message m;
    m.role = *role;
    // The temporary Ref lives until the end of this statement, which keeps the raw pointer valid
    // while cache_flag looks at it.
    m.cache = cache_flag(dict_get(item, k.cache).get());
    if (PyUnicode_Check(content.get())) {
        // A plain string is stored as a single text part, even when empty, so later code sees one
        // content form.
        m.content.emplace_back(core::TextPart{to_string(content.get())});
    } else if (PyList_Check(content.get())) {
        for_each_item(content.get(), [&](std::size_t n) { m.content.reserve(n); },
                      [&](PyObject* part) { m.content.push_back(part_from_py(part)); });
    } else {
        value_error("'content' must be a string or list of part dicts");
    }
    return m;
}

// Takes over the caller's reference to `value` and drops it whether or not the insertion works,
// since the dict holds its own. A null `value` means that creating it failed with a Python error
// set, which lets callers nest the creating call directly in the argument.
void set_item(PyObject* dict, const char* k, PyObject* value) {
    if (!value) throw PyErrSet{};
    int rc = PyDict_SetItemString(dict, k, value);
    Py_DECREF(value);
    if (rc < 0) throw PyErrSet{};
}

PyObject* new_u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }

}  // namespace

std::vector<core::Message> messages_from_py(PyObject* list) {
    std::vector<core::Message> out;
    for_each_item(list, [&](std::size_t n) { out.reserve(n); },
                  [&](PyObject* item) { out.push_back(message_from_py(item)); });
    return out;
}

PyObject* message_to_py(const std::vector<core::Message>& messages) {
    Ref list = Ref::check(PyList_New(0));
    for (const auto& m : messages) {
        Ref d = Ref::check(PyDict_New());
        set_item(d.get(), "role", from_string(core::role_text(m.role)));
        // The content goes out as one string from message_text, not as the list of part dicts that
        // message_from_py also accepts.
        set_item(d.get(), "content", from_string(core::message_text(m)));
        // True needs an extra reference because set_item drops one. The key is left out when the
        // flag is false, which cache_flag reads back as false.
        if (m.cache) set_item(d.get(), "cache", (Py_INCREF(Py_True), Py_True));
        if (m.tool_call_id) set_item(d.get(), "tool_call_id", from_string(*m.tool_call_id));
        // Append takes its own reference, so `d` still releases its one at the end of the loop
        // body.
        if (PyList_Append(list.get(), d.get()) < 0) throw PyErrSet{};
    }
    return list.release();
}

PyObject* chat_response_to_py(const core::ChatResponse& r) {
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "text", from_string(core::message_text(r.message)));
    set_item(d.get(), "finish_reason", from_string(core::finish_reason_text(r.finish_reason)));
    Ref u = Ref::check(PyDict_New());
    set_item(u.get(), "prompt", new_u32(r.usage.prompt));
    set_item(u.get(), "completion", new_u32(r.usage.completion));
    set_item(u.get(), "total", new_u32(r.usage.total));
    set_item(u.get(), "cache_creation", new_u32(r.usage.cache_creation));
    set_item(u.get(), "cache_read", new_u32(r.usage.cache_read));
    // Ownership of the finished inner dict passes to set_item; without release() it would be
    // dropped twice.
    set_item(d.get(), "usage", u.release());
    set_item(d.get(), "model", from_string(r.model));
    return d.release();
}

}  // namespace corvane::py
