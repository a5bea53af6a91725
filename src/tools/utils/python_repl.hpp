// "python_repl": runs a snippet with `python -I -c <code>` in a fresh child interpreter, in a fixed
// working directory, with an environment reduced to a few named variables, under a time limit
// that a call may lower but not raise.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::tools {

class PythonReplTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "python_repl"; }
    // Checks that `working_dir` is a directory. Errors: Other "PythonReplTool: cannot stat
    // working_dir {}: {}", Other "PythonReplTool: working_dir {} is not a directory".
    static core::Result<std::shared_ptr<PythonReplTool>> create(std::string working_dir);
    // Builders, used before the tool is shared.
    void set_python(std::string python) { python_ = std::move(python); }
    void set_timeout(std::chrono::nanoseconds t) { timeout_ = t; }
    void set_max_output_bytes(std::uint64_t n) { max_output_bytes_ = n; }
    // Adds names to the passed-through variables (duplicates merged).
    void with_extra_env(const std::vector<std::string>& names);

    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    PythonReplTool() = default;
    std::string python_ = "python3";
    std::string working_dir_;
    std::chrono::nanoseconds timeout_ = std::chrono::seconds(30);
    std::uint64_t max_output_bytes_ = 65536;
    std::vector<std::string> env_passthrough_;
};

}  // namespace corvane::tools
