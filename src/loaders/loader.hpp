// What every document loader shares: the error type with its fixed texts, the `Loader` interface
// of the file loaders, file reading, and the concurrent runner `load_concurrent`.
//
// Loaders are synchronous: they read their source on the calling thread and return all their
// documents or the first failure. They never set a document's score.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace corvane::loaders {

// One failure; its text (`to_string`) is the only form in which it leaves the loaders.
struct LoaderError {
    enum class Kind { Io, Json, Glob, Utf8, Http, Csv, Other };
    Kind kind;
    std::string text;  // what follows the prefix

    static LoaderError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static LoaderError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static LoaderError glob(std::string text) { return {Kind::Glob, std::move(text)}; }
    static LoaderError csv(std::string text) { return {Kind::Csv, std::move(text)}; }
    static LoaderError other(std::string text) { return {Kind::Other, std::move(text)}; }

    // "io: …", "json: …", "glob: …", "utf-8: …", "http: …", "csv: …", or the Other text alone.
    std::string to_string() const;
};

template <class T>
using LoaderResult = std::expected<T, LoaderError>;
using Documents = std::vector<core::Document>;

// A file loader: immutable options and one operation, safe to run from any thread at once.
class Loader {
public:
    virtual ~Loader() = default;
    virtual LoaderResult<Documents> load() const = 0;
};
using LoaderPtr = std::shared_ptr<const Loader>;

// The path as text for ids, "source" and messages: invalid UTF-8 becomes U+FFFD.
std::string path_text(std::string_view path);

// The OS error `err` as text: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The Io text for a path holding a NUL byte, refused before anything is opened.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// The whole file; an Io error when it cannot be opened or read (or its path holds a NUL byte).
LoaderResult<std::string> read_file_bytes(const std::string& path);
// The whole file as UTF-8 text; also Io "stream did not contain valid UTF-8".
LoaderResult<std::string> read_text_file(const std::string& path);

// Runs every loader on the shared runtime's blocking threads, at most max(max_concurrency, 1) at a
// time, and returns one result per loader in input order. One loader's failure or fault fills
// only its own slot.
std::vector<LoaderResult<Documents>> load_concurrent(const std::vector<LoaderPtr>& loaders,
                                                     std::size_t max_concurrency);

}  // namespace corvane::loaders
