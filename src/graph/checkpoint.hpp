// Checkpoints of graph threads and the in-memory store that keeps them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyed_hash.hpp"
#include "graph/error.hpp"
#include "graph/types.hpp"

namespace corvane::graph {

struct PendingInterrupt {
    std::string node;
    json payload;
    friend bool operator==(const PendingInterrupt&, const PendingInterrupt&) = default;
};

// One saved state of a thread. A plain value: copies are deep.
struct Checkpoint {
    std::string thread_id;
    std::uint64_t step = 0;
    std::string state;                    // the state as MessagePack bytes
    std::vector<std::string> next_nodes;  // normal tasks of the recorded frontier, in order
    std::vector<Send> pending_sends;      // its forked tasks, in order
    std::optional<PendingInterrupt> pending_interrupt;
    std::uint64_t ts_ms = 0;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The store of checkpoints, shared by every run of a compiled graph and usable from any thread.
class Checkpointer {
public:
    virtual ~Checkpointer() = default;

    // Appends to the checkpoint's thread (never replaces, never sorts).
    virtual GraphResult<void> put(Checkpoint checkpoint) = 0;
    // The last checkpoint appended to the thread.
    virtual GraphResult<std::optional<Checkpoint>> latest(std::string_view thread_id) = 0;
    // The first checkpoint, in append order, with this step.
    virtual GraphResult<std::optional<Checkpoint>> at_step(std::string_view thread_id, std::uint64_t step) = 0;
    // All of the thread's checkpoints in append order; empty for an unknown thread.
    virtual GraphResult<std::vector<Checkpoint>> list(std::string_view thread_id) = 0;
    // Removes the thread; an unknown thread is no error.
    virtual GraphResult<void> clear_thread(std::string_view thread_id) = 0;

    // Keeps the checkpoints with step <= target_step (which must exist); returns how many went.
    // Not atomic: a concurrent put to the thread may be lost or kept.
    GraphResult<std::size_t> rewind_to(std::string_view thread_id, std::uint64_t target_step);
    // Copies the checkpoints with step <= source_step (which must exist) into the empty thread
    // new_thread_id; returns how many were copied.
    GraphResult<std::size_t> fork_at(std::string_view thread_id, std::uint64_t source_step,
                                     std::string_view new_thread_id);
};

// Everything in process memory under one lock. A fault while the lock is held marks the store
// poisoned: from then on every operation fails with the checkpoint error "poisoned".
class MemoryCheckpointer final : public Checkpointer {
public:
    GraphResult<void> put(Checkpoint checkpoint) override;
    GraphResult<std::optional<Checkpoint>> latest(std::string_view thread_id) override;
    GraphResult<std::optional<Checkpoint>> at_step(std::string_view thread_id, std::uint64_t step) override;
    GraphResult<std::vector<Checkpoint>> list(std::string_view thread_id) override;
    GraphResult<void> clear_thread(std::string_view thread_id) override;

private:
    template <class F>
    auto locked(F&& f) -> decltype(f());

    std::mutex mu_;
    // Thread ids are often taken from a program's own users: keyed hashing.
    core::KeyedMap<std::string, std::vector<Checkpoint>> threads_;
    bool poisoned_ = false;
};

}  // namespace corvane::graph
