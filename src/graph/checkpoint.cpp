/*
 * Implements rewinding and forking on top of the store's virtual operations, and the in-memory
 * store itself. Both read a whole thread with list, filter it by step and write the chosen
 * checkpoints through put in their old order. In the memory store each operation runs inside
 * locked, which holds the mutex and checks the poisoned flag. Rewind and fork hold no lock of
 * their own, so other threads can get in between their calls.
 */
#include "graph/checkpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::graph {

// Selects by step number, not by position, because a resumed run counts from 1 again. A thread
// with steps 1, 2, 3, 1, 2 rewound to 2 keeps 1, 2, 1, 2 and returns 1.
GraphResult<std::size_t> Checkpointer::rewind_to(std::string_view thread_id, std::uint64_t target_step) {
    auto all = list(thread_id);
    if (!all) return fail(std::move(all.error()));
    const auto has_target = [&](const Checkpoint& c) { return c.step == target_step; };
    if (std::none_of(all->begin(), all->end(), has_target)) {
        return fail(GraphError::checkpoint(
            fmt::format("rewind_to: thread `{}` has no checkpoint at step {}", thread_id, target_step)));
    }
    const std::size_t listed = all->size();
    std::vector<Checkpoint> kept;
    for (Checkpoint& c : *all) {
        if (c.step <= target_step) kept.push_back(std::move(c));
    }
    const std::size_t dropped = listed - kept.size();
    // Clearing comes after the step check and after the kept checkpoints are in hand, so an
    // unknown step fails with the thread unchanged.
    if (auto r = clear_thread(thread_id); !r) return fail(std::move(r.error()));
    for (Checkpoint& c : kept) {
        if (auto r = put(std::move(c)); !r) return fail(std::move(r.error()));
    }
    return dropped;
}

GraphResult<std::size_t> Checkpointer::fork_at(std::string_view thread_id, std::uint64_t source_step,
                                               std::string_view new_thread_id) {
    // The target must be empty before anything is written, which also refuses forking a thread
    // with checkpoints onto itself.
    auto target = list(new_thread_id);
    if (!target) return fail(std::move(target.error()));
    if (!target->empty()) {
        return fail(GraphError::checkpoint(
            fmt::format("fork_at: target thread `{}` already has checkpoints", new_thread_id)));
    }
    auto all = list(thread_id);
    if (!all) return fail(std::move(all.error()));
    const auto has_source = [&](const Checkpoint& c) { return c.step == source_step; };
    if (std::none_of(all->begin(), all->end(), has_source)) {
        return fail(GraphError::checkpoint(
            fmt::format("fork_at: thread `{}` has no checkpoint at step {}", thread_id, source_step)));
    }
    std::size_t copied = 0;
    for (Checkpoint& c : *all) {
        if (c.step > source_step) continue;
        // put files a checkpoint under its own thread_id, so this assignment is what sends it to
        // the new thread.
        c.thread_id.assign(new_thread_id);
        if (auto r = put(std::move(c)); !r) return fail(std::move(r.error()));
        ++copied;
    }
    return copied;
}

// Runs one operation under the lock. An exception thrown inside (an allocation failing midway)
// leaves the thread lists in an unknown state, so the store stops serving.
template <class F>
auto MemoryCheckpointer::locked(F&& f) -> decltype(f()) {
    // The mutex is not recursive: f must work on threads_ directly and never call a public
    // operation of this store. An error that f returns as a value does not poison the store; only
    // an exception does.
    std::lock_guard lk(mu_);
    if (poisoned_) return fail(GraphError::checkpoint("poisoned"));
    try {
        return f();
    } catch (...) {
        poisoned_ = true;
        return fail(GraphError::checkpoint("poisoned"));
    }
}

GraphResult<void> MemoryCheckpointer::put(Checkpoint checkpoint) {
    return locked([&]() -> GraphResult<void> {
        auto it = threads_.find(std::string_view(checkpoint.thread_id));
        // The key is a copy of the id because the checkpoint that holds it is moved into the list
        // next.
        if (it == threads_.end()) it = threads_.emplace(checkpoint.thread_id, std::vector<Checkpoint>{}).first;
        it->second.push_back(std::move(checkpoint));
        return {};
    });
}

GraphResult<std::optional<Checkpoint>> MemoryCheckpointer::latest(std::string_view thread_id) {
    return locked([&]() -> GraphResult<std::optional<Checkpoint>> {
        auto it = threads_.find(thread_id);
        if (it == threads_.end() || it->second.empty()) return std::optional<Checkpoint>();
        return std::optional<Checkpoint>(it->second.back());
    });
}

GraphResult<std::optional<Checkpoint>> MemoryCheckpointer::at_step(std::string_view thread_id,
                                                                   std::uint64_t step) {
    return locked([&]() -> GraphResult<std::optional<Checkpoint>> {
        auto it = threads_.find(thread_id);
        if (it == threads_.end()) return std::optional<Checkpoint>();
        for (const Checkpoint& c : it->second) {
            if (c.step == step) return std::optional<Checkpoint>(c);
        }
        return std::optional<Checkpoint>();
    });
}

GraphResult<std::vector<Checkpoint>> MemoryCheckpointer::list(std::string_view thread_id) {
    return locked([&]() -> GraphResult<std::vector<Checkpoint>> {
        auto it = threads_.find(thread_id);
        if (it == threads_.end()) return std::vector<Checkpoint>();
        return it->second;
    });
}

GraphResult<void> MemoryCheckpointer::clear_thread(std::string_view thread_id) {
    return locked([&]() -> GraphResult<void> {
        auto it = threads_.find(thread_id);
        if (it != threads_.end()) threads_.erase(it);
        return {};
    });
}

}  // namespace corvane::graph
