// The resume registry: pairs a paused piece of work, named by a thread id, with the one resume value
// another party delivers later. One waiter per id, one value per registration.
//
//   auto rx = registry.register_id("t1");       // the waiter keeps rx
//   registry.resume("t1", {{"approve", true}});  // from anywhere, before or after the wait starts
//   auto v = rx->recv();                         // the value, or closed after cancel
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/keyed_hash.hpp"
#include "observability/poison_mutex.hpp"
#include "rt/oneshot.hpp"

namespace corvane::observability {

class ResumeRegistry {
public:
    using Receiver = rt::OneshotReceiver<nlohmann::json>;

    // Other "thread `{}` is already pending a resume" when the id is pending; Other "resume
    // registry poisoned".
    core::Result<Receiver> register_id(std::string_view thread_id);
    // Removes the entry, then sends (a value whose receiver is gone is dropped without error).
    // Other "no pending resume for `{}`" when the id is not pending.
    core::Result<void> resume(std::string_view thread_id, nlohmann::json value);
    // Removes the entry, which completes its receiver as closed. False when the id was not pending
    // or the registry is poisoned.
    bool cancel(std::string_view thread_id);
    // The pending ids in byte order.
    std::vector<std::string> pending_ids();
    std::size_t pending_count();

private:
    friend struct ResumeRegistryTestPeer;
    PoisonMutex mutex_;
    core::KeyedMap<std::string, rt::OneshotSender<nlohmann::json>> pending_;  // ids may be a caller's input
};

}  // namespace corvane::observability
