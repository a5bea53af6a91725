/*
 * Keeps the tools in a vector and a hashed index from name to vector position; nothing is erased
 * or reordered, so a stored position stays right as the vector grows.
 */
#include "agents/tool_map.hpp"

namespace corvane::agents {

ToolMap::ToolMap(const std::vector<core::ToolPtr>& tools) {
    for (const core::ToolPtr& t : tools) insert(t->schema().name, t);
}

void ToolMap::insert(std::string name, core::ToolPtr tool) {
    if (auto it = index_.find(name); it != index_.end()) {
        // Inserting a, b, a leaves the entries a, b, with a holding the third tool.
        entries_[it->second].second = std::move(tool);
        return;
    }
    // The size is read before the append, so it is the new entry's position.
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(tool));
}

const core::ToolPtr* ToolMap::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string> ToolMap::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

}  // namespace corvane::agents
