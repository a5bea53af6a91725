// Reading the operating system's limits on this process's tasks. Each limit is read together with
// what counts against it now; a file that cannot be read, or that says "max", sets no limit.
#include "rt/thread_budget.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace corvane::rt {

namespace {

// The text of a file read whole, or nullopt (unreadable, or longer than kMaxProcFileBytes).
std::optional<std::string> read_file(const std::string& path) {
    detail::FileText got = detail::read_whole(path);
    if (got.status != detail::FileRead::ok) return std::nullopt;
    return std::move(got.text);
}

// A whole unsigned decimal number (surrounding white space allowed), or nullopt ("max" included).
std::optional<std::size_t> parse_count(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<std::size_t> read_count(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return parse_count(*text);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool has_token(std::string_view list, std::string_view token) {
    for (std::string_view t : split(list, ','))
        if (t == token) return true;
    return false;
}

// The value after "Threads:" in /proc/self/status: this process's threads.
std::optional<std::size_t> own_threads() {
    auto text = read_file("/proc/self/status");
    if (!text) return std::nullopt;
    for (std::string_view line : split(*text, '\n'))
        if (line.starts_with("Threads:")) return parse_count(line.substr(8));
    return std::nullopt;
}

// The tasks of the whole system: the number after '/' in /proc/loadavg.
std::optional<std::size_t> system_tasks() {
    auto text = read_file("/proc/loadavg");
    if (!text) return std::nullopt;
    auto fields = split(*text, ' ');
    if (fields.size() < 4) return std::nullopt;
    const auto slash = fields[3].find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_count(fields[3].substr(slash + 1));
}

// The effective capabilities of the calling thread, or nullopt.
std::optional<std::uint64_t> effective_caps() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return std::nullopt;
    return std::uint64_t(data[0].effective) | std::uint64_t(data[1].effective) << 32;
}

// Whether this process is in the initial user namespace (its namespace file has the inode the
// kernel gives that one alone), or nullopt where /proc cannot tell.
std::optional<bool> in_initial_user_ns() {
    constexpr ino_t kInitialUserNsInode = 0xEFFFFFFD;
    struct stat st{};
    if (::stat("/proc/self/ns/user", &st) != 0) return std::nullopt;
    return st.st_ino == kInitialUserNsInode;
}

void consider(std::optional<ThreadBudget>& best, std::size_t limit, std::size_t in_use) {
    ThreadBudget b{limit, in_use};
    if (!best || b.room() < best->room()) best = b;
}

}  // namespace

namespace detail {

FileText read_whole(const std::string& path, std::size_t max_bytes) {
    FileText out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    // A /proc file's size says nothing (0): read until the end, growing the buffer, one byte past
    // the bound at most to tell a file of exactly max_bytes from a longer one.
    if (max_bytes == std::size_t(-1)) --max_bytes;
    std::string text(std::min<std::size_t>(max_bytes + 1, 4096), '\0');
    std::size_t got = 0;
    bool failed = false;
    for (;;) {
        if (got == text.size()) {
            if (text.size() > max_bytes) break;
            text.resize(std::min(max_bytes + 1, text.size() * 2));
        }
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (failed) return out;
    if (got > max_bytes) {
        out.status = FileRead::too_long;
        return out;
    }
    text.resize(got);
    out.status = FileRead::ok;
    out.text = std::move(text);
    return out;
}

const std::string_view mountinfo_fallback =
    "0 0 0:0 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
    "0 0 0:0 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

bool nproc_limit_applies(uid_t real_uid, std::optional<std::uint64_t> effective_caps,
                         std::optional<bool> initial_user_ns) noexcept {
    // The kernel's rule at each new task: over the limit, refused unless the real user is the
    // initial namespace's root or the task is capable (in that namespace) of either capability.
    if (initial_user_ns != true) return true;
    if (real_uid == 0) return false;
    if (!effective_caps) return true;
    constexpr std::uint64_t kExempting = (std::uint64_t(1) << CAP_SYS_RESOURCE) | (std::uint64_t(1) << CAP_SYS_ADMIN);
    return (*effective_caps & kExempting) == 0;
}

std::vector<std::string> pids_cgroup_dirs(std::string_view mountinfo, std::string_view proc_cgroup) {
    // The process's group in each hierarchy: the pids controller's (v1) and the unified one (v2).
    std::optional<std::string_view> v1, v2;
    for (std::string_view line : split(proc_cgroup, '\n')) {
        const auto a = line.find(':');
        if (a == std::string_view::npos) continue;
        const auto b = line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = line.substr(b + 1);
        if (path.empty() || path.front() != '/') continue;
        if (id == "0" && controllers.empty())
            v2 = path;
        else if (has_token(controllers, "pids"))
            v1 = path;
    }
    std::vector<std::string> dirs;
    for (std::string_view line : split(mountinfo, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        auto before = split(line.substr(0, dash), ' ');
        auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        const std::string_view root = before[3], mount = before[4], fstype = after[0], super = after[2];
        std::optional<std::string_view> path;
        if (fstype == "cgroup2")
            path = v2;
        else if (fstype == "cgroup" && has_token(super, "pids"))
            path = v1;
        if (!path) continue;
        // Escaped names (\040 for a space) and groups outside what the mount shows are skipped.
        if (mount.find('\\') != std::string_view::npos || root.find('\\') != std::string_view::npos) continue;
        std::string_view rel = *path;
        if (root != "/") {
            if (!rel.starts_with(root) || (rel.size() > root.size() && rel[root.size()] != '/')) continue;
            rel.remove_prefix(root.size());
        }
        while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
        std::string top(mount);
        while (top.size() > 1 && top.back() == '/') top.pop_back();
        std::string dir = top + std::string(rel);
        for (;;) {
            dirs.push_back(dir);
            if (dir.size() <= top.size()) break;
            dir.resize(dir.rfind('/'));
            if (dir.size() < top.size()) break;
        }
    }
    return dirs;
}

}  // namespace detail

std::uint64_t thread_limit_setting() noexcept {
    rlimit nproc{};
    if (getrlimit(RLIMIT_NPROC, &nproc) != 0 || nproc.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return std::uint64_t(nproc.rlim_cur);
}

std::optional<ThreadBudget> read_thread_budget() noexcept {
    try {
        std::optional<ThreadBudget> best;
        auto cgroup = read_file("/proc/self/cgroup");
        if (cgroup) {
            // The mount table is taken whole or not at all: one too long to take stands aside for
            // the usual mount points, rather than a part of it passing for the whole.
            detail::FileText mounts = detail::read_whole("/proc/self/mountinfo");
            const std::string_view mountinfo =
                mounts.status == detail::FileRead::ok ? std::string_view(mounts.text) : detail::mountinfo_fallback;
            for (const std::string& dir : detail::pids_cgroup_dirs(mountinfo, *cgroup)) {
                auto max = read_count(dir + "/pids.max");
                if (!max) continue;
                auto current = read_count(dir + "/pids.current");
                if (!current) continue;
                consider(best, *max, *current);
            }
        }
        // Counted over the whole user, of which this process is one part: its own threads are what
        // can be known cheaply, so this reading may say more room than there is (a refused thread
        // then tells the pool the rest). A limit the kernel does not hold this process to is none.
        rlimit nproc{};
        if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
            detail::nproc_limit_applies(::getuid(), effective_caps(), in_initial_user_ns()))
            if (auto own = own_threads()) consider(best, std::size_t(nproc.rlim_cur), *own);
        if (auto max = read_count("/proc/sys/kernel/threads-max"))
            if (auto all = system_tasks()) consider(best, *max, *all);
        return best;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace corvane::rt
