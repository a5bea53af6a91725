// Python iterators over a bounded channel that a producer task on the runtime fills.
//
// The iterator's value holds a shared ChannelCell. `__next__` takes the object for exclusive use
// (a second concurrent `__next__` fails with RuntimeError "Already borrowed"), waits for the next
// item with the interpreter lock released, and turns it into a Python object. Once the channel is
// found closed the cell is emptied for good and every call raises StopIteration with the
// iterator's fixed text; a channel that a refused thread cut short (see rt::Sender::send), or a
// wait refused one, raises RuntimeError once instead, after every item sent before. An interrupt
// raised by a callback of the producer is raised by `__next__` in place of the item it took,
// which the next call returns. Dropping the Python object drops the receiving side, so the
// producer's next send fails and it ends; a stop source held beside the cell, if any, ends it
// sooner.
//
//   struct SubscriberValue { std::shared_ptr<ChannelCell<Item>> cell; };
//   Py_tp_iter:     channel_iter_self<SubscriberValue>(self, spec)
//   Py_tp_iternext: channel_iter_next<SubscriberValue>(self, spec, "... exhausted", to_dict)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "python/interrupt.hpp"
#include "python/runtime.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::py {

// A producer task started before fork() does not exist in a child: there its stream is neither
// read (that would wait forever) nor stopped (the stop's callbacks belong to parent threads).
struct ForkStamp {
    std::uint64_t generation = rt::fork_generation();
    bool stale() const noexcept { return generation != rt::fork_generation(); }
};
inline constexpr const char* kStreamFromParent =
    "the stream was started before fork() and cannot be read in this process";

// The RuntimeError text for a read that ended with Status::no_thread: the refusal that cut the
// channel short, else the one this thread's own wait met.
template <class T>
std::string refused_read_text(const rt::Receiver<T>& rx) {
    const int err = rx.refused_os_error();
    return rt::refused_thread_message(err != 0 ? err : rt::detail::last_refused_os_error());
}

template <class Item>
class ChannelCell {
public:
    // `interrupts`: those of the producer (see start_stream_producer), if it runs Python callbacks.
    explicit ChannelCell(rt::Receiver<Item> rx, StreamInterrupts interrupts = {})
        : rx_(std::move(rx)), interrupts_(std::move(interrupts)) {}
    ~ChannelCell() {
        if (stamp_.stale() && rx_) (void)new rt::Receiver<Item>(std::move(*rx_));  // the parent's lock
    }
    ChannelCell(const ChannelCell&) = delete;
    ChannelCell& operator=(const ChannelCell&) = delete;

    // Raises an interrupt a callback of the producer raised (needs the lock). `item`, taken off
    // the channel for this read, is kept for the next read, which returns it first.
    void raise_interrupt(std::optional<Item>& item) {
        try {
            interrupts_.raise();
        } catch (const PyErrSet&) {
            if (item) kept_ = std::move(item);
            throw;
        }
    }
    // The item kept by raise_interrupt, if any (taken out). Read under the reader's exclusive use.
    std::optional<Item> take_kept() { return std::exchange(kept_, std::nullopt); }
    bool from_parent() const noexcept { return stamp_.stale(); }
    // Why the producer never ran (see spawn_producer), or why its channel was cut short: the read
    // that finds it raises it, once.
    void set_failure(std::optional<std::string> why) { failure_ = std::move(why); }
    std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

    // The next item, waiting for it; nothing once the channel has closed (and from then on). A
    // channel cut short because the producer was refused a thread, or a wait here refused one,
    // leaves that as the failure for this read to raise. Call it without the interpreter lock.
    std::optional<Item> next() {
        std::lock_guard lk(mu_);
        if (!rx_) return std::nullopt;
        auto got = rx_->recv();
        if (got) return std::move(*got);
        if (got.error() == rt::Status::no_thread) failure_ = refused_read_text(*rx_);
        rx_.reset();
        return std::nullopt;
    }

private:
    std::mutex mu_;                       // held for the whole wait
    std::optional<rt::Receiver<Item>> rx_;  // emptied for good once the channel is found closed
    StreamInterrupts interrupts_;
    std::optional<Item> kept_;
    std::optional<std::string> failure_;
    ForkStamp stamp_;
};

// Starts a stream's producer on the blocking pool, to run on its own, feeding `rx` (a read that
// waits on a thread of the runtime's counts where the producer is). When the OS refuses the thread
// it needs, the producer never runs (its end of the channel is gone with it) and the reason is
// returned, for the stream's first read to raise instead of waiting.
template <class F, class Item>
std::optional<std::string> spawn_producer(F&& fn, rt::Receiver<Item>& rx, const rt::CancelToken& parent = {}) {
    auto task = rt::spawn_blocking(std::forward<F>(fn), parent);
    rx.fed_by(task.work_site());
    if (task.finished()) {
        auto joined = task.join();
        if (!joined && joined.error().kind == rt::JoinError::Kind::no_thread) return std::move(joined.error().text);
    }
    task.detach();
    return std::nullopt;
}

// Cancels a producer when the iterator that reads it goes away.
class StopOnDrop {
public:
    StopOnDrop() = default;
    explicit StopOnDrop(rt::CancelSource s) : source_(std::make_unique<rt::CancelSource>(std::move(s))) {}
    StopOnDrop(StopOnDrop&&) noexcept = default;
    StopOnDrop& operator=(StopOnDrop&&) noexcept = default;
    ~StopOnDrop() {
        if (source_ && stamp_.stale()) (void)source_.release();
        if (source_) source_->cancel();
    }

private:
    std::unique_ptr<rt::CancelSource> source_;
    ForkStamp stamp_;
};

// `__iter__`: the object itself (a shared borrow, so it fails while `__next__` waits).
template <class Value>
PyObject* channel_iter_self(PyObject* self, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Borrow<Value> me(self, spec);
        Py_INCREF(self);
        return self;
    });
}

// `__next__`: `convert(item)` for the next item (a new reference), or StopIteration `exhausted`.
template <class Value, class Convert>
PyObject* channel_iter_next(PyObject* self, ClassSpec& spec, const char* exhausted, Convert&& convert) {
    return guard([&]() -> PyObject* {
        Borrow<Value> me(self, spec, true);
        auto cell = me->cell;
        if (cell->from_parent()) runtime_error(kStreamFromParent);
        if (auto why = cell->take_failure()) runtime_error(*why);
        auto item = cell->take_kept();
        if (!item) item = allow_threads([&] { return cell->next(); });
        cell->raise_interrupt(item);
        if (!item) {
            if (auto why = cell->take_failure()) runtime_error(*why);  // cut short: never a normal end
            raise(PyExc_StopIteration, exhausted);
        }
        return convert(*item);
    });
}

}  // namespace corvane::py
