// Tools by the name their schema gives them, in insertion order; a later tool of a name already
// present takes the earlier one's place. Every listing of an agent's tools (format instructions,
// "Available: ..." texts) follows this order, so it is the same in every place and every process.
// The names may be an MCP server's listing: the index hashes them with the process's key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/interfaces.hpp"
#include "core/keyed_hash.hpp"

namespace corvane::agents {

class ToolMap {
public:
    ToolMap() = default;
    // Keys each tool by its schema's name, asked once here.
    explicit ToolMap(const std::vector<core::ToolPtr>& tools);

    void insert(std::string name, core::ToolPtr tool);
    // The tool of that exact name, or nullptr.
    const core::ToolPtr* find(std::string_view name) const;
    const std::vector<std::pair<std::string, core::ToolPtr>>& entries() const noexcept { return entries_; }
    std::vector<std::string> names() const;
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<std::pair<std::string, core::ToolPtr>> entries_;
    core::KeyedMap<std::string, std::size_t> index_;
};

}  // namespace corvane::agents
