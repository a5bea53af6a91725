// corvane.loaders: the loaders that read web pages, sitemaps and S3 buckets. Each object keeps its
// converted options; `load` runs the loader on the calling thread with the interpreter lock
// released and raises RuntimeError with the loader's error text.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "loaders/s3.hpp"
#include "loaders/web.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/frame.hpp"
#include "python/loader_frame.hpp"
#include "python/runtime.hpp"
#include "text/re2_unicode.hpp"

namespace corvane::py {
namespace {

using namespace corvane::loaders;

// Builds Python classes around plain option structs and hands those structs to the C++ loaders. A
// constructor turns its arguments into a config struct inside guard and stores it in the new
// object; load copies that config out and passes a closure over the copy to run_load. The class
// specs tie the two ends together: they hold the slots and method table, and they are also what
// constructors and Borrow use to name the class. They are declared first because those functions
// come before the method tables the specs need.
ClassSpec& web_spec();
ClassSpec& sitemap_spec();
ClassSpec& s3_spec();



// Here a[i] is null when the caller left the argument out, and only then does the fallback apply;
// a value that is present must pass to_u64.
std::uint64_t count_arg(const Args& a, int i, std::uint64_t fallback) { return a[i] ? convert_arg(a, i, to_u64) : fallback; }

// Copies the default text into a fresh string, since the config owns its user agent.
std::string user_agent_arg(const Args& a, int i) {
    if (a.opt(i)) return convert_arg(a, i, to_string);
    return std::string(kDefaultUserAgent);
}

// The pattern is rewritten by re2_unicode_classes before RE2 sees it, so an error text can refer
// to the rewritten form. The shared pointer lets the config copies made by load reuse one compiled
// expression.
std::shared_ptr<const re2::RE2> compile_pattern(const std::string& pattern, const char* which) {
    re2::RE2::Options options;
    // RE2 would otherwise write a bad pattern to its log; here the error reaches the caller
    // through value_error, with `which` naming the argument, as in "invalid include regex: ...".
    options.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(text::re2_unicode_classes(pattern), options);
    if (!re->ok()) value_error(std::string("invalid ") + which + " regex: " + re->error());
    return re;
}

// ------------------------------------------------------------------------------------- WebLoader

PyObject* web_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url", "timeout_s", "user_agent"}, 1, "WebLoader");
        WebLoaderConfig c;
        c.url = convert_arg(a, 0, to_string);
        c.timeout = seconds_arg(a, 1, 30);
        c.user_agent = user_agent_arg(a, 2);
        return py_new(web_spec(), std::move(c));
    });
}

PyObject* web_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<WebLoaderConfig> me(self, web_spec());
        // The load works from its own copy, so the closure needs nothing from the Python object
        // while other Python threads run.
        WebLoaderConfig config = *me;
        return run_load([&] { return fetch_web_page(config); });
    });
}

// --------------------------------------------------------------------------------- SitemapLoader

PyObject* sitemap_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"sitemap_url", "timeout_s", "user_agent", "include_pattern", "exclude_pattern", "max_urls"}, 1,
               "SitemapLoader");
        SitemapLoaderConfig c;
        c.sitemap_url = convert_arg(a, 0, to_string);
        c.timeout = seconds_arg(a, 1, 30);
        c.user_agent = user_agent_arg(a, 2);
        // The patterns are held as text until max_urls has been converted, and compiled last. With
        // a wrong type for max_urls and a malformed include pattern, the caller is therefore told
        // about max_urls first.
        std::optional<std::string> include, exclude;
        if (a.opt(3)) include = convert_arg(a, 3, to_string);
        if (a.opt(4)) exclude = convert_arg(a, 4, to_string);
        const std::uint64_t max_urls = count_arg(a, 5, 200);
        c.max_urls = static_cast<std::size_t>(max_urls);
        // An omitted pattern skips compilation and leaves the config's own default in place.
        // Include is compiled before exclude, so when both are malformed the include error is the
        // one raised.
        if (include) c.include = compile_pattern(*include, "include");
        if (exclude) c.exclude = compile_pattern(*exclude, "exclude");
        return py_new(sitemap_spec(), std::move(c));
    });
}

PyObject* sitemap_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SitemapLoaderConfig> me(self, sitemap_spec());
        SitemapLoaderConfig config = *me;
        return run_load([&] { return load_sitemap(config); });
    });
}

// -------------------------------------------------------------------------------------- S3Loader

PyObject* s3_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    // The first four arguments are required and the rest optional. The numeric positions passed to
    // the converters follow the order of the name list, so inserting a name means renumbering
    // every index after it.
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"access_key_id", "secret_access_key", "region", "bucket", "session_token", "prefix", "extensions",
                "exclude_paths", "max_files", "max_file_size_bytes", "base_url", "timeout_s"},
               4, "S3Loader");
        S3LoaderConfig c;
        c.access_key_id = convert_arg(a, 0, to_string);
        c.secret_access_key = convert_arg(a, 1, to_string);
        c.region = convert_arg(a, 2, to_string);
        c.bucket = convert_arg(a, 3, to_string);
        if (a.opt(4)) c.session_token = convert_arg(a, 4, to_string);
        if (a.opt(5)) c.prefix = convert_arg(a, 5, to_string);
        if (a.opt(6)) {
            // Extensions are brought to one form: ASCII letters in lower case and a leading dot.
            // "PDF" becomes ".pdf", ".Txt" becomes ".txt" and "tar.gz" becomes ".tar.gz". Bytes
            // outside A to Z stay as they are, so accented capitals are not folded.
            for (std::string e : convert_arg(a, 6, to_string_sequence)) {
                for (char& ch : e)
                    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
                c.extensions.push_back(e.starts_with('.') ? std::move(e) : "." + e);
            }
        }
        // Unlike the extensions, these paths are stored exactly as given, with their case
        // unchanged.
        if (a.opt(7)) c.exclude_paths = convert_arg(a, 7, to_string_sequence);
        c.max_files = static_cast<std::size_t>(count_arg(a, 8, 500));
        // The fallback is 10 * 1024 * 1024 bytes, that is 10 MiB.
        c.max_file_size_bytes = count_arg(a, 9, 10485760);
        if (a.opt(10)) c.base_url = convert_arg(a, 10, to_string);
        c.timeout = seconds_arg(a, 11, 30);
        return py_new(s3_spec(), std::move(c));
    });
}

PyObject* s3_load(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<S3LoaderConfig> me(self, s3_spec());
        S3LoaderConfig config = *me;
        return run_load([&] { return load_s3(config); });
    });
}

// A repr without the credentials.
PyObject* s3_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<S3LoaderConfig> me(self, s3_spec());
        return from_string("S3Loader(bucket=" + me->bucket + ", region=" + me->region + ")");
    });
}

// ---------------------------------------------------------------------------------- class tables

PyMethodDef kWebMethods[] = {{"load", reinterpret_cast<PyCFunction>(&web_load), METH_NOARGS, "load($self)\n--\n\n"},
                             {nullptr, nullptr, 0, nullptr}};
// METH_NOARGS makes Python pass null as the second parameter, which is why the load functions
// leave it unnamed. The null entry ends the table.
PyMethodDef kSitemapMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(&sitemap_load), METH_NOARGS, "load($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};
PyMethodDef kS3Methods[] = {{"load", reinterpret_cast<PyCFunction>(&s3_load), METH_NOARGS, "load($self)\n--\n\n"},
                            {nullptr, nullptr, 0, nullptr}};

// The static is built on the first call and returned by reference afterwards, so constructor,
// Borrow and registration all work with the same spec object.
ClassSpec& web_spec() {
    static ClassSpec s = make_class<WebLoaderConfig>("WebLoader", "corvane.loaders", kWebMethods, nullptr,
                                                     {{Py_tp_new, reinterpret_cast<void*>(&web_new)}});
    return s;
}
ClassSpec& sitemap_spec() {
    static ClassSpec s = make_class<SitemapLoaderConfig>("SitemapLoader", "corvane.loaders", kSitemapMethods, nullptr,
                                                         {{Py_tp_new, reinterpret_cast<void*>(&sitemap_new)}});
    return s;
}
ClassSpec& s3_spec() {
    static ClassSpec s = make_class<S3LoaderConfig>(
        "S3Loader", "corvane.loaders", kS3Methods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&s3_new)}, {Py_tp_repr, reinterpret_cast<void*>(&s3_repr)}});
    return s;
}

CORVANE_REGISTER_CLASS(web_spec());
CORVANE_REGISTER_CLASS(sitemap_spec());
CORVANE_REGISTER_CLASS(s3_spec());

}  // namespace
}  // namespace corvane::py
