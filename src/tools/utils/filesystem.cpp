/*
 * Carries out the three sandboxed file tools. Each call checks its arguments, turns the path into
 * a normalized absolute one with sandbox_join, then hands on_blocking_thread a lambda holding its
 * own copies. The lambda cuts the root off again with relative_to and opens the rest through
 * open_beneath, which asks the kernel by openat2 or falls back to walk_open. Type checks, reads
 * and writes then use the descriptor that came back rather than the path, so they concern the file
 * really opened. The process-wide g_openat2 remembers which way of opening works.
 */
#include "tools/utils/filesystem.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

#include "tools/utils/common.hpp"

namespace corvane::tools {
namespace {

using core::Error;
using core::fail;
using core::Result;

// ------------------------------------------------------------------ resolution beneath the root

struct Fd {
    // Owned by this object and closed in the destructor; -1 means nothing is held. A move leaves
    // -1 or the target's old descriptor behind, so no number is closed twice.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    // The swap leaves the old descriptor in the source, so in `dir = Fd(f)` the temporary closes
    // the previous directory at the end of the statement.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A failed open beneath the root: the errno, with EXDEV/ELOOP meaning "would leave the tree".
struct OpenFailure {
    int err;
    // openat2 gives EXDEV for a step out of the tree, and walk_open uses the same code for a link
    // it refuses. ELOOP comes from a refused magic link or an overlong chain of links and is
    // reported as an escape too.
    bool escapes() const noexcept { return err == EXDEV || err == ELOOP; }
};

// Shared by all threads. Relaxed order is enough because no other data is published through it.
std::atomic<int> g_openat2{-1};  // -1 unknown, 0 absent, 1 present

// Splits a relative path into its names.
std::vector<std::string_view> names_of(std::string_view rel) {
    // The views point into the text behind `rel`, which must outlive them. Empty names and "." are
    // dropped: "a//./b/" gives "a" and "b", while "" and "." give an empty list, which walk_open
    // takes as the root. ".." is kept as a name, so paths must already have been folded by
    // sandbox_join.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        if (j > i && rel.substr(i, j - i) != ".") out.push_back(rel.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Without openat2: walk name by name from the root, refusing every symbolic link on the way.
std::expected<Fd, OpenFailure> walk_open(int root_fd, std::string_view rel, int flags, mode_t mode) {
    auto names = names_of(rel);
    // A duplicate, because `dir` closes what it holds as the walk moves on, and the root's own
    // descriptor must stay open for later calls.
    Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.fd < 0) return std::unexpected(OpenFailure{errno});
    // The root itself is wanted. It exists already, so the creating and truncating flags are taken
    // out before "." is opened.
    if (names.empty()) {
        int f = ::openat(dir.fd, ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
        if (f < 0) return std::unexpected(OpenFailure{errno});
        return Fd(f);
    }
    // All names but the last must be directories: for "a/b/c" this opens "a", then "b" beneath it,
    // and leaves "c" to the caller's flags below. Each step starts from the descriptor of the one
    // before, so renaming a parent meanwhile cannot redirect the walk.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        std::string name(names[i]);
        int f = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (f < 0) {
            int e = errno;
            struct stat st;
            // With O_DIRECTORY and O_NOFOLLOW a link fails as ENOTDIR, just like a plain file.
            // Looking at the name itself tells them apart, so that a link is reported as an
            // escape. errno was saved first because fstatat may overwrite it.
            if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = EXDEV;
            return std::unexpected(OpenFailure{e});
        }
        dir = Fd(f);
    }
    std::string last(names.back());
    int f = ::openat(dir.fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f < 0) {
        int e = errno;
        struct stat st;
        // A link as the last name shows up as ELOOP, as ENOTDIR when a directory was asked for, or
        // as EEXIST with O_EXCL. The second test brings the latter two to EXDEV as well.
        if (e == ELOOP || (::fstatat(dir.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
            e = EXDEV;
        return std::unexpected(OpenFailure{e});
    }
    return Fd(f);
}

// Opens `rel` (relative to the root) with every step kept beneath the root.
std::expected<Fd, OpenFailure> open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0) {
    // The unknown state also tries openat2, so the first call finds out whether it works.
    if (g_openat2.load(std::memory_order_relaxed) != 0) {
        open_how how{};
        how.flags = std::uint64_t(flags | O_CLOEXEC);
        // openat2 refuses a nonzero mode with EINVAL when nothing is to be created, where plain
        // openat would ignore it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        // Links that stay inside the tree are still followed here, unlike in walk_open; absolute
        // links and steps above the root fail. Magic links, such as the descriptor entries under
        // /proc, are refused because they jump straight to an object without walking a path.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        std::string path = rel.empty() ? std::string(".") : std::string(rel);
        // The limit keeps a tree that is being renamed all the time from holding the thread
        // forever.
        for (int attempt = 0; attempt < 8; ++attempt) {
            long f = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
            if (f >= 0) {
                g_openat2.store(1, std::memory_order_relaxed);
                return Fd(int(f));
            }
            if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup
            if (errno == ENOSYS || errno == EPERM) {
                // Once openat2 has worked, EPERM is a real refusal of this file and is returned.
                // Before that it may come from a system call filter that blocks openat2 as a
                // whole, so it counts like ENOSYS: the state becomes 0, and this call and later
                // ones use walk_open.
                if (g_openat2.load(std::memory_order_relaxed) == 1 && errno == EPERM) return std::unexpected(OpenFailure{EPERM});
                g_openat2.store(0, std::memory_order_relaxed);
                break;
            }
            return std::unexpected(OpenFailure{errno});
        }
        // The loop ended without the state becoming 0, so its attempts were used up by races or
        // signals. The caller gets EAGAIN instead of a walk with different rules for links.
        if (g_openat2.load(std::memory_order_relaxed) != 0) return std::unexpected(OpenFailure{EAGAIN});
    }
    return walk_open(root_fd, rel, flags, mode);
}

// The part of a confined path below the root ("" for the root itself).
std::string relative_to(const std::string& root, const std::string& path) {
    std::string_view rest(path);
    // Cuts by length without comparing, so `path` must come from sandbox_join with this same root.
    // With root "/srv/box", "/srv/box/a/b" becomes "/a/b" and then "a/b"; with root "/", "/etc"
    // becomes "etc".
    rest.remove_prefix(std::min(root.size(), rest.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

Error escape_error(const std::string& path, const std::string& root) {
    return Error::other(fmt::format("path escapes sandbox: {} not under {}", path, root));
}

std::string missing(const char* tool, const char* key) { return fmt::format("{}: missing `{}`", tool, key); }

// A NUL byte would end the path the system sees, so another file than the one named would be used.
std::optional<Error> nul_in_path(const char* tool, const std::string& path) {
    if (path.find('\0') == std::string::npos) return std::nullopt;
    return Error::invalid_input(fmt::format("{}: `path` contains a NUL byte", tool));
}

Error not_regular(const char* action, const std::string& path) {
    return Error::other(fmt::format("{} {}: not a regular file", action, path));
}

// The pointer leads into `args` and lasts no longer than it does. A value of another type gives
// null just like an absent key, so callers report both as missing.
const std::string* string_arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

core::ToolSchema make_schema(const char* name, const char* description, json parameters) {
    return core::ToolSchema{name, description, std::move(parameters)};
}

}  // namespace

// ------------------------------------------------------------------------------------ FsRoot

FsRoot::State::~State() {
    // Runs when the last FsRoot copy goes. The lambdas below capture a copy, so the descriptor
    // stays open until their work is done, even if the tool is destroyed first.
    if (fd >= 0) ::close(fd);
}

Result<FsRoot> FsRoot::create(const std::string& path) {
    // c_str() would end at the NUL, and realpath would then resolve a shorter path than the one
    // given.
    if (path.find('\0') != std::string::npos)
        return fail(Error::other(fmt::format("FsRoot: cannot canonicalize {}: {}", path, "file name contained an unexpected NUL byte")));
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return fail(Error::other(fmt::format("FsRoot: cannot canonicalize {}: {}", path, os_error(errno))));
    // realpath allocated the buffer with malloc, so it is copied and released with free.
    std::string canonical(real);
    std::free(real);
    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::other(fmt::format("FsRoot: {} is not a directory", canonical)));
    // O_PATH asks for no read permission on the directory; the descriptor serves as a starting
    // point for lookups. It keeps naming this same directory even if the directory is renamed
    // later.
    int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::other(fmt::format("FsRoot: cannot canonicalize {}: {}", path, os_error(errno))));
    FsRoot r;
    r.state_ = std::make_shared<State>();
    r.state_->path = std::move(canonical);
    r.state_->fd = fd;
    return r;
}

// Leading slashes are dropped, so an absolute path is taken as relative to the root: "/etc/hosts"
// under "/srv/box" becomes "/srv/box/etc/hosts". An empty path gives the root itself.
Result<std::string> sandbox_join(const std::string& root, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string joined = root;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += path;

    const auto normal_names = [](std::string_view p) {
        std::vector<std::string_view> out;
        std::size_t i = 0;
        while (i < p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos) j = p.size();
            if (j > i) out.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        return out;
    };
    // The names are views into `joined`, which must stay unchanged until `normalized` has been
    // built.
    std::vector<std::string_view> stack;  // names below "/"
    for (std::string_view name : normal_names(joined)) {
        if (name == ".") continue;
        if (name == "..") {
            // There is nothing above "/" to go up to, so this is an escape whatever names follow.
            if (stack.empty()) return fail(escape_error(joined, root));
            stack.pop_back();
            continue;
        }
        stack.push_back(name);
    }
    std::string normalized = "/";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) normalized += '/';
        normalized += stack[i];
    }
    auto root_names = normal_names(root);
    // Whole names are compared, so "../boxer" under "/srv/box" is refused, though "/srv/boxer"
    // begins with the same characters. The final place decides: "../box/a" folds back to
    // "/srv/box/a" and passes. The size test must come first, since std::equal reads as many names
    // from `stack` as the root has.
    bool under = root_names.size() <= stack.size() && std::equal(root_names.begin(), root_names.end(), stack.begin());
    if (!under) return fail(escape_error(normalized, root));
    return normalized;
}

// --------------------------------------------------------------------------------- read_file

core::ToolSchema ReadFileTool::schema() const {
    return make_schema(
        "read_file",
        "Read a UTF-8 text file from the sandbox. Path is relative to the sandbox root. Refuses files larger than "
        "max_bytes.",
        json{{"type", "object"},
             {"properties", {{"path", {{"type", "string"}, {"description", "Relative path under the sandbox root."}}}}},
             {"required", {"path"}}});
}

// Argument and path errors are returned at once, before any work goes to another thread. The
// lambda owns copies of all it uses, so it does not depend on this call's locals.
Result<json> ReadFileTool::call(json arguments, const rt::CancelToken& token) {
    const std::string* path = string_arg(arguments, "path");
    if (!path) return fail(Error::invalid_input(missing("read_file", "path")));
    if (auto nul = nul_in_path("read_file", *path)) return fail(std::move(*nul));
    auto resolved = sandbox_join(root_.path(), *path);
    if (!resolved) return fail(std::move(resolved.error()));
    return on_blocking_thread(
        [root = root_, resolved = std::move(*resolved), arg = *path, max = max_bytes_]() -> Result<json> {
            // O_NONBLOCK matters for a FIFO: without it the open would wait for a writer before
            // the type check below could refuse it.
            auto fd = open_beneath(root.fd(), relative_to(root.path(), resolved), O_RDONLY | O_NONBLOCK);
            if (!fd) {
                if (fd.error().escapes()) return fail(escape_error(resolved, root.path()));
                return fail(Error::other(fmt::format("stat {}: {}", resolved, os_error(fd.error().err))));
            }
            // The size of the file actually opened, so a swap after the check cannot enlarge it.
            auto st = stat_opened(fd->fd);
            if (!st) return fail(Error::other(fmt::format("stat {}: {}", resolved, os_error(st.error()))));
            // A directory fails at the read below; a FIFO or device would never end or never start.
            if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return fail(not_regular("read", resolved));
            const std::uint64_t size = std::uint64_t(st->st_size);
            // A file of exactly `max` bytes is still read.
            if (size > max)
                return fail(Error::invalid_input(fmt::format("file too large: {} bytes > max_bytes={}", size, max)));
            std::string content;
            content.reserve(std::size_t(size));
            char buf[65536];
            for (;;) {
                // A read may return less than the buffer holds, so 0 alone marks the end. An
                // interrupted read is repeated; other errors drop what was gathered.
                ssize_t n = ::read(fd->fd, buf, sizeof buf);
                if (n > 0) {
                    content.append(buf, std::size_t(n));
                    continue;
                }
                if (n == 0) break;
                if (errno == EINTR) continue;
                return fail(Error::other(fmt::format("read {}: {}", resolved, os_error(errno))));
            }
            // The content goes into a JSON string, which must be UTF-8. The whole file is refused,
            // because replacing bytes would show the model a text that differs from the file.
            if (!is_valid_utf8(content))
                return fail(Error::other(fmt::format("read {}: stream did not contain valid UTF-8", resolved)));
            // `path` is echoed as the caller wrote it, not as the resolved absolute path.
            return json{{"path", arg}, {"content", std::move(content)}, {"bytes", size}};
        },
        token);
}

// -------------------------------------------------------------------------------- write_file

core::ToolSchema WriteFileTool::schema() const {
    return make_schema(
        "write_file",
        "Write a UTF-8 text file inside the sandbox. By default refuses to overwrite an existing file; set "
        "overwrite=true to replace.",
        json{{"type", "object"},
             {"properties",
              {{"path", {{"type", "string"}, {"description", "Relative path under the sandbox root."}}},
               {"content", {{"type", "string"}, {"description", "File contents (UTF-8)."}}},
               {"overwrite",
                {{"type", "boolean"},
                 {"description", "Allow overwriting an existing file (default false)."},
                 {"default", false}}}}},
             {"required", {"path", "content"}}});
}

Result<json> WriteFileTool::call(json arguments, const rt::CancelToken& token) {
    const std::string* path = string_arg(arguments, "path");
    if (!path) return fail(Error::invalid_input(missing("write_file", "path")));
    if (auto nul = nul_in_path("write_file", *path)) return fail(std::move(*nul));
    const std::string* content = string_arg(arguments, "content");
    if (!content) return fail(Error::invalid_input(missing("write_file", "content")));
    bool overwrite = overwrite_default_;
    // A non-boolean value such as the string "true" is ignored and the tool's default stands.
    // `arguments` is known to be an object here, since string_arg found keys in it.
    if (auto it = arguments.find("overwrite"); it != arguments.end() && it->is_boolean()) overwrite = it->get<bool>();
    auto resolved = sandbox_join(root_.path(), *path);
    if (!resolved) return fail(std::move(resolved.error()));
    return on_blocking_thread(
        [root = root_, resolved = std::move(*resolved), arg = *path, content = *content,
         overwrite]() -> Result<json> {
            const std::string rel = relative_to(root.path(), resolved);
            const auto refuse = [&] {
                return fail(Error::invalid_input(
                    fmt::format("refusing to overwrite existing file: {} (pass overwrite=true)", resolved)));
            };
            // Anything there, links followed (a dangling link counts as nothing).
            bool existed = false;
            // Stays 0 if the fstat fails; the type test below is then skipped, and the check after
            // the real open decides.
            mode_t existing_mode = 0;
            // O_PATH looks at the target without opening it for data, so a device or FIFO is not
            // disturbed. Failures other than an escape count as "nothing there", and the steps
            // below meet and report the real cause.
            if (auto probe = open_beneath(root.fd(), rel, O_PATH)) {
                existed = true;
                struct stat st;
                if (::fstat(probe->fd, &st) == 0) existing_mode = st.st_mode;
            } else if (probe.error().escapes()) {
                return fail(escape_error(resolved, root.path()));
            }
            if (existed && !overwrite) return refuse();
            // A directory fails at the open below; a FIFO or device is never written to.
            if (existed && existing_mode != 0 && !S_ISREG(existing_mode) && !S_ISDIR(existing_mode))
                return fail(not_regular("write", resolved));

            // Parent directories, each created and checked beneath the root.
            auto names = names_of(rel);
            std::string prefix;
            // For "a/b/c.txt" this handles "a" and then "a/b"; the last name is left to the open
            // below. Directories made here remain if a later step fails.
            for (std::size_t i = 0; i + 1 < names.size(); ++i) {
                if (!prefix.empty()) prefix += '/';
                prefix += names[i];
                auto dir = open_beneath(root.fd(), prefix, O_PATH | O_DIRECTORY);
                if (dir) continue;
                if (dir.error().escapes()) return fail(escape_error(resolved, root.path()));
                if (dir.error().err != ENOENT) return fail(Error::other("mkdir: " + os_error(dir.error().err)));
                // Cuts the last name off again: "a/b" gives "a/", and "a" gives "", which
                // open_beneath takes as the root.
                std::string parent = prefix.substr(0, prefix.size() - names[i].size());
                auto parent_fd = open_beneath(root.fd(), parent, O_PATH | O_DIRECTORY);
                if (!parent_fd) {
                    if (parent_fd.error().escapes()) return fail(escape_error(resolved, root.path()));
                    return fail(Error::other("mkdir: " + os_error(parent_fd.error().err)));
                }
                std::string name(names[i]);
                // The directory is made relative to a descriptor already confined to the tree, so
                // a link swapped into the path cannot move it elsewhere. EEXIST is accepted
                // because another process may have made it first; the reopening below checks that
                // it is a directory beneath the root. The umask narrows 0777.
                if (::mkdirat(parent_fd->fd, name.c_str(), 0777) != 0 && errno != EEXIST)
                    return fail(Error::other("mkdir: " + os_error(errno)));
                auto made = open_beneath(root.fd(), prefix, O_PATH | O_DIRECTORY);
                if (!made) {
                    if (made.error().escapes()) return fail(escape_error(resolved, root.path()));
                    return fail(Error::other("mkdir: " + os_error(made.error().err)));
                }
            }

            // Without overwrite the file is created exclusively: one that appeared meanwhile
            // (or a link planted there) is refused, never replaced.
            const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (overwrite ? O_TRUNC : O_EXCL);
            // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting for one.
            auto fd = open_beneath(root.fd(), rel, flags, 0666);
            if (!fd) {
                if (fd.error().escapes()) return fail(escape_error(resolved, root.path()));
                // Something appeared after the probe, or the name is a dangling link, which the
                // probe counted as nothing. The caller gets the same refusal as for a file seen at
                // the start.
                if (!overwrite && fd.error().err == EEXIST) return refuse();
                return fail(Error::other(fmt::format("write {}: {}", resolved, os_error(fd.error().err))));
            }
            auto st = stat_opened(fd->fd);  // one swapped in since the probe
            if (!st) return fail(Error::other(fmt::format("write {}: {}", resolved, os_error(st.error()))));
            if (!S_ISREG(st->st_mode)) return fail(not_regular("write", resolved));
            std::size_t off = 0;
            // A write may take only part of the data: if 4 of 10 bytes went out, the next round
            // starts at offset 4 with 6 left. Empty content skips the loop and leaves an empty
            // file.
            while (off < content.size()) {
                ssize_t n = ::write(fd->fd, content.data() + off, content.size() - off);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(Error::other(fmt::format("write {}: {}", resolved, os_error(errno))));
                }
                off += std::size_t(n);
            }
            // `overwritten` is the probe's answer from the start of the work, not a fresh look.
            return json{{"path", arg}, {"bytes_written", content.size()}, {"overwritten", existed}};
        },
        token);
}

// ---------------------------------------------------------------------------- list_directory

core::ToolSchema ListDirectoryTool::schema() const {
    return make_schema(
        "list_directory",
        "List the immediate contents of a directory inside the sandbox. Returns one entry per file/dir with name + "
        "kind. Pass '.' to list the sandbox root.",
        json{{"type", "object"},
             {"properties",
              {{"path",
                {{"type", "string"},
                 {"description", "Directory path relative to the sandbox root."},
                 {"default", "."}}}}}});
}

Result<json> ListDirectoryTool::call(json arguments, const rt::CancelToken& token) {
    const std::string* p = string_arg(arguments, "path");
    // An absent or non-string `path` lists the root.
    std::string path = p ? *p : std::string(".");
    if (auto nul = nul_in_path("list_directory", path)) return fail(std::move(*nul));
    auto resolved = sandbox_join(root_.path(), path);
    if (!resolved) return fail(std::move(resolved.error()));
    return on_blocking_thread(
        [root = root_, resolved = std::move(*resolved), path]() -> Result<json> {
            const auto failed = [&](int err) {
                return fail(Error::other(fmt::format("read_dir {}: {}", resolved, os_error(err))));
            };
            auto fd = open_beneath(root.fd(), relative_to(root.path(), resolved), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
            if (!fd) {
                if (fd.error().escapes()) return fail(escape_error(resolved, root.path()));
                return failed(fd.error().err);
            }
            DIR* dir = ::fdopendir(fd->fd);
            if (!dir) return failed(errno);
            // closedir closes the descriptor too, so leaving it in `fd` would close it twice. If
            // fdopendir failed, `fd` still owns it and closes it on return.
            fd->fd = -1;  // owned by `dir` now
            struct Closer {
                DIR* d;
                ~Closer() { ::closedir(d); }
            } closer{dir};
            std::vector<std::pair<std::string, std::string>> entries;
            for (;;) {
                // readdir returns null both at the end and on an error, and leaves errno alone at
                // the end. Clearing it before each call is what tells the two apart.
                errno = 0;
                dirent* e = ::readdir(dir);
                if (!e) {
                    if (errno) return failed(errno);
                    break;
                }
                std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                unsigned char type = e->d_type;
                // Some file systems do not fill in d_type, so the entry itself is looked up,
                // without following a link. If that fails too, for instance because the entry has
                // just been deleted, it is listed as "unknown".
                if (type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                    }
                }
                // FIFOs, sockets and devices are listed as "file" too, though read_file refuses
                // them.
                const char* kind = type == DT_DIR ? "dir" : type == DT_LNK ? "symlink" : type == DT_UNKNOWN ? "unknown" : "file";
                // Linux file names may hold bytes that are not UTF-8, which a JSON string cannot
                // carry. The name must also be copied before the next readdir, which may reuse the
                // entry.
                entries.emplace_back(lossy_utf8(name), kind);
            }
            // readdir gives no fixed order. Sorting by bytes makes the answer repeatable, with "B"
            // before "a".
            std::sort(entries.begin(), entries.end());
            json list = json::array();
            for (auto& [name, kind] : entries) list.push_back(json{{"name", std::move(name)}, {"kind", kind}});
            return json{{"path", path}, {"entries", std::move(list)}};
        },
        token);
}

}  // namespace corvane::tools
