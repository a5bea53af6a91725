/*
 * Wraps a watch channel: Progress owns the sending side, and each observer keeps a receiver in an
 * optional slot guarded by its mutex. A wait empties that slot, blocks without the mutex, and then
 * refills it, so an empty slot means that a wait is under way.
 */
#include "observability/progress.hpp"

namespace corvane::observability {

namespace {
rt::WatchSender<nlohmann::json> make_sender(nlohmann::json initial) {
    auto [tx, rx] = rt::watch<nlohmann::json>(std::move(initial));
    return std::move(tx);  // the first receiver goes at once: a new cell has no observers
}
}  // namespace

Progress::Progress(nlohmann::json initial) : sender_(make_sender(std::move(initial))) {}

void Progress::set(nlohmann::json value) { sender_.send(std::move(value)); }

nlohmann::json Progress::snapshot() const { return sender_.get(); }

ProgressObserver Progress::observer() const { return ProgressObserver(sender_.subscribe()); }

std::size_t Progress::observer_count() const { return sender_.receiver_count(); }

std::expected<nlohmann::json, ObserverError> ProgressObserver::snapshot() {
    auto lk = mutex_.lock();
    if (lk.poisoned()) return std::unexpected(ObserverError::Poisoned);
    if (!slot_) return std::unexpected(ObserverError::Closed);
    return slot_->get();
}

std::expected<bool, ObserverError> ProgressObserver::wait_changed() {
    std::optional<rt::WatchReceiver<nlohmann::json>> rx;
    {
        auto lk = mutex_.lock();
        if (lk.poisoned()) return std::unexpected(ObserverError::Poisoned);
        if (!slot_) return false;
        rx = std::move(slot_);
        // A moved-from optional still counts as engaged; without the reset, other callers would
        // take the slot for filled.
        slot_.reset();
    }
    const rt::Status s = rx->changed();
    // The receiver goes back before the poison check, so the observer keeps it on that path too.
    auto lk = mutex_.lock();
    slot_ = std::move(rx);
    if (lk.poisoned()) return std::unexpected(ObserverError::Poisoned);
    return s == rt::Status::ok;
}

}  // namespace corvane::observability
