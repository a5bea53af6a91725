// corvane.embeddings.FunctionEmbeddings: a Python callable as an embedding model. The callable gets
// a list of str and returns a list of float sequences. Python's own `embed_query` calls it on the
// calling thread and lets its exceptions through; inside the system the interface operations call
// it under the interpreter lock on runtime threads and report failures as Other errors.
#include <memory>
#include <span>
#include <string>

#include <fmt/core.h>

#include "python/convert.hpp"
#include "python/embeddings.hpp"
#include "python/error_summary.hpp"
#include "python/interrupt.hpp"

namespace corvane::py {
namespace {

constexpr const char* kNotAList = "expected list[list[float]]";

// The callable's result was not a list (interface road only; Python's road raises TypeError).
struct NotAList {};

class FunctionEmbedder final : public core::Embeddings {
public:
    FunctionEmbedder(std::string name, KeptRef func, std::uint64_t dimensions)
        : name_(std::move(name)), func_(std::move(func)), dimensions_(dimensions) {}

    std::string_view name() const override { return name_; }
    std::size_t dimensions() const override { return dimensions_; }

    // func([texts...]) with the lock held: the result list, or PyErrSet / NotAList.
    Ref call(std::span<const std::string> texts) const {
        Ref list = Ref::check(PyList_New(Py_ssize_t(texts.size())));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            PyObject* s = PyUnicode_DecodeUTF8(texts[i].data(), Py_ssize_t(texts[i].size()), "strict");
            if (!s) throw PyErrSet{};
            PyList_SetItem(list.get(), Py_ssize_t(i), s);
        }
        Ref result = Ref::check(PyObject_CallFunctionObjArgs(func_.get(), list.get(), nullptr));
        if (!PyList_Check(result.get())) throw NotAList{};
        return result;
    }

    // The first vector of func([text]) with the lock held.
    core::Vector query(std::string_view text) const {
        const std::string one[] = {std::string(text)};
        Ref result = call(one);
        Ref first = first_item(result.get());
        if (!first) raise(PyExc_IndexError, "list index out of range");
        return extract_vector(first.get());
    }

    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken&) override {
        return with_python<core::Vector>("embed_query", [&] { return query(text); });
    }

    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken&) override {
        return with_python<std::vector<core::Vector>>("embed_documents", [&] {
            Ref result = call(texts);
            std::vector<core::Vector> out;
            for_each_item(result.get(), [&](std::size_t n) { out.reserve(n); },
                          [&](PyObject* element) { out.push_back(extract_vector(element)); });
            return out;
        });
    }

private:
    // Runs `f` under the interpreter lock; every failure becomes Other "{what}: {message}".
    template <class T, class F>
    core::Result<T> with_python(const char* what, F&& f) const {
        if (run_interrupted()) return core::fail(core::Error::other(fmt::format("{}: interrupted", what)));
        std::string message;
        try {
            WithGil gil;
            try {
                return f();
            } catch (const PyErrSet&) {
                message = python_error_summary();
            } catch (const NotAList&) {
                message = kNotAList;
            }
        } catch (const Fault& e) {  // the interpreter is shutting down
            message = e.text;
        }
        return core::fail(core::Error::other(fmt::format("{}: {}", what, message)));
    }

    std::string name_;
    KeptRef func_;
    std::uint64_t dimensions_;
};

FunctionEmbedder& embedder_of(const FunctionEmbeddingsValue& v) { return static_cast<FunctionEmbedder&>(*v.handle); }

PyObject* function_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"func", "dimensions", "name"}, 2, "FunctionEmbeddings");
        const std::uint64_t dims = convert_arg(a, 1, to_u64);
        std::string name = a[2] ? convert_arg(a, 2, to_string) : std::string("custom");
        auto embedder = std::make_shared<FunctionEmbedder>(std::move(name), KeptRef::borrow(a[0]), dims);
        return create_class_object(FunctionEmbeddingsValue{std::move(embedder)}, tp);
    });
}

// Python's embed_query: on this thread, with the lock held; the callable's exceptions pass through.
PyObject* function_embed_query(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionEmbeddingsValue> me(self, function_embeddings_spec());
        Args a(args, kw, {"text"}, 1, "embed_query");
        std::string text = convert_arg(a, 0, to_string);
        std::shared_ptr<core::Embeddings> keep = me->handle;
        try {
            return embedding_to_py(embedder_of(*me).query(text));
        } catch (const NotAList&) {
            type_error(kNotAList);
        }
    });
}

PyObject* function_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionEmbeddingsValue> me(self, function_embeddings_spec());
        return from_string(me->handle->name());
    });
}

PyObject* function_dimensions(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionEmbeddingsValue> me(self, function_embeddings_spec());
        return PyLong_FromUnsignedLongLong(me->handle->dimensions());
    });
}

PyObject* function_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<FunctionEmbeddingsValue> me(self, function_embeddings_spec());
        return from_string(
            fmt::format("FunctionEmbeddings(name='{}', dimensions={})", me->handle->name(), me->handle->dimensions()));
    });
}

PyMethodDef kFunctionEmbeddingsMethods[] = {
    {"embed_query", fn(&function_embed_query), kKw,
     "embed_query($self, text)\n--\n\nEmbed a single query \u2014 used by `VectorRetriever`. Useful to test."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFunctionEmbeddingsGetSet[] = {
    {"name", &function_name, nullptr, nullptr, nullptr},
    {"dimensions", &function_dimensions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassSpec& function_embeddings_spec() {
    static ClassSpec spec = make_class<FunctionEmbeddingsValue>(
        "FunctionEmbeddings", "corvane.embeddings", kFunctionEmbeddingsMethods, kFunctionEmbeddingsGetSet,
        {{Py_tp_new, reinterpret_cast<void*>(&function_embeddings_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&function_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(function_embeddings_spec());
}  // namespace

}  // namespace corvane::py
