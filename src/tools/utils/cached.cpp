/*
 * Answers repeated calls from memory and runs the inner tool on a miss. Entries and their storing
 * order are two structures under one mutex; the lock is held for lookups and bookkeeping but
 * released while the inner tool runs and while a hit is copied. Two threads that miss the same key
 * at once may therefore both run the inner tool.
 */
#include "tools/utils/cached.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace corvane::tools {

using json = nlohmann::json;

struct CachedTool::Entry {
    std::shared_ptr<const json> result;  // copied outside the lock on a hit
    std::optional<Clock::time_point> expires_at;  // none: a ttl past the clock's range
};

CachedTool::CachedTool(core::ToolPtr inner, Clock::duration ttl, std::size_t max_entries)
    : inner_(std::move(inner)), ttl_(ttl), max_entries_(max_entries < 1 ? 1 : max_entries) {}

std::string CachedTool::cache_key(std::string_view name, const json& arguments) {
    std::string key(name);
    key += '\0';
    core::json_dump_to(key, arguments);  // compact, object members in byte order of their keys
    return key;
}

std::optional<json> CachedTool::answer_now(const json& arguments) {
    const std::string key = cache_key(inner_->name(), arguments);
    // Sharing ownership keeps the result alive after the lock is released, even if another thread
    // erases the entry before the copy.
    std::shared_ptr<const json> hit;
    {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            if (!it->second->expires_at || *it->second->expires_at > now) hit = it->second->result;
        }
    }
    if (hit) return *hit;
    return std::nullopt;
}

core::Result<json> CachedTool::call(json arguments, const rt::CancelToken& token) {
    // The inner name is its schema's name; asking for it alone spares building the schema.
    const std::string key = cache_key(inner_->name(), arguments);
    std::shared_ptr<const json> hit;
    {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            if (!it->second->expires_at || *it->second->expires_at > now) {
                hit = it->second->result;
            } else {
                // The key leaves both structures; left in order_, it would stand at its old place
                // and make the entry stored below go out too early.
                entries_.erase(it);
                std::erase(order_, key);
            }
        }
    }
    if (hit) return *hit;
    auto result = inner_->call(std::move(arguments), token);
    // Failures are not stored, so the next call tries the inner tool again.
    if (!result) return result;
    // Read anew because the inner call may have taken long: the ttl runs from the moment of
    // storing.
    const auto now2 = Clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second->expires_at && *kv.second->expires_at <= now2; });
    std::erase_if(order_, [&](const std::string& k) { return !entries_.contains(k); });
    // With a bound of 2 and live entries stored as A, then B, storing C drops A.
    while (entries_.size() >= max_entries_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    auto entry = std::make_shared<Entry>();
    entry->result = std::make_shared<const json>(*result);
    // Comparing with the time the clock has left avoids an overflow in now2 + ttl_.
    if (ttl_ < Clock::time_point::max() - now2) entry->expires_at = now2 + ttl_;
    entries_[key] = std::move(entry);
    order_.push_back(key);
    return result;
}

std::size_t CachedTool::len() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void CachedTool::clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    entries_.clear();
}

}  // namespace corvane::tools
