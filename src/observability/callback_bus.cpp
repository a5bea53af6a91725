/*
 * Carries model-call events from any number of senders to one worker through a queue guarded by a
 * mutex, and hands them to the handlers in batches. EventChannel::make ties both ends to one
 * shared EventQueue; send appends to it, callback_worker moves events into a buffer of its own,
 * and flush_batch delivers that buffer while the queue is unlocked. The count of senders decides
 * when the worker ends: it empties the queue, delivers the rest and returns. The handler list has
 * a separate mutex and is shared by the bus and its workers.
 */
#include "observability/callback_bus.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include "core/trace.hpp"
#include "rt/detail/wait.hpp"
#include "rt/task.hpp"

namespace corvane::observability {

namespace detail {
struct EventQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<ModelCallEvent> items;
    // Counts the EventSender objects that hold this queue; at 0 no further event can arrive, so
    // the worker may end.
    std::size_t senders = 0;
    std::size_t waiting = 0;  // the worker is asleep on cv: only then does a send notify
    // Set when the receiver is destroyed; from then on send drops its event, so a queue without a
    // reader does not grow.
    bool receiver_gone = false;
};
}  // namespace detail

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) noexcept {
    const auto since = t.time_since_epoch();
    // A negative count cast to unsigned would turn into a huge timestamp.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() noexcept { return epoch_ms(std::chrono::system_clock::now()); }

// ------------------------------------------------------------------------------------- channel

std::pair<EventSender, EventReceiver> EventChannel::make() {
    auto q = std::make_shared<detail::EventQueue>();
    // The private constructor does not count itself, only copying does, so the first sender is
    // entered here. No lock is needed while nothing else holds the queue.
    q->senders = 1;
    return {EventSender(q), EventReceiver(q)};
}

EventSender::EventSender(const EventSender& o) : q_(o.q_) {
    if (q_) {
        std::lock_guard g(q_->m);
        ++q_->senders;
    }
}

EventSender& EventSender::operator=(const EventSender& o) {
    if (this != &o) {
        // The copy counts itself on the new queue before the move assignment lets go of the old
        // one. The temporary ends up null, so its destructor changes no count.
        EventSender copy(o);
        *this = std::move(copy);
    }
    return *this;
}

EventSender& EventSender::operator=(EventSender&& o) noexcept {
    if (this != &o) {
        // Gives up the count on the old queue first. The pointer taken over brings its own count
        // along, and `o` is left null.
        drop();
        q_ = std::move(o.q_);
    }
    return *this;
}

EventSender::~EventSender() { drop(); }

void EventSender::drop() noexcept {
    if (!q_) return;
    bool last;
    {
        std::lock_guard g(q_->m);
        last = --q_->senders == 0;
    }
    // Only the last sender has to wake the worker, which then sees senders == 0. q_ is reset after
    // this call because it may be the last reference keeping cv alive.
    if (last) q_->cv.notify_all();
    q_.reset();
}

void EventSender::send(ModelCallEvent event) const {
    if (!q_) return;
    bool wake;
    {
        std::lock_guard g(q_->m);
        if (q_->receiver_gone) return;
        q_->items.push_back(std::move(event));
        wake = q_->waiting > 0;
    }
    // Notified after unlocking, so the woken worker does not run straight into a held mutex.
    if (wake) q_->cv.notify_one();
}

EventReceiver::~EventReceiver() {
    if (!q_) return;
    // Declared before the guard and so destroyed after it: the leftover events are freed once the
    // mutex is released.
    std::deque<ModelCallEvent> gone;
    std::lock_guard g(q_->m);
    q_->receiver_gone = true;
    gone.swap(q_->items);
}

// -------------------------------------------------------------------------------------- worker

namespace {

// Delivers the buffer to a snapshot of the handlers, so the list's mutex is not held during
// on_events and a handler may itself call add_handler. One added meanwhile starts with the next
// batch.
void flush_batch(HandlerList& list, std::vector<ModelCallEvent>& buffer, std::size_t max_batch) {
    std::vector<CallbackHandlerPtr> handlers;
    {
        std::lock_guard g(list.mutex);
        handlers = list.handlers;
    }
    std::vector<ModelCallEvent> batch = std::exchange(buffer, {});
    // The exchange leaves a vector without capacity, so the room is reserved again.
    buffer.reserve(max_batch);
    for (auto& h : handlers) {
        // Caught per handler: one that throws neither keeps the batch from those after it nor ends
        // the worker.
        try {
            h->on_events(batch);
        } catch (...) {
            namespace tr = core::trace;
            if (tr::enabled(tr::Level::Warn, kCallbackTarget))
                tr::event(tr::Level::Warn, kCallbackTarget, kCallbackPanicked, {{"e", "Any { .. }"}});
        }
    }
}

}  // namespace

void callback_worker(EventReceiver receiver, std::shared_ptr<HandlerList> handlers, std::size_t max_batch,
                     std::chrono::nanoseconds flush_interval) {
    using Clock = rt::Clock;
    // With 0 the loop below could never take an event off the queue and would spin.
    if (max_batch == 0) max_batch = 1;
    if (flush_interval <= std::chrono::nanoseconds::zero()) flush_interval = std::chrono::milliseconds(1);
    auto& q = *receiver.q_;
    std::vector<ModelCallEvent> buffer;
    buffer.reserve(max_batch);
    auto next_tick = Clock::now();  // the first tick is due at once
    for (;;) {
        std::unique_lock lk(q.m);
        auto ready = [&] { return !q.items.empty() || q.senders == 0 || Clock::now() >= next_tick; };
        if (!ready()) {
            // The worker ignores cancellation: letting go of its handle does not stop it. It lives
            // until the program's senders are gone: no work waits in line for it.
            rt::detail::OnProgramScope until_the_senders_go;
            (void)rt::detail::wait(lk, q.cv, receiver.q_, rt::CancelToken{}, ready, &q.waiting, next_tick);
        }
        // Queued events come before the shutdown check and the tick, so none is left behind when
        // the last sender goes. With max_batch 256 and 300 events queued, 256 are delivered at
        // once and the other 44 stay in the buffer until it fills, a tick comes or the senders are
        // gone.
        if (!q.items.empty()) {
            while (!q.items.empty() && buffer.size() < max_batch) {
                buffer.push_back(std::move(q.items.front()));
                q.items.pop_front();
            }
            lk.unlock();
            if (buffer.size() >= max_batch) flush_batch(*handlers, buffer, max_batch);
            continue;
        }
        if (q.senders == 0) {
            lk.unlock();
            if (!buffer.empty()) flush_batch(*handlers, buffer, max_batch);
            return;
        }
        const auto now = Clock::now();
        if (now < next_tick) continue;  // woken early
        next_tick += flush_interval;
        // With a 16 ms interval, a tick due at 100 and seen at 103 is followed by one at 116; seen
        // only at 120, by one at 136.
        if (next_tick <= now) next_tick = now + flush_interval;  // late: no bunched-up ticks
        lk.unlock();
        if (!buffer.empty()) flush_batch(*handlers, buffer, max_batch);
    }
}

// ----------------------------------------------------------------------------------------- bus

CallbackBus::CallbackBus(std::size_t max_batch, std::chrono::nanoseconds flush_interval)
    : max_batch_(max_batch), handlers_(std::make_shared<HandlerList>()), flush_interval_(flush_interval) {}

void CallbackBus::add_handler(CallbackHandlerPtr handler) {
    std::lock_guard g(handlers_->mutex);
    handlers_->handlers.push_back(std::move(handler));
}

// Each call makes a channel and a worker of its own, but all workers share the bus's handler list
// and keep it alive after the bus is gone.
std::pair<EventSender, BusWorker> CallbackBus::spawn() const {
    auto [sender, receiver] = EventChannel::make();
    auto done = std::make_shared<std::promise<void>>();
    BusWorker handle(done->get_future().share());
    // Detached: a task handle that is let go cancels its task, which would discard a worker that
    // has not started yet; this worker runs until its channel closes, whatever its handle does.
    rt::spawn_blocking([receiver = std::move(receiver), handlers = handlers_, max_batch = max_batch_,
                        interval = flush_interval_, done = std::move(done)]() mutable {
        // Fulfils the promise on leaving the scope, whether by return or by exception, so that
        // BusWorker::join gets its answer either way.
        struct Done {
            std::promise<void>& p;
            ~Done() { p.set_value(); }
        } signal{*done};
        callback_worker(std::move(receiver), std::move(handlers), max_batch, interval);
    }).detach();
    return {std::move(sender), std::move(handle)};
}

}  // namespace corvane::observability
