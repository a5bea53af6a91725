// A wrapper that remembers a tool's successful results for a time to live. The key is the inner
// tool's name, a NUL and the canonical JSON of the arguments (object members in key order), so
// argument objects that differ only in member order share an entry. At the bound the entry stored
// first goes first; a hit does not refresh an entry.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "core/interfaces.hpp"
#include "core/keyed_hash.hpp"
#include "core/tool_answer_now.hpp"
#include "rt/fork.hpp"

namespace corvane::tools {

class CachedTool final : public core::Tool, public core::AnswersNow {
public:
    using Clock = std::chrono::steady_clock;
    // `max_entries` below 1 counts as 1.
    CachedTool(core::ToolPtr inner, Clock::duration ttl, std::size_t max_entries);

    core::ToolSchema schema() const override { return inner_->schema(); }
    std::string name() const override { return inner_->name(); }
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;
    // A live entry's result (a hit); none on a miss or an expired entry, which `call` then handles.
    std::optional<nlohmann::json> answer_now(const nlohmann::json& arguments) override;

    std::size_t len() const;
    void clear();

    // The cache key of a call of a tool named `name`.
    static std::string cache_key(std::string_view name, const nlohmann::json& arguments);

private:
    struct Entry;
    core::ToolPtr inner_;
    Clock::duration ttl_;
    std::size_t max_entries_;
    mutable std::mutex mu_;
    core::KeyedMap<std::string, std::shared_ptr<Entry>> entries_;  // keyed: the arguments are a model's
    std::deque<std::string> order_;  // storing order, oldest first; may hold stale keys
    // mu_ is held across fork() by the forking thread, so that a child goes on with whole entries,
    // and made anew in the child.
    rt::ForkHook fork_hook_{[this] { mu_.lock(); }, [this] { mu_.unlock(); }, [this] { new (&mu_) std::mutex; }};
};

}  // namespace corvane::tools
