// Reading the OS's limit on the process's tasks: files of /proc read whole however long (the mount
// table of a host or pod with many mounts), and RLIMIT_NPROC counted only where the kernel applies it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rt/thread_budget.hpp"

namespace corvane::rt {
namespace {

// A mount table with `mounts` tmpfs lines (as a pod's secrets, config maps and volumes give) before
// the pids hierarchy's line, and its twin with the same lines after it.
std::string mount_table(int mounts, bool pids_first) {
    const std::string pids = "59 51 0:37 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n";
    std::string others;
    for (int i = 0; i < mounts; ++i)
        others += std::to_string(100 + i) + " 23 0:" + std::to_string(200 + i) +
                  " / /var/lib/kubelet/pods/4f1c6a2e-8d1b-4b7a-9f0e-3c2d1e0f9a8b/volumes/kubernetes.io~secret/v" +
                  std::to_string(i) + " rw,relatime - tmpfs tmpfs rw,size=65536k\n";
    return pids_first ? pids + others : others + pids;
}

std::string write_temp(const std::string& text) {
    char path[] = "/tmp/corvane-budget-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n <= 0) break;
        put += std::size_t(n);
    }
    ::close(fd);
    return path;
}

// Tables of every length from none to far past 4 KiB before the pids line, each beside its twin
// with the line first: read from a file and parsed, both find the same group.
TEST(ThreadBudget, MountTablesAreReadWholeHoweverLong) {
    const std::vector<std::string> want = {"/sys/fs/cgroup/pids/a/b", "/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids"};
    for (int mounts : {0, 1, 20, 30, 31, 100, 5000}) {
        for (bool pids_first : {false, true}) {
            SCOPED_TRACE(std::to_string(mounts) + (pids_first ? " after" : " before") + " the pids line");
            const std::string table = mount_table(mounts, pids_first);
            if (mounts >= 30) {
                EXPECT_GT(table.size(), 4096u);
            }
            EXPECT_EQ(detail::pids_cgroup_dirs(table, "8:pids:/a/b\n0::/\n"), want);
            const std::string path = write_temp(table);
            detail::FileText got = detail::read_whole(path);
            ::unlink(path.c_str());
            ASSERT_EQ(got.status, detail::FileRead::ok);
            EXPECT_EQ(got.text, table);
            EXPECT_EQ(detail::pids_cgroup_dirs(got.text, "8:pids:/a/b\n0::/\n"), want);
        }
    }
    // /proc's own files (whose size reads 0) come whole too.
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream direct;
    direct << in.rdbuf();
    detail::FileText proc = detail::read_whole("/proc/self/mountinfo");
    ASSERT_EQ(proc.status, detail::FileRead::ok);
    EXPECT_EQ(proc.text, direct.str());
}

// Past the bound a file is not read at all: an explicit too_long with no text, never its first part.
TEST(ThreadBudget, AFileOverTheBoundIsNotTakenInPart) {
    const std::string table = mount_table(40, false);
    const std::string path = write_temp(table);
    struct Case {
        std::size_t bound;
        detail::FileRead want;
    };
    for (const Case& c : {Case{table.size(), detail::FileRead::ok}, Case{table.size() + 1, detail::FileRead::ok},
                          Case{table.size() - 1, detail::FileRead::too_long}, Case{4096, detail::FileRead::too_long},
                          Case{1, detail::FileRead::too_long}}) {
        SCOPED_TRACE(c.bound);
        detail::FileText got = detail::read_whole(path, c.bound);
        EXPECT_EQ(got.status, c.want);
        EXPECT_EQ(got.text, c.want == detail::FileRead::ok ? table : "");
    }
    ::unlink(path.c_str());
    EXPECT_EQ(detail::read_whole(path).status, detail::FileRead::unreadable);
    EXPECT_EQ(detail::read_whole("/proc/self").status, detail::FileRead::unreadable);  // a directory
    EXPECT_GT(kMaxProcFileBytes, std::size_t(16) << 20);
    // What stands in for a table too long to read: the usual mount points of both hierarchies.
    EXPECT_EQ(detail::pids_cgroup_dirs(detail::mountinfo_fallback, "8:pids:/a\n0::/b\n"),
              (std::vector<std::string>{"/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids", "/sys/fs/cgroup/b",
                                        "/sys/fs/cgroup"}));
}

// The kernel's rule for RLIMIT_NPROC over real uid, effective capabilities and user namespace: each
// case that frees the process of the limit beside a neutral twin that differs in one thing.
TEST(ThreadBudget, NprocLimitCountsOnlyWhereTheKernelAppliesIt) {
    constexpr std::uint64_t kResource = std::uint64_t(1) << CAP_SYS_RESOURCE;
    constexpr std::uint64_t kAdmin = std::uint64_t(1) << CAP_SYS_ADMIN;
    constexpr std::uint64_t kAll = 0x1fffeffffffull;  // root's usual set
    constexpr std::uint64_t kAllButThose = kAll & ~(kResource | kAdmin);
    struct Case {
        uid_t uid;
        std::optional<std::uint64_t> caps;
        std::optional<bool> initial_ns;
        bool applies;
    };
    const std::vector<std::pair<Case, Case>> cases = {
        // root of the initial namespace, with or without capabilities
        {{0, kAll, true, false}, {1000, 0, true, true}},
        {{0, 0, true, false}, {1, 0, true, true}},
        {{0, std::nullopt, true, false}, {1000, std::nullopt, true, true}},
        // either capability, alone, beside its neighbour bits and every other capability
        {{1000, kResource, true, false}, {1000, std::uint64_t(1) << (CAP_SYS_RESOURCE - 1), true, true}},
        {{1000, kAdmin, true, false}, {1000, std::uint64_t(1) << (CAP_SYS_ADMIN + 1), true, true}},
        {{65534, kResource | kAdmin, true, false}, {65534, kAllButThose, true, true}},
        {{1000, kAll, true, false}, {1000, kAll >> 40 << 40, true, true}},
        // the same in another user namespace, or where the namespace cannot be told: kept
        {{0, kAll, true, false}, {0, kAll, false, true}},
        {{1000, kAdmin, true, false}, {1000, kAdmin, false, true}},
        {{0, 0, true, false}, {0, 0, std::nullopt, true}},
        {{1000, kResource, true, false}, {1000, kResource, std::nullopt, true}},
    };
    for (const auto& [freed, twin] : cases) {
        for (const Case& c : {freed, twin}) {
            SCOPED_TRACE("uid " + std::to_string(c.uid) + " caps " + (c.caps ? std::to_string(*c.caps) : "?") +
                         " initial ns " + (c.initial_ns ? std::to_string(*c.initial_ns) : "?"));
            EXPECT_EQ(detail::nproc_limit_applies(c.uid, c.caps, c.initial_ns), c.applies);
        }
    }
}

bool write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

long read_number(const std::string& path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

constexpr const char* kPidsRoot = "/sys/fs/cgroup/pids";

// In a mount namespace of its own, 40 tmpfs mounts and then the pids hierarchy mounted anew (so its
// line comes after theirs, more than 4 KiB in), and the process in a pids group with a limit: the
// reading finds that limit. Returns 0 when so.
int many_mounts_scenario(const std::string& group) {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    char dir[] = "/tmp/corvane-mounts-XXXXXX";
    if (!::mkdtemp(dir)) return 12;
    for (int i = 0; i < 40; ++i) {
        const std::string at = std::string(dir) + "/a-volume-with-a-name-as-long-as-a-pod-gives-" + std::to_string(i);
        if (::mkdir(at.c_str(), 0700) != 0) return 13;
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0) return 14;
    }
    if (::umount2(kPidsRoot, MNT_DETACH) != 0) return 15;
    if (::mount("cgroup", kPidsRoot, "cgroup", 0, "pids") != 0) return 16;
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream table;
    table << in.rdbuf();
    const auto pids_at = table.str().find(" - cgroup cgroup rw,pids");
    if (pids_at == std::string::npos || pids_at < 4096) return 17;
    if (!write_file(group + "/cgroup.procs", std::to_string(::getpid()))) return 19;
    const long limit = read_number(group + "/pids.current") + 500;
    if (!write_file(group + "/pids.max", std::to_string(limit))) return 20;
    auto budget = read_thread_budget();
    if (!budget || budget->limit != std::size_t(limit)) return 21;
    if (budget->in_use != std::size_t(read_number(group + "/pids.current"))) return 22;
    return 0;
}

TEST(ThreadBudget, FindsThePidsLimitPastManyMounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const std::string group = std::string(kPidsRoot) + "/corvane-unit-" + std::to_string(::getpid());
    if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup to limit threads with";
    EXPECT_EXIT(_exit(many_mounts_scenario(group)), ::testing::ExitedWithCode(0), "");
    ::rmdir(group.c_str());
}

}  // namespace
}  // namespace corvane::rt
