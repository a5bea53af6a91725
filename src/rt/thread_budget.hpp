// The limit the operating system sets on this process's threads, where it can be read: the pids
// cgroups the process is in (v1 and v2, each ancestor's too), RLIMIT_NPROC where the kernel holds
// this process to it, and the system's threads-max. The runtime's ThreadGate weighs its growth
// against it (thread_gate.hpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rt {

struct ThreadBudget {
    std::size_t limit = 0;   // tasks (threads and processes) the limit allows
    std::size_t in_use = 0;  // tasks counted against it now
    std::size_t room() const noexcept { return limit > in_use ? limit - in_use : 0; }
};

// Of the limits found, the one with the least room left; nullopt when none is set. Reads a few
// small files: call it seldom (the runtime does so at most every kThreadBudgetRefresh, but before
// its threads' starts near the limit: thread_gate.hpp).
std::optional<ThreadBudget> read_thread_budget() noexcept;

// What the process sets of its own limit, read cheaply (one call, no file): its soft RLIMIT_NPROC
// (UINT64_MAX where none is set). A change says a reading is out of date.
std::uint64_t thread_limit_setting() noexcept;

// Where a runtime reads its budget: read_thread_budget, or a test's own.
using ThreadBudgetSource = std::function<std::optional<ThreadBudget>()>;

// The longest /proc or /sys file the reading takes (the mount table, the process's status and
// groups, a group's pids.max): far past any real one. A longer file is not read at all, never
// taken in part (mountinfo_fallback says what stands in for the mount table then).
inline constexpr std::size_t kMaxProcFileBytes = std::size_t(64) << 20;

namespace detail {
enum class FileRead { ok, unreadable, too_long };
struct FileText {
    FileRead status = FileRead::unreadable;
    std::string text;  // the whole file when ok, else empty
};
// The whole text of the file at `path`, however long up to `max_bytes`; too_long past that.
FileText read_whole(const std::string& path, std::size_t max_bytes = kMaxProcFileBytes);

// What stands in for a mount table the reading could not take whole: the pids hierarchies at the
// places they are mounted at by convention (cgroup v1's pids controller at /sys/fs/cgroup/pids, the
// unified hierarchy at /sys/fs/cgroup); a directory there without a pids.max sets no limit.
extern const std::string_view mountinfo_fallback;

// Whether the kernel holds a process to its RLIMIT_NPROC: not when its real user is root of the
// initial user namespace, nor when it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN there. `effective_caps`
// is the capget(2) mask (nullopt: unknown); `initial_user_ns` nullopt: cannot tell. What cannot be
// told for sure keeps the limit (a uid 0 or a capability within another user namespace does not
// count, as the kernel asks about the initial one).
bool nproc_limit_applies(uid_t real_uid, std::optional<std::uint64_t> effective_caps,
                         std::optional<bool> initial_user_ns) noexcept;

// The directories of the pids cgroups this process is in, from the texts of /proc/self/mountinfo
// and /proc/self/cgroup: for each pids hierarchy mounted (v1 with the pids controller, or v2), its
// own group's first, then each ancestor's up to the mount point. A line it cannot read is skipped.
std::vector<std::string> pids_cgroup_dirs(std::string_view mountinfo, std::string_view proc_cgroup);
}  // namespace detail

}  // namespace corvane::rt
