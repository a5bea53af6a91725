#include "tools/utils/planning.hpp"

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/white_space.hpp"

namespace corvane::tools {

using core::Error;
using core::fail;
using json = nlohmann::json;

namespace {

const char* status_text(TodoStatus s) {
    switch (s) {
        case TodoStatus::Pending: return "pending";
        case TodoStatus::InProgress: return "in_progress";
        case TodoStatus::Done: return "done";
        case TodoStatus::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enum; it gives the function a result on every path.
    return "pending";
}

// Takes a few spellings beyond those the schema lists, such as "doing" for in_progress and
// "completed" for done. The match is exact, so "Done" is unknown.
std::optional<TodoStatus> parse_status(std::string_view s) {
    if (s == "pending") return TodoStatus::Pending;
    if (s == "in_progress" || s == "in-progress" || s == "doing") return TodoStatus::InProgress;
    if (s == "done" || s == "complete" || s == "completed") return TodoStatus::Done;
    if (s == "cancelled" || s == "canceled") return TodoStatus::Cancelled;
    return std::nullopt;
}

std::uint64_t plan_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    if (since.count() < 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Returns a pointer into args, or null when the key is absent. It is valid only while args lives
// unchanged.
const json* member(const json& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
// A value of another type looks the same as an absent one, so callers report both as missing.
const std::string* string_member(const json& args, const char* key) {
    const json* v = member(args, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}
// A JSON integer written without fraction or exponent, 0 or greater.
std::optional<std::uint64_t> id_member(const json& args) {
    // Parsed input stores a non-negative integer as unsigned, so 3 is taken, while -1, 3.0 and the
    // string "3" are not.
    const json* v = member(args, "id");
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

}  // namespace

json todo_to_json(const TodoItem& item) {
    return json{{"id", item.id},
                {"content", item.content},
                {"status", status_text(item.status)},
                {"created_at_ms", item.created_at_ms},
                {"updated_at_ms", item.updated_at_ms}};
}

// Only the action is listed as required, because which other members are needed depends on it;
// call checks those itself.
core::ToolSchema PlanningTool::schema() const {
    return core::ToolSchema{
        "planning",
        "Maintain a todo list for the current task. Use action='list' to read the current plan, 'add' to append "
        "items (provide `items` as a list of strings, or a single `content` string), 'set_status' to mark progress "
        "(`id` + `status` in {pending, in_progress, done, cancelled}), 'update' to rewrite an item's text (`id` + "
        "`content`), and 'clear' to reset. Returns the updated list.",
        json{{"type", "object"},
             {"properties",
              {{"action", {{"type", "string"}, {"enum", {"list", "add", "set_status", "update", "clear"}}}},
               {"items",
                {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"description", "For action=add: list of todo strings to append."}}},
               {"content", {{"type", "string"}, {"description", "For action=add (single) or update: todo text."}}},
               {"id", {{"type", "integer"}, {"description", "For set_status / update: target todo id."}}},
               {"status",
                {{"type", "string"},
                 {"enum", {"pending", "in_progress", "done", "cancelled"}},
                 {"description", "For set_status: new status."}}}}},
             {"required", {"action"}}}};
}

core::Result<json> PlanningTool::call(json args, const rt::CancelToken&) {
    const std::string* action = args.is_object() ? string_member(args, "action") : nullptr;
    if (!action) return fail(Error::invalid_input("planning: missing `action`"));
    // Held until the answer is built, so the returned list shows this call's change with no other
    // call mixed in. The mutex is not recursive, so code below must not call snapshot or clear,
    // which lock it too.
    std::lock_guard lock(mu_);
    State& s = state_;
    // The item an id names. An id beyond 32 bits names no item (its low bits must not pick one).
    const auto find = [&](std::uint64_t id) -> TodoItem* {
        if (id > UINT32_MAX) return nullptr;
        for (TodoItem& it : s.items)
            if (it.id == id) return &it;
        return nullptr;
    };
    // Nothing to change: control goes straight to the view built below.
    if (*action == "list") {
    } else if (*action == "add") {
        // The texts are gathered first, so that an add with nothing usable fails before any id is
        // spent. Blank and non-string entries are dropped, and `content` goes after `items`: on a
        // new plan, items ["a", " ", 3] with content "b" gives id 1 for "a" and id 2 for "b".
        std::vector<std::string> texts;
        if (const json* items = member(args, "items"); items && items->is_array()) {
            for (const json& v : *items)
                if (v.is_string() && !blank(v.get_ref<const std::string&>())) texts.push_back(v.get<std::string>());
        }
        if (const std::string* c = string_member(args, "content"); c && !blank(*c)) texts.push_back(*c);
        if (texts.empty())
            return fail(Error::invalid_input("planning(add): provide `items` (list) or `content` (string)"));
        // Read once, so all items of one add share the same time, and a new item starts with equal
        // created and updated times.
        const std::uint64_t now = plan_clock_ms();
        for (std::string& t : texts) {
            // Counted up before use, so the first id is 1 and an id of 0 finds nothing in a new
            // plan.
            s.next_id += 1;
            s.items.push_back(TodoItem{s.next_id, std::move(t), TodoStatus::Pending, now, now});
        }
    } else if (*action == "set_status") {
        auto id = id_member(args);
        if (!id) return fail(Error::invalid_input("planning(set_status): missing `id`"));
        const std::string* status = string_member(args, "status");
        if (!status) return fail(Error::invalid_input("planning(set_status): missing `status`"));
        // The status is parsed before the item is looked up, so a call wrong in both reports the
        // status.
        auto parsed = parse_status(*status);
        if (!parsed) return fail(Error::invalid_input(fmt::format("planning: unknown status {}", *status)));
        const std::uint64_t now = plan_clock_ms();
        TodoItem* item = find(*id);
        if (!item) return fail(Error::invalid_input(fmt::format("planning: no todo with id {}", *id)));
        item->status = *parsed;
        item->updated_at_ms = now;
    } else if (*action == "update") {
        auto id = id_member(args);
        if (!id) return fail(Error::invalid_input("planning(update): missing `id`"));
        const std::string* content = string_member(args, "content");
        if (!content) return fail(Error::invalid_input("planning(update): missing `content`"));
        if (blank(*content)) return fail(Error::invalid_input("planning(update): content is empty"));
        const std::uint64_t now = plan_clock_ms();
        TodoItem* item = find(*id);
        if (!item) return fail(Error::invalid_input(fmt::format("planning: no todo with id {}", *id)));
        // Only the text and the update time change; the status stays, so a done item remains done
        // after a rewrite.
        item->content = *content;
        item->updated_at_ms = now;
    } else if (*action == "clear") {
        // The counter is kept, so an id from before the clear does not come to name a new item:
        // after items 1 and 2 are cleared, the next one is 3.
        s.items.clear();
    } else {
        return fail(Error::invalid_input(fmt::format("planning: unknown action `{}`", *action)));
    }
    json items = json::array();
    // Cancelled items have no count of their own and show only in the total: one item of each
    // status gives total 4 and 1 for each of the three counts.
    std::uint64_t pending = 0, in_progress = 0, done = 0;
    for (const TodoItem& it : s.items) {
        items.push_back(todo_to_json(it));
        pending += it.status == TodoStatus::Pending;
        in_progress += it.status == TodoStatus::InProgress;
        done += it.status == TodoStatus::Done;
    }
    return json{{"items", std::move(items)},
                {"summary",
                 {{"total", s.items.size()}, {"pending", pending}, {"in_progress", in_progress}, {"done", done}}}};
}

// Returns a copy made under the lock, so the caller can read it while other calls change the plan.
std::vector<TodoItem> PlanningTool::snapshot() const {
    std::lock_guard lock(mu_);
    return state_.items;
}

std::size_t PlanningTool::clear() {
    std::lock_guard lock(mu_);
    // Counted before the items go, under the same lock, so the number matches exactly what was
    // removed.
    std::size_t n = state_.items.size();
    state_.items.clear();
    return n;
}

}  // namespace corvane::tools
