/*
 * Finds files below a root by a glob pattern and loads them in parallel. load_directory compiles
 * the pattern into tokens, collects matching paths with walk_directory, asks default_dispatch for
 * a loader by extension, and joins the results in walk order. Matching works on the code points of
 * the path relative to the root, while loaders get the full path. Each file has its own result
 * slot, so the parallel tasks share no output element.
 */
#include "loaders/directory.hpp"

#include <algorithm>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/utf8.hpp"
#include "loaders/file_loaders.hpp"
#include "loaders/html_loader.hpp"

namespace corvane::loaders {

LoaderPtr default_dispatch(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return nullptr;
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension, so ".csv" gets no loader, while "a.b.CSV" is cut at the
    // last dot and lowered to csv.
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string ext(name.substr(dot + 1));
    if (!core::utf8_valid(ext)) return nullptr;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string p(path);
    if (ext == "md" || ext == "markdown") return std::make_shared<MarkdownLoader>(p);
    if (ext == "txt" || ext == "text") return std::make_shared<TextLoader>(p);
    if (ext == "csv") return std::make_shared<CsvLoader>(p, std::nullopt, ',', std::nullopt);
    if (ext == "tsv") return std::make_shared<CsvLoader>(p, std::nullopt, '\t', std::nullopt);
    if (ext == "json") return std::make_shared<JsonLoader>(p, std::nullopt, std::nullopt);
    if (ext == "jsonl" || ext == "ndjson") return std::make_shared<JsonLinesLoader>(p, "content");
    if (ext == "htm" || ext == "html") return std::make_shared<HtmlLoader>(p, std::nullopt, true);
    return nullptr;
}

// ------------------------------------------------------------------------------------------ glob

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
    std::vector<char32_t> cps;
    for (std::size_t p = 0; p < pattern.size();) cps.push_back(core::utf8_next(pattern, p));
    // Positions in the message count code points of the pattern, not bytes.
    auto fail = [](std::size_t pos, const char* why) {
        return std::unexpected(fmt::format("Pattern syntax error near position {}: {}", pos, why));
    };
    GlobPattern g;
    for (std::size_t i = 0; i < cps.size();) {
        const char32_t c = cps[i];
        if (c == '?') {
            g.tokens_.push_back({Token::Any});
            ++i;
        } else if (c == '*') {
            std::size_t run = 0;
            while (i + run < cps.size() && cps[i + run] == '*') ++run;
            if (run == 1) {
                g.tokens_.push_back({Token::Seq});
                i += 1;
                continue;
            }
            const bool starts_component = i == 0 || cps[i - 1] == '/';
            const bool at_end = i + run == cps.size();
            const bool ends_component = at_end || cps[i + run] == '/';
            if (run > 2 || !starts_component || !ends_component)
                return fail(i, "recursive wildcards must form a single path component");
            if (at_end) {
                g.tokens_.push_back({Token::RecursiveRest});
                i += run;
            } else {
                g.tokens_.push_back({Token::RecursiveDirs});
                i += run + 1;  // the '/' belongs to the token
            }
        } else if (c == '[') {
            Token t{Token::Class};
            std::size_t j = i + 1;
            if (j < cps.size() && cps[j] == '!') {
                t.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < cps.size()) {
                // A ] in first place is an ordinary member, also after !, so "[]a]" holds ] and a.
                if (cps[j] == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t lo = cps[j], hi = cps[j];
                // A dash forms a range when a member other than ] follows it: "[a-c]" gives one
                // range, "[a-]" gives the single members a and -.
                if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
                    hi = cps[j + 2];
                    j += 3;
                } else {
                    j += 1;
                }
                if (hi < lo) return fail(i, "invalid range pattern");
                t.ranges.emplace_back(lo, hi);
            }
            if (!closed || t.ranges.empty()) return fail(i, "invalid range pattern");
            g.tokens_.push_back(std::move(t));
            i = j + 1;
        } else {
            g.tokens_.push_back({Token::Char, c});
            ++i;
        }
    }
    return g;
}

namespace {

bool class_matches(const GlobPattern::Token& t, char32_t c) {
    bool hit = false;
    for (auto [lo, hi] : t.ranges) hit |= c >= lo && c <= hi;
    return hit != t.negated;
}

// Backtracking over tokens; patterns and paths are short, and a failed (token, position) pair is
// remembered so no pair is tried twice.
bool match_from(const std::vector<GlobPattern::Token>& tokens, std::size_t ti, const std::vector<char32_t>& s,
                std::size_t si, std::vector<char>& dead) {
    // One cell per pair of token index and text position. The extra row and column stand for being
    // past the last token and past the last character.
    const std::size_t width = s.size() + 1;
    if (dead[ti * width + si]) return false;
    bool ok = false;
    if (ti == tokens.size()) {
        ok = si == s.size();
    } else {
        const auto& t = tokens[ti];
        switch (t.kind) {
            case GlobPattern::Token::Char: ok = si < s.size() && s[si] == t.c && match_from(tokens, ti + 1, s, si + 1, dead); break;
            case GlobPattern::Token::Any: ok = si < s.size() && match_from(tokens, ti + 1, s, si + 1, dead); break;
            case GlobPattern::Token::Class:
                ok = si < s.size() && class_matches(t, s[si]) && match_from(tokens, ti + 1, s, si + 1, dead);
                break;
            case GlobPattern::Token::Seq:
                // Tries the shortest run first, from no characters up to the whole rest. A slash
                // can be taken too, so "*.md" matches "docs/a.md".
                for (std::size_t k = si; k <= s.size() && !ok; ++k) ok = match_from(tokens, ti + 1, s, k, dead);
                break;
            case GlobPattern::Token::RecursiveRest: ok = true; break;
            case GlobPattern::Token::RecursiveDirs:
                // Zero or more whole directories: the rest starts here or after any later '/'.
                ok = match_from(tokens, ti + 1, s, si, dead);
                for (std::size_t k = si; k < s.size() && !ok; ++k)
                    if (s[k] == '/') ok = match_from(tokens, ti + 1, s, k + 1, dead);
                break;
        }
    }
    if (!ok) dead[ti * width + si] = 1;
    return ok;
}

struct DirKey {
    dev_t dev;
    ino_t ino;
};

// ancestors holds the chain of directories from the root down to dir, so a caller pushes a
// directory before the call and pops it afterwards.
void walk(const std::string& dir, const std::string& rel, const DirectoryOptions& options, const GlobPattern& glob,
          std::vector<DirKey>& ancestors, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Closes the stream on each way out, exceptions included. It stays open during the recursion,
    // so one descriptor is held per level of depth.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = dir + "/" + name;
        const std::string child_rel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        // lstat reported the link itself. With follow_symlinks set, stat overwrites st with the
        // target, so the tests below see a directory or file; a dangling link is skipped.
        if (S_ISLNK(st.st_mode)) {
            if (!options.follow_symlinks || ::stat(full.c_str(), &st) != 0) continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Device and inode identify a directory whatever path led to it. Just the current
            // chain is compared, so a directory linked from two separate branches is listed under
            // both.
            const bool loop = std::any_of(ancestors.begin(), ancestors.end(),
                                          [&](const DirKey& k) { return k.dev == st.st_dev && k.ino == st.st_ino; });
            if (loop) continue;
            ancestors.push_back({st.st_dev, st.st_ino});
            walk(full, child_rel, options, glob, ancestors, out);
            ancestors.pop_back();
        } else if (S_ISREG(st.st_mode)) {
            if (!core::utf8_valid(child_rel)) continue;
            if (glob.matches(child_rel)) out.push_back(full);
        }
    }
}

}  // namespace

bool GlobPattern::matches(std::string_view path) const {
    std::vector<char32_t> s;
    for (std::size_t p = 0; p < path.size();) s.push_back(core::utf8_next(path, p));
    std::vector<char> dead((tokens_.size() + 1) * (s.size() + 1), 0);
    return match_from(tokens_, 0, s, 0, dead);
}

std::vector<std::string> walk_directory(const DirectoryOptions& options, const GlobPattern& glob) {
    std::vector<std::string> out;
    struct stat st {};
    // stat follows links, so the root itself may be a symlink whatever follow_symlinks says. A
    // root that is missing or not a directory gives an empty list, not an error.
    if (::stat(options.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    std::vector<DirKey> ancestors{{st.st_dev, st.st_ino}};
    std::string root = options.root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    walk(root, "", options, glob, ancestors, out);
    return out;
}

LoaderResult<Documents> load_directory(const DirectoryOptions& options) {
    auto glob = GlobPattern::compile(options.glob);
    if (!glob) return std::unexpected(LoaderError::glob(glob.error()));
    // The system calls take C strings and would stop at the NUL, reading a shorter path than the
    // one given.
    if (options.root.find('\0') != std::string::npos) return std::unexpected(LoaderError::io(kNulInPath));
    const std::vector<std::string> files = walk_directory(options, *glob);
    std::vector<std::optional<LoaderResult<Documents>>> slots(files.size());
    // Grain size 1 lets TBB split the work down to single files, whose load times can differ
    // widely. The vector has its full size beforehand, so no task moves another one's slot.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 1), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (LoaderPtr loader = default_dispatch(files[i])) slots[i] = loader->load();
        }
    });
    Documents out;
    for (auto& slot : slots) {
        // An empty slot is a file for which default_dispatch gave no loader; it is passed over
        // without an error.
        if (!slot) continue;
        if (!*slot) return std::unexpected(std::move(slot->error()));
        for (auto& d : **slot) out.push_back(std::move(d));
    }
    return out;
}

}  // namespace corvane::loaders
