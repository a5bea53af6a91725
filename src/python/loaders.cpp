// corvane.loaders: the file loaders, the notebook loader, the HTML-to-Markdown converter and
// transformer, and load_concurrent. Each loader object holds its options; `load` runs the loader
// on the calling thread with the interpreter lock released (CsvLoader releases it to read its file,
// and makes its dicts while it walks the rows).
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loaders/directory.hpp"
#include "loaders/docx.hpp"
#include "loaders/file_loaders.hpp"
#include "loaders/html_loader.hpp"
#include "loaders/html_markdown.hpp"
#include "loaders/notebook.hpp"
#include "loaders/pdf.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/frame.hpp"
#include "python/loader_frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

using namespace corvane::loaders;

// A file loader object: the shared, immutable `Loader` it runs (load_concurrent shares it too).
struct FileLoaderValue {
    // Held through a shared pointer so that a load in progress keeps its loader alive by itself.
    // The six classes that use this value type differ only in their spec and in the loader their
    // constructor makes, which is what lets load_concurrent treat them alike.
    LoaderPtr loader;
};
// Holds just the arguments, not a loader: pdf_load hands them to load_pdf on each call, so a
// second load reads the path again. Without a LoaderPtr in it, the class cannot go into the spec
// list of load_concurrent.
struct PdfValue {
    std::string path;
    bool per_page;
};
struct DocxValue {
    std::string path;
};
// The options are filled in once by directory_new and copied by each load, so a run works on its
// own set.
struct DirectoryValue {
    DirectoryOptions options;
};
struct NotebookValue {
    NotebookOptions options;
};
// The transformer is kept by value; its two flags are its settings, read by transform and by the
// repr.
struct TransformerValue {
    HtmlToMarkdownTransformer t;
};

// Declared ahead because the definitions form a circle: a constructor needs its class's spec for
// py_new, the spec needs the method table, and the table needs the load function, which needs the
// spec again. The definitions are at the end, after the tables.
ClassSpec& text_spec();
ClassSpec& markdown_spec();
ClassSpec& csv_spec();
ClassSpec& json_spec();
ClassSpec& jsonl_spec();
ClassSpec& html_spec();
ClassSpec& pdf_spec();
ClassSpec& docx_spec();
ClassSpec& directory_spec();
ClassSpec& notebook_spec();
ClassSpec& transformer_spec();

// Runs a loader with the lock released; a LoaderError becomes RuntimeError with its text.

std::optional<std::string> opt_text(const Args& a, int i) { return opt_string_arg(a, i); }
// The fallback applies only when the argument was left out. Whatever was passed, None included,
// goes to to_bool, which decides whether it is acceptable.
bool flag_arg(const Args& a, int i, bool fallback) { return a[i] ? convert_arg(a, i, to_bool) : fallback; }

// Returns a borrowed reference, so callers must not release it. Subclasses of list pass the check;
// a tuple or a generator does not.
PyObject* list_arg(const Args& a, int i) {
    // The converter here only raises. Going through convert_arg gives the failure the same
    // argument context as one from a real converter; the int return type is there for the template
    // and no value is ever returned.
    if (!PyList_Check(a[i])) convert_arg(a, i, [](PyObject* v) -> int { raise_mismatch(v, "PyList"); });
    return a[i];
}

// ----------------------------------------------------------------------------- the file loaders

PyObject* file_load(PyObject* self, ClassSpec& spec) {
    // The lambda throws on failure, and guard stands between those exceptions and the C caller.
    // Every entry point in this group has that shape, so code with C++ failures belongs inside the
    // lambda, not before it.
    return guard([&]() -> PyObject* {
        Borrow<FileLoaderValue> me(self, spec);
        // Own reference to the loader, taken while the lock is held, so the unlocked part below
        // works through this copy and not through the Python object.
        LoaderPtr loader = me->loader;
        return run_load([&] { return loader->load(); });
    });
}

// A PyCFunction has no parameter for the class it belongs to. Making the spec function a template
// argument gives each class its own function address for the method table, with file_load as the
// shared body.
template <ClassSpec& (*Spec)()>
PyObject* file_load_method(PyObject* self, PyObject*) { return file_load(self, Spec()); }

// CSV rows become dicts as the loader walks them: the same dicts as its documents would give,
// without a document and a metadata map per row in between. A metadata key, the "source" value
// and the document keys are each one str shared by every row. The file is read with the lock
// released; the walk holds it, since every row makes Python objects.
class CsvDicts {
public:
    // The list exists from the start, so a file without rows still gives an empty list rather than
    // a null pointer.
    CsvDicts() : list_(Ref::check(PyList_New(0))) {}

    // Called from inside the loader's row walk, which no exception may cross: a failure is stored
    // and false asks the walk to stop. The caller has to call finish() afterwards, as that is
    // where the stored failure comes out. Needs the lock.
    bool add(const CsvShape& shape, const CsvRow& row) noexcept {
        try {
            // The empty key list marks the first row. Keys and template are then kept for the rest
            // of the walk, so the same shape must come with every row. For a shape without slots
            // this runs again at each row and rebuilds the same values.
            if (keys_.empty()) start(shape);
            const DocumentKeys& k = document_keys();
            PyObject* d = PyDict_New();
            if (!d) throw PyErrSet{};
            // The dict is appended while still empty and filled in place afterwards. A failure
            // further down therefore needs no clean-up for it: the half-filled dict goes away with
            // the list, which finish() does not hand out after a failure.
            const int appended = PyList_Append(list_.get(), d);
            // Released before the result is tested, so a failed append frees the dict too. From
            // here on d is a borrowed pointer, valid because list_ holds it.
            Py_DECREF(d);  // the list owns it
            if (appended < 0) throw PyErrSet{};
            set(d, k.content, from_string(row.content));
            // Cuts the previous row's number off and keeps the stem, reusing the string's buffer.
            // With source "a.csv" the stem is "a.csv#", 6 bytes long: row 12 gives "a.csv#12",
            // then the cut back to 6 and row 13 give "a.csv#13".
            id_.resize(id_stem_);
            id_ += std::to_string(row.number);
            set(d, k.id, from_string(id_));
            // A copy of a dict that has the keys already takes their table whole; setting a
            // value then only replaces the placeholder.
            PyObject* meta = PyDict_Copy(meta_template_.get());
            if (!meta) throw PyErrSet{};
            set(d, k.metadata, meta);  // d keeps it alive
            // keys_[i] belongs to shape.slots[i]. If two slots have the same name, the dict has
            // one entry for them and the later slot's value stays.
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                // Either one of the two markers, kSource or kRow, or an index into the cells of
                // this row. The markers have to be tested first, since they are not positions in
                // row.cells.
                const std::size_t column = shape.slots[i].second;
                PyObject* value;
                if (column == CsvShape::kSource) {
                    value = source_.get();
                    // set() releases one reference to the value it is given. The shared str must
                    // keep the one source_ owns, so an extra one is made for set() to consume.
                    Py_INCREF(value);
                } else if (column == CsvShape::kRow) {
                    value = PyLong_FromUnsignedLongLong(row.number);
                    if (!value) throw PyErrSet{};
                } else {
                    value = from_string(row.cells[column]);
                }
                set(meta, keys_[i].get(), value);
            }
            return true;
        } catch (...) {
            // Keeps the exception object itself, so finish() can throw the same type again. For
            // PyErrSet the Python error stays pending in the meantime.
            failure_ = std::current_exception();
            return false;
        }
    }

    // The list, or the failure that ended the walk.
    PyObject* finish() {
        // A stored failure comes before the list, so a partly built list is never returned. On
        // success the caller becomes the list's owner and list_ is left empty, so this is to be
        // called once.
        if (failure_) std::rethrow_exception(failure_);
        return list_.release();
    }

private:
    // Prepares what the rows share. The template maps each slot name to None in slot order, so the
    // copied metadata dicts list their keys in that order however the values are set later.
    void start(const CsvShape& shape) {
        meta_template_ = Ref::check(PyDict_New());
        for (const auto& slot : shape.slots) {
            keys_.push_back(Ref::steal(from_string(slot.first)));
            if (PyDict_SetItem(meta_template_.get(), keys_.back().get(), Py_None) < 0) throw PyErrSet{};
        }
        source_ = Ref::steal(from_string(shape.source));
        id_ = shape.source + "#";
        // Measured after the "#" is added, so that cutting back to it keeps the separator.
        id_stem_ = id_.size();
    }
    // Takes over the caller's reference to `value`: PyDict_SetItem makes its own, so the caller's
    // is dropped whether or not the insertion worked. The key is left as it was, which suits the
    // shared key strings.
    static void set(PyObject* dict, PyObject* key, PyObject* value) {
        const int rc = PyDict_SetItem(dict, key, value);
        Py_DECREF(value);
        if (rc < 0) throw PyErrSet{};
    }

    Ref list_;
    // One str per entry of shape.slots, at the same index.
    std::vector<Ref> keys_;
    Ref meta_template_;
    Ref source_;
    std::string id_;
    std::size_t id_stem_ = 0;
    // Null as long as no row has failed.
    std::exception_ptr failure_;
};

// Reads the file unlocked, then walks its rows with the lock held and lets CsvDicts build the
// result. load_concurrent does not come through here: there a CsvLoader gives Documents, which are
// converted like those of the other loaders.
PyObject* csv_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<FileLoaderValue> me(self, csv_spec());
        // The fast path needs read() and rows(), which are reached through the concrete type. A
        // loader of another type is run the general way, through its documents.
        auto loader = std::dynamic_pointer_cast<const CsvLoader>(me->loader);
        if (!loader) return file_load(self, csv_spec());
        // The error is turned into text inside the unlocked part; raising it has to wait until the
        // lock is held again, because that makes a Python exception.
        auto bytes = allow_threads([&]() -> std::expected<std::string, std::string> {
            auto b = loader->read();
            if (!b) return std::unexpected(b.error().to_string());
            return std::move(*b);
        });
        if (!bytes) runtime_error(bytes.error());
        CsvDicts dicts;
        auto walked = loader->rows(*bytes, [&](const CsvShape& shape, const CsvRow& row) { return dicts.add(shape, row); });
        // Called before `walked` is looked at: when add() stopped the walk, its own exception is
        // the cause to report, whatever the walk returned.
        PyObject* list = dicts.finish();
        if (!walked) {
            // finish() gave up ownership to a plain pointer, which unwinding would not release, so
            // the list is dropped by hand before the throw.
            Py_DECREF(list);
            runtime_error(walked.error().to_string());
        }
        return list;
    });
}

PyObject* text_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "TextLoader");
        return py_new(text_spec(), FileLoaderValue{std::make_shared<TextLoader>(convert_arg(a, 0, to_path))});
    });
}

PyObject* markdown_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "MarkdownLoader");
        return py_new(markdown_spec(), FileLoaderValue{std::make_shared<MarkdownLoader>(convert_arg(a, 0, to_path))});
    });
}

PyObject* csv_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "content_column", "delimiter", "max_rows"}, 1, "CsvLoader");
        std::string path = convert_arg(a, 0, to_path);
        auto column = opt_text(a, 1);
        const std::string delimiter = a[2] ? convert_arg(a, 2, to_string) : std::string(",");
        std::optional<std::uint64_t> max_rows;
        if (a.opt(3)) max_rows = convert_arg(a, 3, to_u64);
        // The size is counted in bytes, not characters: an empty string is refused, and so is "é",
        // which takes two bytes in UTF-8. The check also makes delimiter[0] below valid.
        if (delimiter.size() != 1) value_error("delimiter must be a single byte (e.g. ',', '\\t', '|')");
        return py_new(csv_spec(), FileLoaderValue{std::make_shared<CsvLoader>(std::move(path), std::move(column),
                                                                              delimiter[0], max_rows)});
    });
}

PyObject* json_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "pointer", "content_field"}, 1, "JsonLoader");
        std::string path = convert_arg(a, 0, to_path);
        auto pointer = opt_text(a, 1);
        auto field = opt_text(a, 2);
        return py_new(json_spec(),
                      FileLoaderValue{std::make_shared<JsonLoader>(std::move(path), std::move(pointer), std::move(field))});
    });
}

PyObject* jsonl_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "content_field"}, 1, "JsonLinesLoader");
        std::string path = convert_arg(a, 0, to_path);
        // Unlike the optional content_field of JsonLoader, this one always has a value: "content"
        // when it is left out.
        std::string field = a[1] ? convert_arg(a, 1, to_string) : std::string("content");
        return py_new(jsonl_spec(), FileLoaderValue{std::make_shared<JsonLinesLoader>(std::move(path), std::move(field))});
    });
}

PyObject* html_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "html", "strip_boilerplate"}, 0, "HtmlLoader");
        std::optional<std::string> path;
        if (a.opt(0)) path = convert_arg(a, 0, to_path);
        auto html = opt_text(a, 1);
        const bool strip = flag_arg(a, 2, true);
        // These two checks leave exactly one of the optionals set. They come after the
        // conversions, so an argument of the wrong type is reported before a wrong combination.
        if (!path && !html) value_error("must pass either `path` or `html`");
        if (path && html) value_error("pass exactly one of `path` or `html`, not both");
        return py_new(html_spec(), FileLoaderValue{std::make_shared<HtmlLoader>(std::move(path), std::move(html), strip)});
    });
}

// ---------------------------------------------------------------------------- PDF, DOCX, directory

PyObject* pdf_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "per_page"}, 1, "PdfLoader");
        std::string path = convert_arg(a, 0, to_path);
        return py_new(pdf_spec(), PdfValue{std::move(path), flag_arg(a, 1, true)});
    });
}

PyObject* pdf_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<PdfValue> me(self, pdf_spec());
        // A copy of the options, made under the lock; the unlocked load reads this one and not the
        // value inside the Python object.
        PdfValue options = *me;
        return run_load([&] { return load_pdf(options.path, options.per_page); });
    });
}

PyObject* docx_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "DocxLoader");
        return py_new(docx_spec(), DocxValue{convert_arg(a, 0, to_path)});
    });
}

PyObject* docx_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<DocxValue> me(self, docx_spec());
        std::string path = me->path;
        return run_load([&] { return load_docx(path); });
    });
}

PyObject* directory_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"root", "glob", "follow_symlinks"}, 1, "DirectoryLoader");
        DirectoryOptions o;
        o.root = convert_arg(a, 0, to_path);
        // When left out, the default that DirectoryOptions itself gives glob stays in force; it is
        // not repeated here.
        if (a[1]) o.glob = convert_arg(a, 1, to_string);
        o.follow_symlinks = flag_arg(a, 2, false);
        return py_new(directory_spec(), DirectoryValue{std::move(o)});
    });
}

PyObject* directory_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<DirectoryValue> me(self, directory_spec());
        DirectoryOptions options = me->options;
        return run_load([&] { return load_directory(options); });
    });
}

// ------------------------------------------------------------------------------------- notebook

PyObject* notebook_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path", "include_outputs", "cell_types", "concat_into_one_doc"}, 1, "JupyterNotebookLoader");
        NotebookOptions o;
        o.path = convert_arg(a, 0, to_path);
        o.include_outputs = flag_arg(a, 1, false);
        // Not given means the cell types NotebookOptions starts with, which is different from
        // passing an empty list: that one replaces them.
        if (a.opt(2)) o.cell_types = convert_arg(a, 2, to_string_list);
        o.concat_into_one_doc = flag_arg(a, 3, false);
        return py_new(notebook_spec(), NotebookValue{std::move(o)});
    });
}

PyObject* notebook_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<NotebookValue> me(self, notebook_spec());
        NotebookOptions options = me->options;
        return run_load([&] { return load_notebook(options); });
    });
}

// -------------------------------------------------------------------------- HTML to Markdown

PyObject* transformer_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"strip_boilerplate", "keep_metadata"}, 0, "HtmlToMarkdownTransformer");
        HtmlToMarkdownTransformer t;
        t.strip_boilerplate = flag_arg(a, 0, true);
        t.keep_metadata = flag_arg(a, 1, true);
        return py_new(transformer_spec(), TransformerValue{t});
    });
}

PyObject* transformer_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<TransformerValue> me(self, transformer_spec());
        // The flags are formatted by fmt, so they appear as true and false in lower case, not as
        // Python's True and False.
        return from_string(fmt::format("HtmlToMarkdownTransformer(strip_boilerplate={}, keep_metadata={})",
                                       me->t.strip_boilerplate, me->t.keep_metadata));
    });
}

PyObject* transformer_transform(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "transform");
        Borrow<TransformerValue> me(self, transformer_spec());
        // Converted to C++ documents before the lock is released, because the transform must not
        // touch Python objects. It works in place on this converted set, and the result is built
        // from it as a new value.
        Documents docs = documents_from_py(list_arg(a, 0), MetadataValues::Json);
        // Copied for the same reason as the documents: the unlocked step then uses nothing that
        // belongs to the Python object.
        const HtmlToMarkdownTransformer t = me->t;
        allow_threads([&] { t.transform(docs); });
        return documents_to_py(std::move(docs), MetadataValues::Json);
    });
}

PyObject* html_to_markdown_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"html", "strip_boilerplate"}, 1, "html_to_markdown");
        const std::string html = convert_arg(a, 0, to_string);
        const bool strip = flag_arg(a, 1, true);
        // The conversion runs with the lock held, so other Python threads wait for it; transform
        // releases the lock for its documents.
        return from_string(html_to_markdown(html, strip));
    });
}

// ------------------------------------------------------------------------------ load_concurrent

PyObject* load_concurrent_fn(PyObject*, PyObject* args, PyObject* kw) {
    // Collects the loaders under the lock, runs the whole batch without it, then builds the lists
    // under it again. The Python list is not needed during the run, since the vector holds a
    // shared pointer to each loader.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"loaders", "max_concurrency", "fail_fast"}, 1, "load_concurrent");
        PyObject* list = list_arg(a, 0);
        const std::uint64_t max_concurrency = a[1] ? convert_arg(a, 1, to_u64) : 4;
        const bool fail_fast = flag_arg(a, 2, false);
        // The runtime's semaphore holds fewer than 2^61 permits.
        if (max_concurrency >= (std::uint64_t(1) << 61)) overflow_error("max_concurrency must be below 2**61");
        std::vector<LoaderPtr> loaders;
        for_each_item(list, [&](PyObject* item) {
            // Each spec listed here must belong to a class whose value is a FileLoaderValue, since
            // the Borrow below reads the object as one. The PDF, DOCX, directory and notebook
            // classes hold other value types and so end in the error.
            ClassSpec* specs[] = {&text_spec(), &jsonl_spec(), &markdown_spec(), &csv_spec(), &html_spec(), &json_spec()};
            LoaderPtr found;
            for (ClassSpec* spec : specs) {
                if (is_instance(item, *spec)) {
                    Borrow<FileLoaderValue> b(item, *spec);
                    found = b->loader;
                    break;
                }
            }
            if (!found)
                runtime_error(
                    "load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, "
                    "CsvLoader, HtmlLoader, JsonLoader");
            // The same loader object given twice is entered twice, as two pointers to one loader,
            // and takes two places in the output.
            loaders.push_back(std::move(found));
        });
        auto results = allow_threads([&] { return loaders::load_concurrent(loaders, max_concurrency); });
        Ref out = Ref::check(PyList_New(0));
        for (auto& r : results) {
            if (!r) {
                // Looked at only once the batch has come back, so fail_fast changes what is
                // reported, not how much is run. The loop goes in input order: if loaders 1 and 3
                // failed, the error of loader 1 is raised even if 3 failed earlier.
                if (fail_fast) runtime_error(r.error().to_string());
                // A failure is wrapped in a list so that each output entry is a list. If the
                // second of three loaders fails, the output is [docs, [{"error": text}], docs]; a
                // loader that found no documents gives an empty list instead.
                Ref entry = Ref::check(PyList_New(0));
                Ref dict = Ref::check(PyDict_New());
                Ref text = Ref::steal(from_string(r.error().to_string()));
                if (PyDict_SetItemString(dict.get(), "error", text.get()) < 0 || PyList_Append(entry.get(), dict.get()) < 0)
                    throw PyErrSet{};
                if (PyList_Append(out.get(), entry.get()) < 0) throw PyErrSet{};
                continue;
            }
            Ref docs = Ref::steal(documents_to_py(std::move(*r), MetadataValues::Json));
            if (PyList_Append(out.get(), docs.get()) < 0) throw PyErrSet{};
        }
        return out.release();
    });
}

// ---------------------------------------------------------------------------------- class tables

#define LOAD_METHOD(fnptr)                                                          \
    {"load", reinterpret_cast<PyCFunction>(fnptr), METH_NOARGS, "load($self)\n--\n\n"}, \
    {                                                                               \
        nullptr, nullptr, 0, nullptr                                                \
    }

// LOAD_METHOD expands to two entries, `load` and the null entry at which CPython stops reading, so
// a further method must be put before it. The tables are at namespace scope because the type's
// method descriptors keep pointing into them.
PyMethodDef kTextMethods[] = {LOAD_METHOD(&file_load_method<text_spec>)};
PyMethodDef kMarkdownMethods[] = {LOAD_METHOD(&file_load_method<markdown_spec>)};
// The one file loader class with a load function of its own, which makes the dicts without going
// through documents.
PyMethodDef kCsvMethods[] = {LOAD_METHOD(&csv_load)};
PyMethodDef kJsonMethods[] = {LOAD_METHOD(&file_load_method<json_spec>)};
PyMethodDef kJsonlMethods[] = {LOAD_METHOD(&file_load_method<jsonl_spec>)};
PyMethodDef kHtmlMethods[] = {LOAD_METHOD(&file_load_method<html_spec>)};
PyMethodDef kPdfMethods[] = {LOAD_METHOD(&pdf_load)};
PyMethodDef kDocxMethods[] = {LOAD_METHOD(&docx_load)};
PyMethodDef kDirectoryMethods[] = {LOAD_METHOD(&directory_load)};
PyMethodDef kNotebookMethods[] = {LOAD_METHOD(&notebook_load)};
// The part of the text up to the "--" line is what CPython parses as the method's signature, so
// its form matters to inspect and help.
PyMethodDef kTransformerMethods[] = {
    {"transform", fn(&transformer_transform), kKw, "transform($self, docs)\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};

// `Value` has to be the type the class's constructor passes to py_new and its methods name in
// Borrow; the spec is the link between them. The constructor goes in as a void pointer because
// type slots store every function that way.
template <class Value>
ClassSpec loader_class(const char* name, PyMethodDef* methods, newfunc tp_new) {
    return make_class<Value>(name, "corvane.loaders", methods, nullptr, {{Py_tp_new, reinterpret_cast<void*>(tp_new)}});
}

// Made at the first call and the same object from then on, so construction, type checks and
// registration agree on one spec, and no order of static initialisation between files matters.
ClassSpec& text_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("TextLoader", kTextMethods, &text_new);
    return s;
}
ClassSpec& markdown_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("MarkdownLoader", kMarkdownMethods, &markdown_new);
    return s;
}
ClassSpec& csv_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("CsvLoader", kCsvMethods, &csv_new);
    return s;
}
ClassSpec& json_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("JsonLoader", kJsonMethods, &json_new);
    return s;
}
ClassSpec& jsonl_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("JsonLinesLoader", kJsonlMethods, &jsonl_new);
    return s;
}
ClassSpec& html_spec() {
    static ClassSpec s = loader_class<FileLoaderValue>("HtmlLoader", kHtmlMethods, &html_new);
    return s;
}
ClassSpec& pdf_spec() {
    static ClassSpec s = loader_class<PdfValue>("PdfLoader", kPdfMethods, &pdf_new);
    return s;
}
ClassSpec& docx_spec() {
    static ClassSpec s = loader_class<DocxValue>("DocxLoader", kDocxMethods, &docx_new);
    return s;
}
ClassSpec& directory_spec() {
    static ClassSpec s = loader_class<DirectoryValue>("DirectoryLoader", kDirectoryMethods, &directory_new);
    return s;
}
ClassSpec& notebook_spec() {
    static ClassSpec s = loader_class<NotebookValue>("JupyterNotebookLoader", kNotebookMethods, &notebook_new);
    return s;
}
// Calls make_class directly, since loader_class sets only the constructor slot and this class also
// has a repr.
ClassSpec& transformer_spec() {
    static ClassSpec s = make_class<TransformerValue>(
        "HtmlToMarkdownTransformer", "corvane.loaders", kTransformerMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&transformer_new)}, {Py_tp_repr, reinterpret_cast<void*>(&transformer_repr)}});
    return s;
}

// The default in the signature text is written by hand and must be kept equal to the fallback in
// html_to_markdown_fn.
PyMethodDef kHtmlToMarkdownDef{"html_to_markdown", fn(&html_to_markdown_fn), kKw,
                               "html_to_markdown(html, strip_boilerplate=True)\n--\n\n"
                               "Convert HTML text to Markdown: headings, lists, links, images, emphasis, code "
                               "blocks and quotes are kept; scripts, styles and comments (and, with "
                               "strip_boilerplate, nav, header, footer and aside) are dropped."};
// The defaults 4 and False repeat the fallbacks in load_concurrent_fn, and the list of accepted
// classes repeats its spec array and its error text; a change to one needs the others changed too.
PyMethodDef kLoadConcurrentDef{
    "load_concurrent", fn(&load_concurrent_fn), kKw,
    "load_concurrent(loaders, max_concurrency=4, fail_fast=False)\n--\n\n"
    "Run many file loaders at once, at most `max_concurrency` at a time. Output position i belongs to input "
    "position i: a list of document dicts, or, for a loader that failed, a one-element list [{\"error\": text}] "
    "while the rest of the batch still completes. `fail_fast=True` raises RuntimeError with the first failed "
    "loader's text (in input order) instead. Only the file loaders are accepted: TextLoader, JsonLinesLoader, "
    "MarkdownLoader, CsvLoader, HtmlLoader, JsonLoader."};

// Registration goes through the spec functions, so it makes any spec that does not exist yet. A
// new class needs its line here as well as its spec, and a new file loader also an entry in
// load_concurrent_fn.
CORVANE_REGISTER_CLASS(text_spec());
CORVANE_REGISTER_CLASS(markdown_spec());
CORVANE_REGISTER_CLASS(csv_spec());
CORVANE_REGISTER_CLASS(json_spec());
CORVANE_REGISTER_CLASS(jsonl_spec());
CORVANE_REGISTER_CLASS(html_spec());
CORVANE_REGISTER_CLASS(pdf_spec());
CORVANE_REGISTER_CLASS(docx_spec());
CORVANE_REGISTER_CLASS(directory_spec());
CORVANE_REGISTER_CLASS(notebook_spec());
CORVANE_REGISTER_CLASS(transformer_spec());
// Functions are given their module's name here, while the classes carry theirs in the spec.
CORVANE_REGISTER_FUNCTION("loaders", kHtmlToMarkdownDef);
CORVANE_REGISTER_FUNCTION("loaders", kLoadConcurrentDef);

}  // namespace
}  // namespace corvane::py
