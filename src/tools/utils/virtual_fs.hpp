// "vfs": a private scratch file system in memory (path to text), with an optional cap on the
// total size of the contents. Shared by every holder of the tool.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/interfaces.hpp"

namespace corvane::tools {

class VirtualFilesystemTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "vfs"; }
    explicit VirtualFilesystemTool(std::size_t max_total_bytes) : max_total_bytes_(max_total_bytes) {}
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    std::map<std::string, std::string> snapshot() const;
    std::size_t total_bytes() const;
    std::size_t file_count() const;

private:
    std::size_t max_total_bytes_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> files_;  // byte order of the paths
};

}  // namespace corvane::tools
