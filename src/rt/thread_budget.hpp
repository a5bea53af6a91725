// The limit the operating system sets on this process's threads, where it can be read: the pids
// cgroups the process is in (v1 and v2, each ancestor's too), RLIMIT_NPROC and the system's
// threads-max. The blocking pool reads it before it grows past its cap, so that it stops well short.
#pragma once

#include <cstddef>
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
// small files: call it seldom (the blocking pool does so only while it grows over its cap).
std::optional<ThreadBudget> read_thread_budget() noexcept;

// Where a runtime reads its budget: read_thread_budget, or a test's own.
using ThreadBudgetSource = std::function<std::optional<ThreadBudget>()>;

// The threads a program keeps for itself below `limit`: the blocking pool never grows over its cap
// into them (kThreadHeadroomShare of the limit, kThreadHeadroomFloor at least).
std::size_t thread_headroom(std::size_t limit) noexcept;

namespace detail {
// The directories of the pids cgroups this process is in, from the texts of /proc/self/mountinfo
// and /proc/self/cgroup: for each pids hierarchy mounted (v1 with the pids controller, or v2), its
// own group's first, then each ancestor's up to the mount point. A line it cannot read is skipped.
std::vector<std::string> pids_cgroup_dirs(std::string_view mountinfo, std::string_view proc_cgroup);
}  // namespace detail

}  // namespace corvane::rt
