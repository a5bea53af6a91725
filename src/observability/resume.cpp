/*
 * Keeps a table from thread id to the sending half of a one-shot channel, under one mutex.
 * Registering adds an entry, while a resume or a cancel takes it out, after which the id can be
 * registered again. On a poisoned mutex, register_id and resume return an error; the other methods
 * answer as if nothing were pending.
 */
#include "observability/resume.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace corvane::observability {

namespace {
core::Error poisoned() { return core::Error::other("resume registry poisoned"); }
}  // namespace

core::Result<ResumeRegistry::Receiver> ResumeRegistry::register_id(std::string_view thread_id) {
    auto lk = mutex_.lock();
    if (lk.poisoned()) return std::unexpected(poisoned());
    std::string id(thread_id);
    // Refusing a duplicate keeps the first waiter's sender in place.
    if (pending_.contains(id))
        return std::unexpected(core::Error::other(fmt::format("thread `{}` is already pending a resume", thread_id)));
    auto [tx, rx] = rt::oneshot<nlohmann::json>();
    pending_.emplace(std::move(id), std::move(tx));
    return std::move(rx);
}

core::Result<void> ResumeRegistry::resume(std::string_view thread_id, nlohmann::json value) {
    auto lk = mutex_.lock();
    if (lk.poisoned()) return std::unexpected(poisoned());
    auto it = pending_.find(std::string(thread_id));
    if (it == pending_.end())
        return std::unexpected(core::Error::other(fmt::format("no pending resume for `{}`", thread_id)));
    // The sender is moved out first because erasing the entry would destroy it. A second resume
    // for the same id finds no entry and gets the error above.
    auto tx = std::move(it->second);
    pending_.erase(it);
    (void)tx.send(std::move(value));  // a receiver already gone drops the value
    return {};
}

bool ResumeRegistry::cancel(std::string_view thread_id) {
    auto lk = mutex_.lock();
    if (lk.poisoned()) return false;
    return pending_.erase(std::string(thread_id)) > 0;  // dropping the sender wakes the waiter
}

std::vector<std::string> ResumeRegistry::pending_ids() {
    auto lk = mutex_.lock();
    if (lk.poisoned()) return {};
    std::vector<std::string> ids;
    ids.reserve(pending_.size());
    for (const auto& [id, tx] : pending_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());  // the table's order changes from one process to the next
    return ids;
}

std::size_t ResumeRegistry::pending_count() {
    auto lk = mutex_.lock();
    return lk.poisoned() ? 0 : pending_.size();
}

}  // namespace corvane::observability
