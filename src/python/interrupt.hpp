// Interrupts raised in Python callbacks: KeyboardInterrupt, SystemExit (any BaseException that is
// not an Exception, other than the binding layer's internal fault).
//
// A callback runs on some runtime thread, long after the Python call that started the work went
// into the bridge. Its interrupt must not become an error text: it is kept in the interrupt slot
// of that bridge call (the call context every job submitted under the call carries along), the
// call's work is cancelled, and when the blocking call returns to the bridge the original
// exception is raised in place of its result. An interrupt is delivered once per call: one raised
// by work a call left behind after it returned is dropped when the call had one of its own, and
// otherwise belongs to the call it was nested in (so the late work of a nested run that an
// interrupted outer call cancelled adds nothing); past the outermost returned call only the first
// is delivered, whatever its kind, the later ones are dropped. A callback run under the lock by a
// binding entry on this same thread hands it to that entry instead (raised when the entry returns).
// With neither (a callback of a detached background pump, or past the outermost returned call) a
// KeyboardInterrupt is re-delivered to the main thread as a Ctrl-C would be, to the SIGINT handler
// set from Python; anything else, and a KeyboardInterrupt where no such handler is set (SIGINT
// ignored or at its default), goes to sys.unraisablehook.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "python/frame.hpp"
#include "rt/cancel.hpp"
#include "rt/context.hpp"

namespace corvane::py {

class InterruptSlot final : public rt::CallContext {
public:
    // A slot of a call nested in `parent`'s (may be empty): cancelled with the outer call.
    explicit InterruptSlot(std::shared_ptr<InterruptSlot> parent = nullptr) : parent_(std::move(parent)) {}
    ~InterruptSlot() override;

    // The token the call's work runs under; cancelled once an interrupt is kept.
    rt::CancelToken token();
    // True once this call or one it is nested in has an interrupt: a nested run of an interrupted
    // call is as cancelled as the call's own work.
    bool interrupted() const noexcept;
    bool stopped() const noexcept override { return interrupted(); }
    // Keeps the first interrupt (new references) and cancels the work. Once the slot is closed (its
    // call has returned), the interrupt came from work the call left behind: dropped when the call
    // already had one, else it is the outer call's (held there by the same rule). False tells the
    // caller that no call takes it, to deliver it another way: an outermost call lets only the first
    // through. Needs the lock.
    bool hold(PyObject* type, PyObject* value, PyObject* tb);
    // Closes the slot; a kept interrupt becomes the pending Python exception and PyErrSet is thrown.
    // Needs the lock.
    void close_and_raise();
    // As close_and_raise, leaving the slot open (a stream's slot, read at every item).
    void raise_held();
    // Closes the slot without raising (the reader went away). An interrupt kept and not yet raised
    // has nobody left to raise it, so it goes where one that came after the close would go (the
    // outer call, or elsewhere); any pending Python exception is left as it was. Needs the lock,
    // unless the exiting interpreter has taken it (the interrupt is then dropped).
    void close() noexcept;

private:
    // The kept interrupt, taken out of the slot (null when there is none), closing the slot first
    // when `close`.
    struct Taken {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* tb = nullptr;
    };
    Taken take_held(bool close);
    void keep(PyObject* type, PyObject* value, PyObject* tb);  // holds m_, slot open
    bool hold_in_outer(PyObject* type, PyObject* value, PyObject* tb);
    [[noreturn]] static void raise_taken(Taken t);

    std::shared_ptr<InterruptSlot> parent_;
    // Guards the lazily made source, and orders hold against close: an interrupt is either kept
    // before the close (and delivered by it) or refused after it (and delivered by its raiser).
    std::mutex m_;
    std::unique_ptr<rt::CancelSource> source_;
    bool cancel_on_make_ = false;
    std::atomic<bool> held_{false};
    std::atomic<bool> closed_{false};
    bool delivered_late_ = false;  // an interrupt raised after the close went elsewhere (guarded by m_)
    PyObject* type_ = nullptr;  // the kept interrupt, until raised or delivered (guarded by m_)
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
    std::uint64_t held_generation_ = 0;  // the fork generation it was kept in
};

// The slot of the bridge call (or stream) the current thread works for, or nullptr.
InterruptSlot* current_interrupt_slot() noexcept;
// A new slot nested in the current one.
std::shared_ptr<InterruptSlot> new_interrupt_slot();
// The current slot's token (the default token outside any call): pass it to the native operation
// so that an interrupt stops it.
rt::CancelToken interrupt_token();
// True when the call this thread works for has been interrupted: a callback should then fail at
// once instead of running Python code.
bool run_interrupted() noexcept;

// The bridge's part: a fresh slot, current on this thread (and so on all work submitted from it)
// for the scope.
class InterruptScope {
public:
    InterruptScope() : slot_(new_interrupt_slot()), scope_(slot_) {}
    ~InterruptScope() { slot_->close(); }  // also when left by an unwinding the bridge does not catch
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    InterruptSlot& slot() { return *slot_; }
    const std::shared_ptr<InterruptSlot>& shared() const { return slot_; }

private:
    std::shared_ptr<InterruptSlot> slot_;
    rt::ContextScope scope_;
};

// The slot of a stream whose producer outlives the call that started it: read by the stream's
// `__next__`, closed when the stream goes (an interrupt kept for the reader, or raised later, then
// goes to the main thread or the unraisable hook). Destroyed with the lock held.
class StreamInterrupts {
public:
    StreamInterrupts() = default;
    explicit StreamInterrupts(std::shared_ptr<InterruptSlot> slot) : slot_(std::move(slot)) {}
    StreamInterrupts(StreamInterrupts&&) noexcept = default;
    StreamInterrupts& operator=(StreamInterrupts&&) noexcept = default;
    ~StreamInterrupts() {
        if (slot_) slot_->close();
    }
    // Raises what a callback of the producer raised (needs the lock).
    void raise() {
        if (slot_) slot_->raise_held();
    }

private:
    std::shared_ptr<InterruptSlot> slot_;
};

// Runs `start(slot)`, which spawns a stream's producer, under a new slot: an interrupt in one of
// the producer's Python callbacks cancels the slot's token and is raised by the reader.
template <class F>
StreamInterrupts start_stream_producer(F&& start) {
    auto slot = new_interrupt_slot();
    rt::ContextScope scope(slot);
    start(*slot);
    return StreamInterrupts(std::move(slot));
}

// True for the exception class of an interrupt. Needs the lock.
bool is_interrupt(PyObject* type);
// The shared step of every callback failure: when the pending exception is an interrupt, hands
// it on (see above) and cancels the work. The exception stays pending either way, so the caller
// goes on to make its usual error of it. Returns whether it was an interrupt. Needs the lock.
bool catch_interrupt();
// catch_interrupt(), then clears the pending exception: for callbacks whose failures are ignored.
void clear_callback_error();

}  // namespace corvane::py
