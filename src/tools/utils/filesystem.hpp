// The sandboxed file tools: "read_file", "write_file" and "list_directory", each bound to one
// directory tree, the sandbox root.
//
// A path from the model is first confined by `sandbox_join`, a check on its text alone (".." may
// not climb above the root). Every file-system access then starts from a descriptor of the root
// and resolves the rest beneath it (openat2 with RESOLVE_BENEATH, or a walk that refuses links
// where the kernel lacks it), so a symbolic link that leads out of the tree, or one swapped in
// during the call, fails with the same "path escapes sandbox" error instead of being followed.
#pragma once

#include <memory>
#include <string>

#include "core/interfaces.hpp"

namespace corvane::tools {

// The canonical absolute path of a directory, with a descriptor of it held open.
class FsRoot {
public:
    // Canonicalizes `path` (it must exist) and requires a directory.
    // Errors: Other "FsRoot: cannot canonicalize {}: {}", Other "FsRoot: {} is not a directory".
    static core::Result<FsRoot> create(const std::string& path);
    const std::string& path() const noexcept { return state_->path; }
    int fd() const noexcept { return state_->fd; }

private:
    struct State {
        std::string path;
        int fd = -1;
        ~State();
    };
    std::shared_ptr<State> state_;
};

// The confined absolute path of `path` under `root` (text only, nothing resolved), or Other
// "path escapes sandbox: {} not under {}".
core::Result<std::string> sandbox_join(const std::string& root, std::string_view path);

class ReadFileTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "read_file"; }
    ReadFileTool(FsRoot root, std::uint64_t max_bytes) : root_(std::move(root)), max_bytes_(max_bytes) {}
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    FsRoot root_;
    std::uint64_t max_bytes_;
};

class WriteFileTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "write_file"; }
    WriteFileTool(FsRoot root, bool overwrite_default) : root_(std::move(root)), overwrite_default_(overwrite_default) {}
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    FsRoot root_;
    bool overwrite_default_;
};

class ListDirectoryTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "list_directory"; }
    explicit ListDirectoryTool(FsRoot root) : root_(std::move(root)) {}
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

private:
    FsRoot root_;
};

}  // namespace corvane::tools
