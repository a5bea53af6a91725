// Tools by the name their schema gives them, in insertion order; a later tool of a name already
// present takes the earlier one's place. Every listing of an agent's tools (format instructions,
// "Available: ..." texts) follows this order, so it is the same in every place and every process.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/interfaces.hpp"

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
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::pair<std::string, core::ToolPtr>> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace corvane::agents
