/*
 * Runs a Python snippet in a new child process for each call and hands its outcome back through
 * run_child. create checks the working directory and sets the default list of environment names,
 * which with_extra_env can extend. call then reads the arguments, settles the time limit and
 * describes the process. No interpreter state passes from one call to the next, but files written
 * in the working directory remain.
 */
#include "tools/utils/python_repl.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/core.h>

#include "tools/utils/child_run.hpp"

namespace corvane::tools {

using core::Error;
using core::fail;

core::Result<std::shared_ptr<PythonReplTool>> PythonReplTool::create(std::string working_dir) {
    struct stat st;
    // Must come before stat, which sees the path only up to the first NUL: a name with a NUL after
    // "/tmp" would be checked as "/tmp" and then stored in full.
    if (working_dir.find('\0') != std::string::npos) {
        return fail(Error::other(fmt::format("PythonReplTool: cannot stat working_dir {}: {}", working_dir,
                                             "file name contained an unexpected NUL byte")));
    }
    if (::stat(working_dir.c_str(), &st) != 0) {
        return fail(Error::other(
            fmt::format("PythonReplTool: cannot stat working_dir {}: {}", working_dir, os_error(errno))));
    }
    // stat follows symbolic links, so a link to a directory is accepted. The check is made once,
    // here, and not again on each call.
    if (!S_ISDIR(st.st_mode))
        return fail(Error::other(fmt::format("PythonReplTool: working_dir {} is not a directory", working_dir)));
    std::shared_ptr<PythonReplTool> t(new PythonReplTool());
    t->working_dir_ = std::move(working_dir);
    t->env_passthrough_ = default_passthrough();
    return t;
}

// Adds names, not values, and skips those already listed, so repeating a name has no effect. The
// list is read at each call, so an addition applies to later runs.
void PythonReplTool::with_extra_env(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (std::find(env_passthrough_.begin(), env_passthrough_.end(), n) == env_passthrough_.end())
            env_passthrough_.push_back(n);
    }
}

core::ToolSchema PythonReplTool::schema() const {
    return core::ToolSchema{
        "python_repl",
        "Execute a Python snippet in a sandboxed subprocess. Code is run with `python3 -c <code>` (no interactive "
        "REPL). Returns stdout, stderr, and exit code. Use for: math beyond Calculator, data wrangling, JSON / CSV "
        "transforms, regex extraction. Output is capped (~64 KiB per stream). Has a hard timeout. Does NOT have "
        "access to the parent process's environment variables (no leaked credentials). Side effects in the working "
        "directory ARE persisted across calls.",
        json{{"type", "object"},
             {"properties",
              {{"code",
                {{"type", "string"},
                 {"description",
                  "Python source. Use `print(...)` to surface results \u2014 return values are not captured."}}},
               {"timeout_s",
                {{"type", "integer"},
                 {"minimum", 1},
                 {"description", "Per-call timeout override. May not exceed the configured cap."}}}}},
             {"required", {"code"}}}};
}

core::Result<json> PythonReplTool::call(json arguments, const rt::CancelToken& token) {
    auto record = ArgRecord::read(arguments, {"code", "timeout_s"}, 1, "ReplArgs");
    if (!record) return fail(Error::invalid_input("python_repl args: " + record.error()));
    // The numbers are positions in the name list above: 0 is code and 1 is timeout_s, so the list
    // and these reads must change together.
    auto code = record->string(0);
    if (!code) return fail(Error::invalid_input("python_repl args: " + code.error()));
    // Two layers: the outer one fails on a bad value, and the inner one is empty when no override
    // was given.
    auto per_call = record->opt_u64(1);
    if (!per_call) return fail(Error::invalid_input("python_repl args: " + per_call.error()));
    if (code->empty()) return fail(Error::invalid_input("python_repl: code must be non-empty"));

    std::chrono::nanoseconds limit = timeout_;
    if (*per_call) {
        // Whole seconds, rounded down, so a cap of 1.5 s compares as 1.
        const auto configured_s = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
        // An override above the cap is ignored rather than refused, and the configured limit
        // stays. With a cap of 30 s, 10 gives 10 s and 60 gives 30 s.
        if (configured_s >= **per_call) {
            // t seconds, saturating where the count of nanoseconds would overflow.
            const std::uint64_t t = **per_call;
            // The largest count that fits is 9,223,372,036 seconds; the test comes before the
            // multiplication because signed overflow is undefined.
            limit = t > std::uint64_t(INT64_MAX / 1'000'000'000) ? std::chrono::nanoseconds::max()
                                                                : std::chrono::nanoseconds(std::int64_t(t) * 1'000'000'000);
        }
    }
    rt::ProcessSpec spec;
    spec.program = python_;
    // -I is Python's isolated mode: PYTHON* variables and the user's site directory are ignored,
    // and the working directory is not put on the import path. The code travels as a single
    // argument of its own.
    spec.args = {"-I", "-c", std::move(*code)};
    spec.working_dir = working_dir_;
    spec.env = passthrough_env(env_passthrough_);
    // The time-out text names the limit in force for this call, override included. The truncation
    // text keeps its {} places unfilled, as the byte counts are not known before the run.
    ChildRunTexts texts{python_, fmt::format("python_repl: timed out after {}", format_duration(limit)),
                        "\n... [truncated {} bytes; cap = {}]"};
    return run_child(spec, limit, max_output_bytes_, texts, token);
}

}  // namespace corvane::tools
