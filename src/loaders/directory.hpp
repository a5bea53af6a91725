// Loading a directory: the default dispatcher that picks a file loader by extension, the glob
// matcher and the walk of the directory loader.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"

namespace corvane::loaders {

// The loader for a file by its extension (ASCII case-insensitive), or null: md/markdown, txt/text,
// csv, tsv, json, jsonl/ndjson, htm/html. Reads nothing from disk.
LoaderPtr default_dispatch(std::string_view path);

// Shell-style patterns: `?` one character, `*` any run (the separator included), `**` as a whole
// path component any number of directories, `[…]`/`[!…]` classes; case-sensitive.
class GlobPattern {
public:
    // Error text: "Pattern syntax error near position {}: {}".
    static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
    bool matches(std::string_view path) const;

    struct Token {
        enum Kind { Char, Any, Seq, RecursiveDirs, RecursiveRest, Class } kind;
        char32_t c = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    std::vector<Token> tokens_;
};

struct DirectoryOptions {
    std::string root;
    std::string glob = "**/*";
    bool follow_symlinks = false;
};

// Files under `root` whose relative path matches, in walk order (depth first, OS order), as full
// paths. Unreadable entries are skipped; link loops are cut.
std::vector<std::string> walk_directory(const DirectoryOptions& options, const GlobPattern& glob);

// Every matching file through default_dispatch, read in parallel; documents in walk order, or the
// error of the first failing file in walk order once every file was read.
LoaderResult<Documents> load_directory(const DirectoryOptions& options);

}  // namespace corvane::loaders
