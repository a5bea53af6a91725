// Where each thread of the runtime's stands, as work in line weighs it (thread_gate.hpp): running
// (or waiting where the pools cannot see, holding its place), or inside a wait, and on what. A wait
// on other work of the runtime's names that work (a WorkSite), and the work names the threads that
// run it now, so that a wait can be followed to where it ends: a thread that runs, a wait that ends
// by itself (it comes back), the program's next move, or work no thread has started (it does not).
// The rule that reads them is the gate's (ThreadGate::comes_back).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::rt {

// What a wait waits on, as the waiting code knows it.
enum class WaitOn : std::uint8_t {
    itself,   // what ends by itself: the OS or the HTTP engine (a transfer, a child process, a socket,
              // a pipe), or a timer (a wait with a deadline)
    program,  // the program's next move: a stream's sender waiting for its reader, a session's reader
    work,     // other work of the runtime's (a task, a channel's producer, a superstep's nodes): it
              // counts where that work is
};

class WorkSite;

// Guards every WaitSite's `on` and the lists of the sites that wait on work: taken after the pools'
// own locks, and around a walk of the sites (ThreadGate::comes_back).
std::mutex& wait_sites_lock() noexcept;

// One thread's place in the waits. A pool thread's lives as long as the thread; its destructor
// takes wait_sites_lock(), so that a walk that reached it through a WorkSite ends first.
struct WaitSite {
    static constexpr std::uint8_t kRunning = 0;

    WaitSite() noexcept = default;
    ~WaitSite();
    WaitSite(const WaitSite&) = delete;
    WaitSite& operator=(const WaitSite&) = delete;

    // kRunning, or 1 + the WaitOn of the wait the thread is in.
    std::atomic<std::uint8_t> state{kRunning};
    // For a wait on work: the work (guarded by wait_sites_lock(); empty where the waiter cannot name it).
    std::shared_ptr<const WorkSite> on;
    // The pool's list of its threads that wait on work (guarded by the pool's lock).
    WaitSite* prev = nullptr;
    WaitSite* next = nullptr;

    // Enters a wait on `what` (`work`: the work waited on); leave() ends it.
    void enter(WaitOn what, std::shared_ptr<const WorkSite> work = nullptr) noexcept;
    void leave() noexcept;
};

// Work a wait may wait on: the threads that run it now, one to a slot. A wait on it comes back where
// one of them comes back (`any`: a receive that any producer's next item ends), or where all of them
// do (`all`: a superstep that ends once each of its nodes has); a slot with no thread has no work
// started, or none left. Owned by what is waited on (a task, a superstep), which the waiter keeps alive
// for its wait.
class WorkSite {
public:
    enum class Needs : std::uint8_t { any, all };

    explicit WorkSite(std::size_t slots = 1, Needs needs = Needs::any);
    WorkSite(const WorkSite&) = delete;
    WorkSite& operator=(const WorkSite&) = delete;

    std::size_t slots() const noexcept { return slots_; }
    Needs needs() const noexcept { return needs_; }
    WaitSite* runner(std::size_t slot) const noexcept { return at(slot).load(std::memory_order_acquire); }
    // Slot `slot` is run by `site` (nullptr: by none any more).
    void run_by(std::size_t slot, WaitSite* site) noexcept { at(slot).store(site, std::memory_order_release); }

    // While one is alive, this thread runs slot `slot` (off the runtime's threads: nothing).
    class Running {
    public:
        Running(WorkSite& work, std::size_t slot) noexcept;
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        WorkSite* work_;
        std::size_t slot_;
    };

    // While one is alive, this thread runs a part of the work in whichever slot was free (a set of
    // tasks, each taking a slot while it runs). With every slot taken it is not recorded: a wait on
    // the work then counts where the threads recorded are, and failing that as not coming back.
    class RunningInAnySlot {
    public:
        explicit RunningInAnySlot(WorkSite* work) noexcept;  // nullptr: nothing
        ~RunningInAnySlot();
        RunningInAnySlot(const RunningInAnySlot&) = delete;
        RunningInAnySlot& operator=(const RunningInAnySlot&) = delete;

    private:
        std::atomic<WaitSite*>* slot_ = nullptr;
    };

private:
    std::atomic<WaitSite*>& at(std::size_t slot) const noexcept { return slot == 0 ? first_ : rest_[slot - 1]; }

    mutable std::atomic<WaitSite*> first_{nullptr};
    std::unique_ptr<std::atomic<WaitSite*>[]> rest_;
    std::size_t slots_;
    Needs needs_;
};

// This thread's site: a pool thread's, else nullptr.
WaitSite* this_thread_site() noexcept;

}  // namespace corvane::rt
