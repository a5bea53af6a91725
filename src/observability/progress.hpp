// A latest-value progress cell and its observers. The cell holds one JSON value and a version that
// every write advances; observers read the value and wait for the next change. There is no queue:
// quick successive writes collapse into the last one.
//
// Every write is stored, also while nobody observes, so the cell's own snapshot and observers made
// later always read the latest value.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "observability/poison_mutex.hpp"
#include "rt/watch.hpp"

namespace corvane::observability {

class ProgressObserver;

class Progress {
public:
    explicit Progress(nlohmann::json initial);

    // Stores `value`, advances the version and wakes every waiting observer. Never waits on them.
    void set(nlohmann::json value);
    nlohmann::json snapshot() const;
    // A new observer that counts the current version as seen.
    ProgressObserver observer() const;
    // Live observers (one taken out for a wait still counts).
    std::size_t observer_count() const;

private:
    rt::WatchSender<nlohmann::json> sender_;
};

enum class ObserverError { Closed, Poisoned };

// One reader of a Progress. One thread waits on it at a time: the receiving side is taken out of
// the observer for the length of a wait. Keeps the channel (not the Progress) alive.
class ProgressObserver {
public:
    explicit ProgressObserver(rt::WatchReceiver<nlohmann::json> receiver) : slot_(std::move(receiver)) {}
    // Only while nobody else can reach `o` (it is being handed over).
    ProgressObserver(ProgressObserver&& o) noexcept : slot_(std::move(o.slot_)) {}

    // The current value, not marked seen. Closed while another thread waits on this observer.
    std::expected<nlohmann::json, ObserverError> snapshot();
    // True when the value changed since this observer last saw it (marking it seen), false once the
    // Progress is gone with nothing unseen, or at once when another thread is waiting here.
    // Poisoned when the observer's mutex is.
    std::expected<bool, ObserverError> wait_changed();

private:
    friend struct ProgressObserverTestPeer;
    PoisonMutex mutex_;
    std::optional<rt::WatchReceiver<nlohmann::json>> slot_;
};

}  // namespace corvane::observability
