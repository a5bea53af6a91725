// One run of a child program for the shell and Python tools: start, collect both outputs (bounded)
// under a time limit, and shape the result object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "rt/process.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

// The names of this process's environment passed on to a child, with their current values, in
// the order of the environment. Names are compared exactly.
std::vector<std::string> passthrough_env(const std::vector<std::string>& names);

// The variables every child of the shell and Python tools sees (when set here).
const std::vector<std::string>& default_passthrough();

struct ChildRunTexts {
    std::string spawn_name;      // "spawn {}: {}"
    std::string timed_out;       // the whole Other text for a time-out
    const char* truncated_note;  // fmt template taking (bytes cut, cap)
};

// Runs the child to its end within `timeout` (a deadline past the clock's range means none) and
// returns {"exit_code", "stdout", "stderr", "elapsed_ms"}. Failures: Other "spawn {}: {}", the
// time-out text, Other "wait: {}"; the caller's token ending first gives Cancelled (Timeout at its
// deadline). A time-out or a dropped call kills the child's process group.
core::Result<json> run_child(const rt::ProcessSpec& spec, std::chrono::nanoseconds timeout, std::uint64_t max_output_bytes,
                             const ChildRunTexts& texts, const rt::CancelToken& token);

}  // namespace corvane::tools
