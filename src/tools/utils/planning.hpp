// "planning": a todo list an agent keeps for a long task. Every successful call answers with the
// whole plan. The list is shared by every holder of the tool (the Python object, the agent).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::tools {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Done, Cancelled };

struct TodoItem {
    std::uint32_t id;
    std::string content;
    TodoStatus status;
    std::uint64_t created_at_ms;
    std::uint64_t updated_at_ms;
};

// The item as the plan view writes it: {"content", "created_at_ms", "id", "status", "updated_at_ms"}.
nlohmann::json todo_to_json(const TodoItem& item);

class PlanningTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "planning"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    std::vector<TodoItem> snapshot() const;
    // Removes every item; returns how many there were. Ids keep counting.
    std::size_t clear();

private:
    struct State {
        std::vector<TodoItem> items;
        std::uint32_t next_id = 0;
    };
    mutable std::mutex mu_;
    State state_;
};

}  // namespace corvane::tools
