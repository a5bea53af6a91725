// corvane.splitters: the seven splitter classes. Each object holds an immutable splitter; the
// synchronous ones split with the interpreter lock released (split_text on the calling thread,
// split_documents over the data-parallel pool), the semantic chunker through the runtime bridge.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/quoted.hpp"
#include "python/documents.hpp"
#include "python/embeddings.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"
#include "python/splitters.hpp"
#include "splitters/code.hpp"
#include "splitters/html.hpp"
#include "splitters/json_splitter.hpp"
#include "splitters/markdown.hpp"
#include "splitters/recursive.hpp"
#include "splitters/semantic.hpp"
#include "splitters/token.hpp"

namespace corvane::py {
namespace {

using namespace corvane::splitters;

// Gives each splitter class a small value struct, a constructor, a repr, a method table and a
// function that returns its class spec. Constructors convert arguments, build a const splitter and
// hand it to py_new; nothing here changes it afterwards. A split call copies its input out of
// Python, takes its own shared pointer to the splitter, runs it through allow_threads and converts
// the chunks back with the lock held. Two templates serve the splitters that return plain chunks,
// while the semantic chunker has its own pair because its calls return a result that can hold an
// error. The last function lets other bindings take a copy of some of these splitters.
struct RecursiveValue {
    std::shared_ptr<const RecursiveCharacterSplitter> s;
};
struct CodeValue {
    std::shared_ptr<const CodeSplitter> s;
};
struct TokenValue {
    std::shared_ptr<const TokenTextSplitter> s;
};
struct MarkdownValue {
    std::shared_ptr<const MarkdownHeaderSplitter> s;
};
struct HtmlValue {
    std::shared_ptr<const HtmlHeaderSplitter> s;
};
struct JsonValue {
    std::shared_ptr<const JsonSplitter> s;
};
// The one value struct here that sets holds_python: its chunker keeps the embedder handle that
// chunker_embeddings took from a Python object.
struct SemanticValue {
    static constexpr bool holds_python = true;  // its embedder
    std::shared_ptr<const SemanticChunker> s;
};

// These come first because the methods and the template arguments below name the spec functions,
// whose definitions in turn need the method tables built from those methods.
ClassSpec& recursive_spec();
ClassSpec& code_spec();
ClassSpec& token_spec();
ClassSpec& markdown_spec();
ClassSpec& html_spec();
ClassSpec& json_spec();
ClassSpec& semantic_spec();

// The list is made at its final length and PyList_SetItem takes over the reference of each new
// string, so the strings need no release here. No chunks give an empty list.
PyObject* string_list(const std::vector<std::string>& items) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), from_string(items[i]));
    return list.release();
}

// The `docs` argument: a list (or subclass) of document dicts.
std::vector<core::Document> docs_arg(const Args& a, int i) {
    PyObject* o = a[i];
    if (!PyList_Check(o)) {
        // Called only for its error path: the lambda raises on every call, and its int return type
        // is there just to give convert_arg a result type. Going through convert_arg reports the
        // mismatch in the same way as for other arguments.
        convert_arg(a, i, [](PyObject* v) -> int {
            raise_mismatch(v, "PyList");
        });
    }
    return documents_from_py(o);
}

// A language name as the two code-aware constructors take it.
Language language_arg(const std::string& name) {
    // The parser's own error text becomes the message of the Python exception, so the list of
    // accepted names is not repeated here.
    auto lang = parse_language(name);
    if (!lang) value_error(lang.error());
    return *lang;
}

// Reads a header depth that must fit one byte, with 3 when the argument is absent. 255 passes and
// 256 raises OverflowError; without the check the cast would wrap, turning 300 into 44.
std::uint8_t depth_arg(const Args& a, int i) {
    if (!a[i]) return 3;
    return convert_arg(a, i, [](PyObject* o) -> std::uint8_t {
        const std::uint64_t v = to_u64(o);
        if (v > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        return static_cast<std::uint8_t>(v);
    });
}


// split_text / split_documents for a splitter held as `Value::s`: conversion under the lock, the
// work with the lock released.
template <class Value, ClassSpec& (*Spec)()>
PyObject* split_text_method(PyObject* self, PyObject* args, PyObject* kw) {
    // One body for all the classes whose split_text returns plain chunks; Spec is a template
    // argument so that the borrow checks against the right class.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, "split_text");
        // The text is copied into a std::string first, since the lambda below runs without the
        // interpreter lock and must not read a Python object.
        std::string text = convert_arg(a, 0, to_string);
        Borrow<Value> me(self, Spec());
        // The lambda uses this shared pointer and the copied text, never the Python object behind
        // me.
        auto splitter = me->s;
        auto chunks = allow_threads([&] { return splitter->split_text(text); });
        return string_list(chunks);
    });
}

template <class Value, ClassSpec& (*Spec)()>
PyObject* split_documents_method(PyObject* self, PyObject* args, PyObject* kw) {
    // Works like split_text_method, but the whole list of dicts is converted before the lock is
    // released, so a malformed document raises before any splitting starts. JsonSplitter does not
    // use this template.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "split_documents");
        std::vector<core::Document> docs = docs_arg(a, 0);
        Borrow<Value> me(self, Spec());
        auto splitter = me->s;
        auto chunks = allow_threads([&] { return splitter->split_documents(docs); });
        return documents_to_py(std::move(chunks));
    });
}

// Only the conversion to an unsigned integer is checked here. A given 0 is passed on as 0 and does
// not select the fallback.
std::size_t size_arg(const Args& a, int i, std::size_t fallback) { return a[i] ? convert_arg(a, i, to_u64) : fallback; }

// ----------------------------------------------------------------------- RecursiveCharacterSplitter

PyObject* recursive_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"chunk_size", "chunk_overlap"}, 0, "RecursiveCharacterSplitter");
        const std::size_t size = size_arg(a, 0, 1000);
        const std::size_t overlap = size_arg(a, 1, 200);
        // The object is made from recursive_spec(); the type that Python passes to the constructor
        // is not used.
        return py_new(recursive_spec(), RecursiveValue{std::make_shared<RecursiveCharacterSplitter>(size, overlap)});
    });
}

// A static method, so the first parameter carries no instance. It returns an ordinary
// RecursiveCharacterSplitter object, with the same size defaults as the constructor, and therefore
// has the same methods and repr.
PyObject* recursive_for_language(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"language", "chunk_size", "chunk_overlap"}, 1, "for_language");
        const std::string name = convert_arg(a, 0, to_string);
        const std::size_t size = size_arg(a, 1, 1000);
        const std::size_t overlap = size_arg(a, 2, 200);
        // Resolved after the sizes, so when both a size and the language are bad, the size is the
        // one reported.
        const Language lang = language_arg(name);
        return py_new(recursive_spec(), RecursiveValue{std::make_shared<RecursiveCharacterSplitter>(
                                            RecursiveCharacterSplitter::for_language(lang, size, overlap))});
    });
}

PyObject* recursive_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        // Shows only the two sizes, so a splitter made by for_language looks the same as a plain
        // one with equal sizes.
        Borrow<RecursiveValue> me(self, recursive_spec());
        return from_string(fmt::format("RecursiveCharacterSplitter(chunk_size={}, chunk_overlap={})", me->s->chunk_size(),
                                       me->s->chunk_overlap()));
    });
}

// ------------------------------------------------------------------------------------ CodeSplitter

PyObject* code_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"language", "chunk_size", "chunk_overlap"}, 1, "CodeSplitter");
        const std::string name = convert_arg(a, 0, to_string);
        // These defaults differ from for_language above, which also takes a language: 1500 with no
        // overlap here, 1000 with 200 there.
        const std::size_t size = size_arg(a, 1, 1500);
        const std::size_t overlap = size_arg(a, 2, 0);
        const Language lang = language_arg(name);
        return py_new(code_spec(), CodeValue{std::make_shared<CodeSplitter>(lang, size, overlap)});
    });
}

PyObject* code_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        // The language is left out, so two splitters for different languages can print alike.
        Borrow<CodeValue> me(self, code_spec());
        return from_string(
            fmt::format("CodeSplitter(chunk_size={}, chunk_overlap={})", me->s->chunk_size(), me->s->chunk_overlap()));
    });
}

// ------------------------------------------------------------------------------- TokenTextSplitter

PyObject* token_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"chunk_size", "chunk_overlap", "model"}, 0, "TokenTextSplitter");
        const std::size_t size = size_arg(a, 0, 512);
        const std::size_t overlap = size_arg(a, 1, 50);
        // The default applies only when the argument is absent; a given name goes to the splitter
        // as it is, without a check here.
        std::string model = a[2] ? convert_arg(a, 2, to_string) : std::string("gpt-4o");
        return py_new(token_spec(), TokenValue{std::make_shared<TokenTextSplitter>(size, overlap, std::move(model))});
    });
}

PyObject* token_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<TokenValue> me(self, token_spec());
        return from_string(fmt::format("TokenTextSplitter(chunk_size={}, chunk_overlap={}, model={})", me->s->chunk_size(),
                                       me->s->chunk_overlap(), core::quoted(me->s->model())));
    });
}

// ---------------------------------------------------------------------- Markdown and HTML headers

template <class Splitter, class Value, ClassSpec& (*Spec)()>
PyObject* header_new(const char* name, PyObject* args, PyObject* kw, bool clamp) {
    // Shared constructor of the two header splitters. The clamp flag decides whether a depth
    // outside 1 to 6 is pulled into that range or handed to the splitter unchanged.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_depth", "strip_headers"}, 0, name);
        // The byte range is checked before any clamping, so 300 raises OverflowError for both
        // classes.
        std::uint8_t depth = depth_arg(a, 0);
        const bool strip = a[1] ? convert_arg(a, 1, to_bool) : false;
        // With clamp set, 0 becomes 1, 9 becomes 6 and 3 stays 3.
        if (clamp) depth = depth < 1 ? 1 : depth > 6 ? 6 : depth;
        return py_new(Spec(), Value{std::make_shared<Splitter>(depth, strip)});
    });
}

// Passes false for clamp, so a depth of 0 or 200 reaches MarkdownHeaderSplitter as given.
PyObject* markdown_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return header_new<MarkdownHeaderSplitter, MarkdownValue, markdown_spec>("MarkdownHeaderSplitter", args, kw, false);
}
// Passes true for clamp, so HtmlHeaderSplitter is built only with depths from 1 to 6.
PyObject* html_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return header_new<HtmlHeaderSplitter, HtmlValue, html_spec>("HtmlHeaderSplitter", args, kw, true);
}

template <class Value, ClassSpec& (*Spec)()>
PyObject* header_repr(PyObject* self) {
    // The class name comes from the spec, which lets both header classes share this body. For HTML
    // the depth was clamped before the splitter was built, so max_depth=9 is shown as 6. fmt
    // writes the flag as true or false in lower case, unlike Python's own repr of a bool.
    return guard([&]() -> PyObject* {
        Borrow<Value> me(self, Spec());
        return from_string(fmt::format("{}(max_depth={}, strip_headers={})", Spec().name,
                                       static_cast<unsigned>(me->s->max_depth()), me->s->strip_headers()));
    });
}

// ------------------------------------------------------------------------------------ JsonSplitter

PyObject* json_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_chunk_size"}, 0, "JsonSplitter");
        return py_new(json_spec(), JsonValue{std::make_shared<JsonSplitter>(size_arg(a, 0, 2000))});
    });
}

PyObject* json_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<JsonValue> me(self, json_spec());
        return from_string(fmt::format("JsonSplitter(max_chunk_size={})", me->s->max_chunk_size()));
    });
}

// --------------------------------------------------------------------------------- SemanticChunker

// The six embedding classes the chunker takes, in their order; each binding adds its row here.
core::EmbeddingsPtr chunker_embeddings(PyObject* o) {
    // Each row yields nothing when the object is not of its class, and the next one is tried; the
    // first match wins. FunctionEmbeddings keeps its handle in a value struct of its own, hence
    // the different member pointer. A new row also needs its name in the message below.
    if (auto h = embeddings_handle(o, function_embeddings_spec(), &FunctionEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, openai_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, cohere_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, voyage_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, gemini_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    if (auto h = embeddings_handle(o, bedrock_embeddings_spec(), &ProviderEmbeddingsValue::handle)) return *h;
    type_error(
        "embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
        "GeminiEmbeddings, or BedrockEmbeddings");
}

PyObject* semantic_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "buffer_size", "breakpoint_percentile", "min_sentences_per_chunk"}, 1,
               "SemanticChunker");
        const std::size_t buffer = size_arg(a, 1, 1);
        // No range is applied here, and a NaN gets through as well, which is why the repr has a
        // case for it.
        const double pct = a[2] ? convert_arg(a, 2, to_double) : 95.0;
        const std::size_t min_sentences = size_arg(a, 3, 1);
        // Taken after the numbers, so a bad buffer_size or percentile is reported before an
        // unsuitable embedder.
        core::EmbeddingsPtr emb = chunker_embeddings(a[0]);
        return py_new(semantic_spec(),
                      SemanticValue{std::make_shared<SemanticChunker>(std::move(emb), buffer, pct, min_sentences)});
    });
}

PyObject* semantic_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SemanticValue> me(self, semantic_spec());
        // Shortest form that reads back, without a fractional part when whole (95, 97.5).
        const double value = me->s->breakpoint_percentile();
        // NaN is caught first because JSON has no way to write it.
        std::string pct = std::isnan(value) ? std::string("NaN") : core::format_json_f64(value);
        // A text such as "100.0" loses its last two characters and becomes "100", while "97.5" is
        // left alone. The length test makes sure that something remains in front of the removed
        // part.
        if (pct.size() > 2 && pct.ends_with(".0")) pct.resize(pct.size() - 2);
        return from_string(fmt::format("SemanticChunker(buffer_size={}, breakpoint_percentile={}, min_sentences_per_chunk={})",
                                       me->s->buffer_size(), pct, me->s->min_sentences_per_chunk()));
    });
}

// Stands apart from split_text_method because the chunker returns a result that may hold an error,
// which has to be unpacked before the chunks can be converted.
PyObject* semantic_split_text(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, "split_text");
        std::string text = convert_arg(a, 0, to_string);
        Borrow<SemanticValue> me(self, semantic_spec());
        auto chunker = me->s;
        auto result = allow_threads([&] { return chunker->split_text(text, {}); });
        // Checked after allow_threads has returned, because raising a Python exception needs the
        // interpreter lock.
        if (!result) runtime_error(result.error().to_string());
        return string_list(*result);
    });
}

PyObject* semantic_split_documents(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "split_documents");
        // The documents are native copies from here on, so changes that Python code makes to the
        // list or its dicts during the split have no effect on it.
        std::vector<core::Document> docs = docs_arg(a, 0);
        Borrow<SemanticValue> me(self, semantic_spec());
        auto chunker = me->s;
        auto result = allow_threads([&] { return chunker->split_documents(docs, {}); });
        if (!result) runtime_error(result.error().to_string());
        // The chunks are moved out of the result, which is not used again.
        return documents_to_py(std::move(*result));
    });
}

// ------------------------------------------------------------------------------------ class tables

#define SPLIT_METHODS(Value, Spec, text_doc, docs_doc)                                                          \
    {"split_text", fn(&split_text_method<Value, Spec>), kKw, "split_text($self, text)\n--\n\n" text_doc},      \
    {                                                                                                          \
        "split_documents", fn(&split_documents_method<Value, Spec>), kKw, "split_documents($self, docs)\n--\n\n" docs_doc \
    }

// SPLIT_METHODS expands to two entries, and its doc arguments are joined to the signature text as
// adjacent string literals. METH_STATIC makes Python call for_language without an instance. The
// null entry ends the table, as CPython requires.
PyMethodDef kRecursiveMethods[] = {
    SPLIT_METHODS(RecursiveValue, recursive_spec, "Split a single string into chunks.",
                  "Split a list of doc dicts, returning a list of chunk dicts (metadata carried)."),
    {"for_language", fn(&recursive_for_language), kKw | METH_STATIC,
     "for_language(language, chunk_size=1000, chunk_overlap=200)\n--\n\n"
     "A splitter whose separator priorities suit a programming language. The language is a name, "
     "case-insensitive: python, rust, javascript, typescript, go, java, cpp, ruby, php, markdown, html."},
    {nullptr, nullptr, 0, nullptr}};
// The empty doc arguments leave just the signature part, from which CPython fills the text
// signature.
PyMethodDef kCodeMethods[] = {SPLIT_METHODS(CodeValue, code_spec, "", ""), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kTokenMethods[] = {SPLIT_METHODS(TokenValue, token_spec, "", ""), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kMarkdownMethods[] = {SPLIT_METHODS(MarkdownValue, markdown_spec, "", ""), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kHtmlMethods[] = {SPLIT_METHODS(HtmlValue, html_spec, "", ""), {nullptr, nullptr, 0, nullptr}};
// Written out by hand because SPLIT_METHODS would also add split_documents, which this class does
// not offer.
PyMethodDef kJsonMethods[] = {
    {"split_text", fn(&split_text_method<JsonValue, json_spec>), kKw,
     "split_text($self, text)\n--\n\nSplit a JSON-serialized string into a list of valid JSON-serialized\n"
     "chunks. Invalid JSON inputs are returned unchanged as a single chunk."},
    {nullptr, nullptr, 0, nullptr}};
// Lists its own two functions, since the templates behind SPLIT_METHODS expect chunks and not a
// result.
PyMethodDef kSemanticMethods[] = {
    {"split_text", fn(&semantic_split_text), kKw, "split_text($self, text)\n--\n\n"},
    {"split_documents", fn(&semantic_split_documents), kKw, "split_documents($self, docs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// Fixes what all seven classes share: the module name and the constructor and repr slots.
template <class Value>
ClassSpec make_splitter(const char* name, PyMethodDef* methods, newfunc tp_new, reprfunc repr) {
    return make_class<Value>(name, "corvane.splitters", methods, nullptr,
                             {{Py_tp_new, reinterpret_cast<void*>(tp_new)}, {Py_tp_repr, reinterpret_cast<void*>(repr)}});
}

// The spec is a function-local static, built on the first call and then returned by reference, so
// the constructor, the borrows and the instance checks all refer to the same class object.
ClassSpec& recursive_spec() {
    static ClassSpec spec = make_splitter<RecursiveValue>("RecursiveCharacterSplitter", kRecursiveMethods, &recursive_new,
                                                          &recursive_repr);
    return spec;
}
ClassSpec& code_spec() {
    static ClassSpec spec = make_splitter<CodeValue>("CodeSplitter", kCodeMethods, &code_new, &code_repr);
    return spec;
}
ClassSpec& token_spec() {
    static ClassSpec spec = make_splitter<TokenValue>("TokenTextSplitter", kTokenMethods, &token_new, &token_repr);
    return spec;
}
ClassSpec& markdown_spec() {
    // Only the address of header_repr is taken here. It calls markdown_spec() when a repr is asked
    // for, by which time this static has been built, so the initialiser does not enter itself.
    static ClassSpec spec = make_splitter<MarkdownValue>("MarkdownHeaderSplitter", kMarkdownMethods, &markdown_new,
                                                         &header_repr<MarkdownValue, markdown_spec>);
    return spec;
}
ClassSpec& html_spec() {
    static ClassSpec spec =
        make_splitter<HtmlValue>("HtmlHeaderSplitter", kHtmlMethods, &html_new, &header_repr<HtmlValue, html_spec>);
    return spec;
}
ClassSpec& json_spec() {
    static ClassSpec spec = make_splitter<JsonValue>("JsonSplitter", kJsonMethods, &json_new, &json_repr);
    return spec;
}
ClassSpec& semantic_spec() {
    static ClassSpec spec = make_splitter<SemanticValue>("SemanticChunker", kSemanticMethods, &semantic_new, &semantic_repr);
    return spec;
}

CORVANE_REGISTER_CLASS(recursive_spec());
CORVANE_REGISTER_CLASS(code_spec());
CORVANE_REGISTER_CLASS(token_spec());
CORVANE_REGISTER_CLASS(markdown_spec());
CORVANE_REGISTER_CLASS(html_spec());
CORVANE_REGISTER_CLASS(json_spec());
CORVANE_REGISTER_CLASS(semantic_spec());

}  // namespace

// Tests the three accepted classes in turn and returns the copy through their common base type.
std::shared_ptr<const ChildSplitter> child_splitter_from_py(PyObject* o, const char* text) {
    if (is_instance(o, recursive_spec())) {
        Borrow<RecursiveValue> b(o, recursive_spec());
        // Dereferencing first copies the splitter itself; passing on b->s would only share the
        // object that the Python instance holds.
        return std::make_shared<RecursiveCharacterSplitter>(*b->s);
    }
    if (is_instance(o, markdown_spec())) {
        Borrow<MarkdownValue> b(o, markdown_spec());
        return std::make_shared<MarkdownHeaderSplitter>(*b->s);
    }
    if (is_instance(o, html_spec())) {
        Borrow<HtmlValue> b(o, html_spec());
        return std::make_shared<HtmlHeaderSplitter>(*b->s);
    }
    // Reached also by the code, token, JSON and semantic splitters, which are valid objects of
    // this module but not accepted as child splitters.
    type_error(text);
}

}  // namespace corvane::py
