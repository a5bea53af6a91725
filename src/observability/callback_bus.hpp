// The instrumentation bus: model-call events sent without waiting by instrumented models, gathered
// by one worker per bus into batches of at most `max_batch`, and handed to every registered handler
// in registration order (at once when a batch is full, else at the next timer tick, and when the
// last sender is gone).
//
//   CallbackBus bus(256, 16ms);
//   bus.add_handler(tracker);
//   auto [sender, worker] = bus.spawn();   // the worker runs on the runtime's blocking pool
//   sender.send(ModelCallEvent::started("gpt-4o"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace corvane::observability {

enum class ModelCallKind : std::uint8_t { Started, Ended, Failed };

struct ModelCallEvent {
    ModelCallKind kind = ModelCallKind::Started;
    std::string model;                      // the inner model's name at the time of the call
    std::uint64_t ts_ms = 0;                // wall clock, ms since the Unix epoch; 0 before it
    std::optional<core::Usage> usage;       // Ended only
    std::optional<std::string> error_text;  // Failed only
};

// Milliseconds since the Unix epoch of `t`, 0 for instants before it.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t now_ms() noexcept;

// A receiver of batches. Called from the bus worker while other threads use the object; a handler
// registered with several buses may be called concurrently by their workers. An exception that
// escapes `on_events` costs that handler this batch only.
class CallbackHandler {
public:
    virtual ~CallbackHandler() = default;
    virtual void on_events(std::vector<ModelCallEvent> batch) = 0;
};
using CallbackHandlerPtr = std::shared_ptr<CallbackHandler>;

// The handlers of one bus, shared by the bus value and its worker.
struct HandlerList {
    std::mutex mutex;
    std::vector<CallbackHandlerPtr> handlers;
};

namespace detail {
struct EventQueue;
}

// The sending end of a bus's unbounded channel. Copies share the channel; when the last copy is
// gone the worker delivers what it holds and ends. Sending never waits; after the worker has
// ended, events are dropped without a report.
class EventSender {
public:
    EventSender() = default;
    EventSender(const EventSender& o);
    EventSender& operator=(const EventSender& o);
    EventSender(EventSender&& o) noexcept = default;
    EventSender& operator=(EventSender&& o) noexcept;
    ~EventSender();

    void send(ModelCallEvent event) const;

private:
    friend struct EventChannel;
    explicit EventSender(std::shared_ptr<detail::EventQueue> q) noexcept : q_(std::move(q)) {}
    void drop() noexcept;
    std::shared_ptr<detail::EventQueue> q_;
};

// The receiving end, owned by the worker.
class EventReceiver {
public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    ~EventReceiver();

private:
    friend struct EventChannel;
    friend void callback_worker(EventReceiver, std::shared_ptr<HandlerList>, std::size_t,
                                std::chrono::nanoseconds);
    explicit EventReceiver(std::shared_ptr<detail::EventQueue> q) noexcept : q_(std::move(q)) {}
    std::shared_ptr<detail::EventQueue> q_;
};

struct EventChannel {
    // A connected, unbounded pair.
    static std::pair<EventSender, EventReceiver> make();
};

// The worker: gathers events and delivers batches until every sender is gone and the channel is
// empty. The timer's first tick is due at once; a late tick is followed by the next one a full
// interval later. When an event and a tick are both ready the event is served first. A zero
// interval is treated as 1 ms (a timer needs a period).
void callback_worker(EventReceiver receiver, std::shared_ptr<HandlerList> handlers, std::size_t max_batch,
                     std::chrono::nanoseconds flush_interval);

// A handle to a bus worker. Letting go of it neither stops nor waits for the worker.
class BusWorker {
public:
    BusWorker() = default;
    explicit BusWorker(std::shared_future<void> done) : done_(std::move(done)) {}
    bool finished() const { return done_.valid() && done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Waits until the worker has delivered everything and ended (after the last sender is gone).
    void join() const {
        if (done_.valid()) done_.wait();
    }

private:
    std::shared_future<void> done_;
};

class CallbackBus {
public:
    CallbackBus(std::size_t max_batch, std::chrono::nanoseconds flush_interval);

    // Appends under the list's mutex; after spawn it takes part from the next delivery on.
    void add_handler(CallbackHandlerPtr handler);
    // Creates the channel and starts the worker on the current runtime's blocking pool (it is a
    // long-lived pump). The worker handle may be dropped without stopping the worker.
    std::pair<EventSender, BusWorker> spawn() const;

    std::size_t max_batch() const noexcept { return max_batch_; }
    std::chrono::nanoseconds flush_interval() const noexcept { return flush_interval_; }

private:
    std::size_t max_batch_;
    std::shared_ptr<HandlerList> handlers_;
    std::chrono::nanoseconds flush_interval_;
};

// The target and message of the warning emitted for a handler that threw.
inline constexpr std::string_view kCallbackTarget = "corvane_observability::callback";
inline constexpr std::string_view kCallbackPanicked = "callback panicked — dropping events for that subscriber";

}  // namespace corvane::observability
