// corvane.middleware: the three middlewares, chains of them, and MiddlewareChat, a chat model that
// runs a chain around another (taken by agents and wrappers through extract_chat_model).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/middleware.hpp"
#include "python/chat_model.hpp"

namespace corvane::py {
namespace {

// The Python objects wrap a shared core handle, so a middleware added to a chain stays alive there
// after its Python object is gone.
struct LoggingValue {
    core::MiddlewarePtr mw;
};
struct SystemPromptValue {
    std::string prompt;  // for the repr
    core::MiddlewarePtr mw;
};
struct WindowValue {
    core::MiddlewarePtr mw;
    // May differ from what the core middleware uses: window_new raises 0 to 1 for the core but
    // keeps 0 here.
    std::uint64_t keep_last;  // as passed, for the repr
};
struct ChainValue {
    core::MiddlewareChain chain;
};

// Declared ahead because the dependency is circular: the functions below need the specs to check
// and borrow objects, and the spec bodies take the addresses of those functions.
ClassSpec& logging_spec();
ClassSpec& system_prompt_spec();
ClassSpec& window_spec();
ClassSpec& chain_spec();

// The first `n` code points of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // `i` counts bytes and `count` counts code points. For "éa" (bytes C3 A9 61) and n = 1, the
    // lead byte moves i to 1, the continuation byte A9 moves it to 2, and the result is the two
    // bytes of "é". A shorter text comes back whole. The result is a view into the caller's text,
    // so it must not outlive it.
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// Double quotes around the text, with backslash escapes for quotes, backslashes and control
// characters.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Made unsigned before the range test: where char is signed, bytes from 0x80 up would be
        // negative, pass as below 0x20 and break multi-byte characters apart.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", unsigned(c));
                else out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// The core handle of a middleware object, tried in a fixed class order (subclasses included).
core::MiddlewarePtr extract_middleware(PyObject* o) {
    // The handle is copied out while the temporary Borrow still exists, so the caller holds the
    // middleware without keeping the Python object borrowed. Adding one object to two chains makes
    // both share the same core instance. A new middleware class needs its own line here, or chains
    // will refuse it.
    if (is_instance(o, logging_spec())) return Borrow<LoggingValue>(o, logging_spec())->mw;
    if (is_instance(o, window_spec())) return Borrow<WindowValue>(o, window_spec())->mw;
    if (is_instance(o, system_prompt_spec())) return Borrow<SystemPromptValue>(o, system_prompt_spec())->mw;
    value_error(
        "expected a corvane middleware instance (LoggingMiddleware, MessageWindowMiddleware, "
        "SystemPromptMiddleware)");
}

// ------------------------------------------------------------------------------ middlewares

PyObject* logging_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // No parameters are declared; building Args is still needed to check what the caller
        // passed.
        Args a(args, kw, {}, 0, "LoggingMiddleware");
        // Passing `tp` on, rather than the spec's own type, lets a Python subclass get an instance
        // of itself.
        return create_class_object(LoggingValue{std::make_shared<core::LoggingMiddleware>()}, tp);
    });
}

PyObject* logging_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return from_string("LoggingMiddleware()"); });
}

PyObject* system_prompt_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"prompt"}, 1, "SystemPromptMiddleware");
        std::string prompt = convert_arg(a, 0, to_string);
        // Must come before the next line, which moves `prompt` away into the Python value kept for
        // the repr.
        auto mw = std::make_shared<core::SystemPromptMiddleware>(prompt);
        return create_class_object(SystemPromptValue{std::move(prompt), std::move(mw)}, tp);
    });
}

PyObject* system_prompt_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SystemPromptValue> me(self, system_prompt_spec());
        // The text is cut to 40 code points before it is quoted, so escapes can make the printed
        // form longer than 40 and an escape is not split. Nothing marks that a longer prompt was
        // cut.
        return from_string(fmt::format("SystemPromptMiddleware({})", quoted(first_chars(me->prompt, 40))));
    });
}

// Keeps two forms of the number: the caller's own for the repr, and one raised to at least 1 for
// the core middleware. With keep_last=0 the core gets 1 and the repr prints keep_last=0; with 5
// both are 5.
PyObject* window_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"keep_last"}, 1, "MessageWindowMiddleware");
        PyObject* v = a[0];
        // The callback does nothing but raise; going through convert_arg makes the mismatch carry
        // the argument's name. The check wants a real int or a subclass, bool included, so an
        // object that merely offers __index__ is refused.
        if (!PyLong_Check(v)) convert_arg(a, 0, [](PyObject* o) -> std::uint64_t { raise_mismatch(o, "int"); });
        const std::uint64_t keep_last = to_u64(v);  // OverflowError, not naming the argument
        auto mw = std::make_shared<core::MessageWindowMiddleware>(std::max<std::uint64_t>(keep_last, 1));
        return create_class_object(WindowValue{std::move(mw), keep_last}, tp);
    });
}

PyObject* window_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<WindowValue> me(self, window_spec());
        return from_string(fmt::format("MessageWindowMiddleware(keep_last={})", me->keep_last));
    });
}

// ------------------------------------------------------------------------------------ chain

PyObject* chain_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "MiddlewareChain");
        return create_class_object(ChainValue{}, tp);
    });
}

// Shared body of `with_` and `append`; `fname` makes argument errors name the method that was
// called. It runs inside the guard of its callers and has none of its own, so exceptions pass
// through it.
void chain_append(PyObject* self, PyObject* args, PyObject* kw, const char* fname) {
    Args a(args, kw, {"middleware"}, 1, fname);
    // The extra `true` sets this borrow apart from those of the read-only methods below, since the
    // chain is changed through it.
    Borrow<ChainValue> me(self, chain_spec(), true);
    // Extracted before the append, so an object that is not a middleware leaves the chain as it
    // was.
    core::MiddlewarePtr mw = extract_middleware(a[0]);
    me->chain.append(std::move(mw));
}

PyObject* chain_with(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        chain_append(self, args, kw, "with_");
        // Returns the same object with a new reference, not a copy: after b = a.with_(m), a and b
        // are one chain and both show m.
        return Py_NewRef(self);
    });
}

PyObject* chain_append_method(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        chain_append(self, args, kw, "append");
        Py_RETURN_NONE;
    });
}

PyObject* chain_names(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChainValue> me(self, chain_spec());
        auto names = me->chain.names();
        Ref list = Ref::check(PyList_New(Py_ssize_t(names.size())));
        // PyList_SetItem takes over the reference from from_string, so no release follows. The
        // list was created at its final length, so the indexes must cover every slot before it is
        // handed out.
        for (std::size_t i = 0; i < names.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), from_string(names[i]));
        return list.release();
    });
}

// Fills the sequence length slot, which serves len(chain) and also makes an empty chain false in a
// Python condition.
Py_ssize_t chain_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        Borrow<ChainValue> me(self, chain_spec());
        return Py_ssize_t(me->chain.length());
    });
}

PyObject* chain_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChainValue> me(self, chain_spec());
        // Names are joined in the order the chain gives them: two middlewares named a and b print
        // as MiddlewareChain(a, b), an empty chain as MiddlewareChain().
        return from_string(fmt::format("MiddlewareChain({})", fmt::join(me->chain.names(), ", ")));
    });
}

// ------------------------------------------------------------------------- MiddlewareChat

PyObject* middleware_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "chain"}, 2, "MiddlewareChat");
        // Declared outside the callback so that the borrow lasts until the wrapper is built; one
        // made inside would end before the chain is read.
        Borrow<ChainValue> chain;
        // The work is done by take(), and the returned 0 just gives convert_arg a value. Running
        // it there ties a wrong type to the 'chain' argument. This comes before the model is
        // extracted, so with two bad arguments the chain is the one reported.
        convert_arg(a, 1, [&](PyObject* o) {
            chain.take(o, chain_spec());
            return 0;
        });
        core::ChatModelPtr model = extract_chat_model(a[0]);
        // The chain is passed without a move because the Python object still owns it and can be
        // used again; the model handle is local and can be moved.
        auto wrapped = std::make_shared<core::MiddlewareChat>(chain->chain, std::move(model));
        return create_class_object(MiddlewareChatValue{std::move(wrapped)}, tp);
    });
}

// Gives a list with one entry, the name of the wrapped chat, and not the names of the middlewares
// in its chain.
PyObject* middleware_chat_names(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<MiddlewareChatValue> me(self, middleware_chat_spec());
        Ref list = Ref::check(PyList_New(1));
        PyList_SetItem(list.get(), 0, from_string(me->model->name()));
        return list.release();
    });
}

PyObject* middleware_chat_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<MiddlewareChatValue> me(self, middleware_chat_spec());
        return from_string(fmt::format("MiddlewareChat(model={})", me->model->name()));
    });
}

// ---------------------------------------------------------------------------------- tables

PyMethodDef kChainMethods[] = {
    {"with_", fn(&chain_with), kKw,
     "with_($self, middleware)\n--\n\n"
     "Append a middleware to the chain. Returns `self` so callers can chain\n`.with(...).with(...)` fluently."},
    {"append", fn(&chain_append_method), kKw, "append($self, middleware)\n--\n\n"},
    {"names", fn(&chain_names), METH_NOARGS, "names($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kMiddlewareChatMethods[] = {
    {"names", fn(&middleware_chat_names), METH_NOARGS, "names($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The spec is a function-local static, built on first call, so registration and the methods above
// can ask for it in whatever order and get the same one. The module string has to be "corvane."
// plus the submodule whose tree row lists the class, or module_body stops the import.
ClassSpec& logging_spec() {
    static ClassSpec spec = make_class<LoggingValue>("LoggingMiddleware", "corvane.middleware", nullptr, nullptr,
                                                     {{Py_tp_new, reinterpret_cast<void*>(&logging_new)},
                                                      {Py_tp_repr, reinterpret_cast<void*>(&logging_repr)}});
    return spec;
}

ClassSpec& system_prompt_spec() {
    static ClassSpec spec =
        make_class<SystemPromptValue>("SystemPromptMiddleware", "corvane.middleware", nullptr, nullptr,
                                      {{Py_tp_new, reinterpret_cast<void*>(&system_prompt_new)},
                                       {Py_tp_repr, reinterpret_cast<void*>(&system_prompt_repr)}});
    return spec;
}

ClassSpec& window_spec() {
    static ClassSpec spec = make_class<WindowValue>("MessageWindowMiddleware", "corvane.middleware", nullptr, nullptr,
                                                    {{Py_tp_new, reinterpret_cast<void*>(&window_new)},
                                                     {Py_tp_repr, reinterpret_cast<void*>(&window_repr)}});
    return spec;
}

ClassSpec& chain_spec() {
    // The method table is passed by pointer and has static storage, as Python's type objects keep
    // referring to it.
    static ClassSpec spec = make_class<ChainValue>("MiddlewareChain", "corvane.middleware", kChainMethods, nullptr,
                                                   {{Py_tp_new, reinterpret_cast<void*>(&chain_new)},
                                                    {Py_tp_repr, reinterpret_cast<void*>(&chain_repr)},
                                                    {Py_sq_length, reinterpret_cast<void*>(&chain_len)}});
    return spec;
}

// Makes the classes known to module_body, which finds them by name. A class registered here also
// needs a row in the module tree, otherwise importing the package fails.
CORVANE_REGISTER_CLASS(logging_spec());
CORVANE_REGISTER_CLASS(system_prompt_spec());
CORVANE_REGISTER_CLASS(window_spec());
CORVANE_REGISTER_CLASS(chain_spec());
CORVANE_REGISTER_CLASS(middleware_chat_spec());

}  // namespace

// Defined outside the unnamed namespace, unlike the other four specs, so that it has external
// linkage and other sources can check for and borrow a MiddlewareChat.
ClassSpec& middleware_chat_spec() {
    static ClassSpec spec =
        make_class<MiddlewareChatValue>("MiddlewareChat", "corvane.middleware", kMiddlewareChatMethods, nullptr,
                                        {{Py_tp_new, reinterpret_cast<void*>(&middleware_chat_new)},
                                         {Py_tp_repr, reinterpret_cast<void*>(&middleware_chat_repr)}});
    return spec;
}

}  // namespace corvane::py
