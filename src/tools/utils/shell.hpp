// "shell": runs one program from a fixed allowlist in a fixed working directory under a time
// limit. No shell is involved: the arguments reach the program verbatim. The child sees only
// PATH, HOME, LANG, LC_ALL and TMPDIR of this process's environment, so the credentials a host
// keeps in its environment do not reach programs a model chose to run.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "core/interfaces.hpp"

namespace corvane::tools {

class ShellTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "shell"; }
    // Checks that `working_dir` is a directory (links followed). Errors: Other "ShellTool: cannot
    // stat working_dir {}: {}", Other "ShellTool: working_dir {} is not a directory".
    static core::Result<std::shared_ptr<ShellTool>> create(std::string working_dir, std::set<std::string> allowed,
                                                           std::chrono::nanoseconds timeout,
                                                           std::uint64_t max_output_bytes);

    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    std::size_t allowlist_size() const noexcept { return allowed_.size(); }

private:
    ShellTool() = default;
    std::string working_dir_;
    std::set<std::string> allowed_;  // byte order
    std::chrono::nanoseconds timeout_{};
    std::uint64_t max_output_bytes_ = 0;
};

}  // namespace corvane::tools
