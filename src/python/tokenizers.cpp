// corvane.tokenizers: token counts and trimming for plain {role, content} message dicts. The
// arguments are read with the interpreter lock held; the count itself runs on the calling thread
// with the lock released (over text borrowed from a UTF-8 copy or copied into the messages), so
// threads counting at once use as many cores.
#include <string>
#include <vector>

#include "core/records.hpp"
#include "python/convert.hpp"
#include "python/frame.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"
#include "tokenizers/token_count.hpp"

namespace corvane::py {
namespace {

// The tokenizer functions' own reading of a conversation: a dict with a str "role" and a str
// "content" per message, nothing else. Stricter than the chat converter: no content lists.
std::vector<core::Message> token_messages_from_py(PyObject* list) {
    std::vector<core::Message> out;
    for_each_item(list, [&](std::size_t n) { out.reserve(n); }, [&](PyObject* item) {
        if (!PyDict_Check(item)) value_error("message must be dict");
        Ref role_obj = dict_get(item, "role");
        if (!role_obj) value_error("missing 'role'");
        const std::string role_text = to_string(role_obj.get());
        Ref content_obj = dict_get(item, "content");
        if (!content_obj) value_error("missing 'content'");
        std::string content = to_string(content_obj.get());
        const auto role = core::role_from_text(role_text);
        if (!role) value_error("bad role: " + role_text);
        core::Message m;
        m.role = *role;
        m.content.emplace_back(core::TextPart{std::move(content)});
        out.push_back(std::move(m));
    });
    return out;
}

// The UTF-8 form of a str argument, kept in a bytes object that this holds (no second copy).
struct Utf8Arg {
    Ref bytes;
    std::string_view text;
};

Utf8Arg utf8_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyUnicode_Check(o)) raise_mismatch(o, "PyString");
        Utf8Arg out{Ref::check(PyUnicode_AsUTF8String(o)), {}};
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(out.bytes.get(), &data, &len) < 0) throw PyErrSet{};
        out.text = std::string_view(data, std::size_t(len));
        return out;
    });
}

PyObject* count_tokens_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "text"}, 2, "count_tokens");
        const std::string model = convert_arg(a, 0, to_string);
        const Utf8Arg text = utf8_arg(a, 1);
        const std::uint64_t n = without_lock([&] { return tokenizers::count_tokens(model, text.text); });
        return PyLong_FromUnsignedLongLong(n);
    });
}

PyObject* count_message_tokens_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "messages"}, 2, "count_message_tokens");
        const std::string model = convert_arg(a, 0, to_string);
        PyObject* list = list_arg(a, 1);
        const std::vector<core::Message> messages = token_messages_from_py(list);
        const std::uint64_t n = without_lock([&] { return tokenizers::count_message_tokens(model, messages); });
        return PyLong_FromUnsignedLongLong(n);
    });
}

PyObject* trim_messages_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "messages", "max_tokens"}, 3, "trim_messages");
        const std::string model = convert_arg(a, 0, to_string);
        PyObject* list = list_arg(a, 1);
        const uint64_t max_tokens = convert_arg(a, 2, to_u64);
        const std::vector<core::Message> messages = token_messages_from_py(list);
        const std::vector<core::Message> kept =
            without_lock([&] { return tokenizers::trim_messages(model, messages, max_tokens); });
        Ref out = Ref::check(PyList_New(Py_ssize_t(kept.size())));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            Ref d = Ref::check(PyDict_New());
            Ref role = Ref::check(from_string(core::role_text(kept[i].role)));
            Ref content = Ref::check(from_string(core::message_text(kept[i])));
            if (PyDict_SetItemString(d.get(), "role", role.get()) < 0 ||
                PyDict_SetItemString(d.get(), "content", content.get()) < 0)
                throw PyErrSet{};
            PyList_SetItem(out.get(), Py_ssize_t(i), d.release());  // steals
        }
        return out.release();
    });
}

PyMethodDef kCountTokens = {
    "count_tokens", fn(&count_tokens_fn), kKw,
    "count_tokens(model, text)\n--\n\nCount tokens for `text` under `model`. OpenAI models are counted "
    "with their BPE encodings; other model names get an estimate from the text's length."};
PyMethodDef kCountMessageTokens = {
    "count_message_tokens", fn(&count_message_tokens_fn), kKw,
    "count_message_tokens(model, messages)\n--\n\nCount tokens across a list of message dicts "
    "(`{role, content}`). Includes\nper-message overhead modeled on OpenAI's accounting."};
PyMethodDef kTrimMessages = {
    "trim_messages", fn(&trim_messages_fn), kKw,
    "trim_messages(model, messages, max_tokens)\n--\n\nDrop oldest non-system messages until under "
    "`max_tokens`. Always keeps\nsystem messages + the last message. Returns the trimmed list of dicts."};

}  // namespace

CORVANE_REGISTER_FUNCTION("tokenizers", kCountTokens);
CORVANE_REGISTER_FUNCTION("tokenizers", kCountMessageTokens);
CORVANE_REGISTER_FUNCTION("tokenizers", kTrimMessages);

}  // namespace corvane::py
