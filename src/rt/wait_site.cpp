/*
 * Keeps each pool thread's record of what it waits on, and for each piece of work the slots naming
 * the threads that run it. A thread publishes its wait as one atomic state. A wait on work also
 * publishes a pointer, changed under the one shared lock so that a walk holding that lock sees the
 * two agree. Slots are plain atomics, filled and emptied by scope objects.
 */
#include "rt/wait_site.hpp"

#include <utility>

namespace corvane::rt {

std::mutex& wait_sites_lock() noexcept {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may walk sites at exit
    return *lock;
}

WaitSite::~WaitSite() { std::lock_guard quiet(wait_sites_lock()); }

void WaitSite::enter(WaitOn what, std::shared_ptr<const WorkSite> work) noexcept {
    const auto state_now = std::uint8_t(1 + std::uint8_t(what));
    // States count up from 1 because 0 is kRunning: itself is 1, program 2, work 3. Only a wait on
    // work sets `on`, so the other two need no lock.
    if (what != WaitOn::work) {
        state.store(state_now, std::memory_order_release);
        return;
    }
    std::lock_guard g(wait_sites_lock());
    on = std::move(work);
    state.store(state_now, std::memory_order_release);
}

void WaitSite::leave() noexcept {
    if (state.load(std::memory_order_relaxed) != 1 + std::uint8_t(WaitOn::work)) {
        state.store(kRunning, std::memory_order_release);
        return;
    }
    std::shared_ptr<const WorkSite> was;  // let go of outside the lock (it may end the work's owner)
    {
        std::lock_guard g(wait_sites_lock());
        was = std::move(on);
        state.store(kRunning, std::memory_order_release);
    }
}

WorkSite::WorkSite(std::size_t slots, Needs needs)
    : rest_(slots > 1 ? std::make_unique<std::atomic<WaitSite*>[]>(slots - 1) : nullptr),
      slots_(slots == 0 ? 1 : slots),
      needs_(needs) {}

WorkSite::Running::Running(WorkSite& work, std::size_t slot) noexcept : work_(&work), slot_(slot) {
    if (WaitSite* me = this_thread_site())
        work.run_by(slot, me);
    else
        work_ = nullptr;
}

WorkSite::Running::~Running() {
    if (work_) work_->run_by(slot_, nullptr);
}

WorkSite::RunningInAnySlot::RunningInAnySlot(WorkSite* work) noexcept {
    WaitSite* me = work ? this_thread_site() : nullptr;
    if (!me) return;
    for (std::size_t i = 0; i < work->slots(); ++i) {
        // Reset each round: a failed exchange writes the slot's occupant into `free`, and
        // comparing with that next could replace another thread's site.
        WaitSite* free = nullptr;
        if (work->at(i).compare_exchange_strong(free, me, std::memory_order_acq_rel)) {
            slot_ = &work->at(i);
            return;
        }
    }
}

WorkSite::RunningInAnySlot::~RunningInAnySlot() {
    if (slot_) slot_->store(nullptr, std::memory_order_release);
}

}  // namespace corvane::rt
