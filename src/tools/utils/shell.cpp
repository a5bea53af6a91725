/*
 * Turns a JSON tool call into one child process and its captured outcome. `create` fixes the
 * directory, allowlist, time limit and output cap, and `call` only reads them afterwards. A call
 * checks the program name first, then builds the process spec and hands it to `run_child`, whose
 * JSON result gains the command and the arguments actually used.
 */
#include "tools/utils/shell.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <fmt/core.h>

#include "tools/utils/child_run.hpp"

namespace corvane::tools {

using core::Error;
using core::fail;

core::Result<std::shared_ptr<ShellTool>> ShellTool::create(std::string working_dir, std::set<std::string> allowed,
                                                           std::chrono::nanoseconds timeout,
                                                           std::uint64_t max_output_bytes) {
    struct stat st;
    // `c_str()` would end at an embedded NUL, so `stat` would check a shorter path than the one
    // stored. Such a path is refused before the system call.
    if (working_dir.find('\0') != std::string::npos) {
        return fail(Error::other(fmt::format("ShellTool: cannot stat working_dir {}: {}", working_dir,
                                             "file name contained an unexpected NUL byte")));
    }
    if (::stat(working_dir.c_str(), &st) != 0)
        return fail(Error::other(fmt::format("ShellTool: cannot stat working_dir {}: {}", working_dir, os_error(errno))));
    if (!S_ISDIR(st.st_mode)) return fail(Error::other(fmt::format("ShellTool: working_dir {} is not a directory", working_dir)));
    // The constructor is private, so `std::make_shared` cannot reach it; plain `new` inside this
    // member can.
    std::shared_ptr<ShellTool> t(new ShellTool());
    t->working_dir_ = std::move(working_dir);
    t->allowed_ = std::move(allowed);
    t->timeout_ = timeout;
    t->max_output_bytes_ = max_output_bytes;
    return t;
}

core::ToolSchema ShellTool::schema() const {
    std::string list;
    for (const std::string& a : allowed_) {
        if (!list.empty()) list += ", ";
        list += a;
    }
    // An empty allowlist still gives a valid tool, but `call` then refuses every command.
    if (list.empty()) list = "(none)";
    return core::ToolSchema{
        "shell",
        fmt::format("Execute a command from a fixed allowlist. Args are passed verbatim \u2014 no shell expansion, no "
                    "globbing, no piping. Allowed commands: {}.",
                    list),
        json{{"type", "object"},
             {"properties",
              {{"command", {{"type", "string"}, {"description", "Program name (must match the allowlist)."}}},
               {"args",
                {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"description", "Argument vector. Empty array = no args."}}}}},
             {"required", {"command"}}}};
}

core::Result<json> ShellTool::call(json arguments, const rt::CancelToken& token) {
    // Stays null when the arguments are not an object, the key is absent or its value is not a
    // string; all three give the same error.
    const json* command = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find("command");
        if (it != arguments.end() && it->is_string()) command = &*it;
    }
    if (!command) return fail(Error::invalid_input("shell: missing `command`"));
    const std::string& program = command->get_ref<const std::string&>();
    // The match is exact and byte for byte: with `ls` allowed, `/bin/ls` and `LS` are both
    // refused.
    if (!allowed_.contains(program)) {
        return fail(Error::invalid_input(
            fmt::format("shell: '{}' is not in the allowlist ({} entries)", program, allowed_.size())));
    }
    rt::ProcessSpec spec;
    spec.program = program;
    // Collects the arguments really passed, for the echo in the result. Non-string elements are
    // dropped from both lists, so `["-l", 5, "src"]` runs and reports `["-l", "src"]`.
    json args = json::array();
    if (auto it = arguments.find("args"); it != arguments.end() && it->is_array()) {
        for (const json& a : *it) {
            if (!a.is_string()) continue;
            spec.args.push_back(a.get<std::string>());
            args.push_back(a);
        }
    }
    spec.working_dir = working_dir_;
    spec.env = passthrough_env(default_passthrough());
    // The first two texts are complete here, while the last keeps its `{}` placeholders because
    // the byte counts are not known before the run.
    ChildRunTexts texts{program, fmt::format("shell: '{}' timed out after {}", program, format_duration(timeout_)),
                        "\n... [truncated {} bytes; raised cap = {} \u2192 use a more targeted command]"};
    auto result = run_child(spec, timeout_, max_output_bytes_, texts, token);
    // A failed run returns its error unchanged; only a success has an object to add members to.
    if (!result) return result;
    (*result)["command"] = program;
    (*result)["args"] = std::move(args);
    return result;
}

}  // namespace corvane::tools
