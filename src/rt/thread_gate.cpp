/*
 * Decides whether the runtime may start one more thread, how long to wait before looking again,
 * and what to say when a line of jobs stays held. A caller hands in a reading of the limit through
 * take_reading; may_start turns it into a count of allowed starts, and decide weighs that count
 * against whether threads now waiting will come back by themselves. When a start fails, refused
 * records it, and may_start then holds further growth back. Nothing here starts a thread, reads a
 * file or takes a lock, so callers must keep calls on one gate from overlapping.
 */
#include "rt/thread_gate.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace corvane::rt {

// For a small limit the floor can exceed the limit itself, so users of this value compare before
// they subtract.
std::size_t thread_reserve(std::size_t limit) noexcept {
    return std::max(kThreadReserveFloor, std::size_t(double(limit) * kThreadReserveShare));
}

// Taking the reserve into the maximum keeps ordinary growth from ever reaching further than the
// reserve allows.
std::size_t thread_headroom(std::size_t limit) noexcept {
    return std::max({kThreadHeadroomFloor, std::size_t(double(limit) * kThreadHeadroomShare), thread_reserve(limit)});
}

ThreadGate::ThreadGate(Nanos stall) noexcept : stall_(stall) {}

// A changed setting makes a reading due at once, however fresh the last one is.
bool ThreadGate::reading_due(Time now, std::uint64_t setting) const noexcept {
    return !read_ || now - read_at_ >= kThreadBudgetRefresh || setting != setting_;
}

// `live` must be the thread count that belongs to this reading, as in_use counts later changes
// from it. An empty reading is stored too and still counts as taken, so it is not retried before
// the next one is due.
void ThreadGate::take_reading(std::optional<ThreadBudget> reading, long live, Time now, std::uint64_t setting) noexcept {
    reading_ = reading;
    setting_ = setting;
    starts_since_reading_ = 0;
    read_at_ = now;
    read_ = true;
    live_at_reading_ = live;
}

// Carries the last reading forward by our own threads alone: 900 in use with 40 live then and 55
// live now gives 915. Signed arithmetic lets retired threads lower the figure, and a result below
// zero becomes 0.
std::size_t ThreadGate::in_use(long live) const noexcept {
    if (!reading_) return 0;
    const long now = long(reading_->in_use) + live - live_at_reading_;
    return now > 0 ? std::size_t(now) : 0;
}

std::size_t ThreadGate::may_start(Growth growth, Time now, Threads threads) noexcept {
    if (refused_) {
        // Over once a thread of ours retired, or a reading shows the limit (or what counts against
        // it) moved; else one try after a stall's while (a refusal then holds until one starts).
        const ThreadBudget* then = reading_at_refusal_ ? &*reading_at_refusal_ : nullptr;
        // The drop must be at least the headroom, so small swings do not lift the refusal: with a
        // headroom of 50 and 1000 in use then, 950 lifts it and 951 does not.
        const bool room_back = reading_ && then &&
                               (reading_->limit != then->limit ||
                                reading_->in_use + thread_headroom(reading_->limit) <= then->in_use);
        if (threads.retired != retired_at_refusal_ || room_back)
            refused_ = false;
        else if (now - refused_at_ < stall_)
            return 0;
    }
    if (!reading_) return std::numeric_limits<std::size_t>::max();
    const std::size_t limit = reading_->limit;
    const std::size_t reserve = thread_reserve(limit);
    std::size_t ceiling = limit > reserve ? limit - reserve : 0;
    if (growth != Growth::watcher) ceiling = ceiling > kWatcherRoom ? ceiling - kWatcherRoom : 0;
    // The inner min keeps the unsigned subtraction from wrapping where the headroom exceeds the
    // limit.
    if (growth == Growth::ordinary) ceiling = std::min(ceiling, limit - std::min(limit, thread_headroom(limit)));
    const std::size_t used = in_use(threads.live);
    return ceiling > used ? ceiling - used : 0;
}

namespace {

bool site_comes_back(const WaitSite& site, int depth) noexcept;

// Work comes back where any (or each, as it needs) of the threads that run it now does; work no
// thread runs does not.
bool work_comes_back(const WorkSite& work, int depth) noexcept {
    bool any_runner = false;
    for (std::size_t i = 0; i < work.slots(); ++i) {
        const WaitSite* runner = work.runner(i);
        if (!runner) continue;
        // Without this flag, work that needs all its runners but has none would pass as coming
        // back.
        any_runner = true;
        const bool back = site_comes_back(*runner, depth);
        if (back && work.needs() == WorkSite::Needs::any) return true;
        if (!back && work.needs() == WorkSite::Needs::all) return false;
    }
    return any_runner && work.needs() == WorkSite::Needs::all;
}

bool site_comes_back(const WaitSite& site, int depth) noexcept {
    const std::uint8_t state = site.state.load(std::memory_order_acquire);
    if (state == WaitSite::kRunning || state == 1 + std::uint8_t(WaitOn::itself)) return true;
    // The depth bound also ends a cycle of waits, which then counts as not coming back.
    if (state != 1 + std::uint8_t(WaitOn::work) || depth >= kWaitChainDepth || !site.on) return false;
    return work_comes_back(*site.on, depth + 1);
}

}  // namespace

bool ThreadGate::comes_back(const WaitSite& site) noexcept { return site_comes_back(site, 0); }

bool ThreadGate::comes_back(const Serving& serving) noexcept {
    // Waiters beyond those on the program or on work wait for something else and count as coming
    // back: 6 waiting with 2 and 3 passes here, 5 goes on to the list.
    if (serving.holding != 0 || serving.waiting > serving.on_program + serving.on_work) return true;
    for (const WaitSite* s = serving.work_waiters; s; s = s->next)
        if (comes_back(*s)) return true;
    return false;
}

ThreadGate::Decision ThreadGate::decide(bool into_headroom, Time now, Threads threads, Serving serving) noexcept {
    // Comes before the budget and any standing refusal: if no thread will return, waiting could
    // last forever, so the system is asked regardless.
    if (!comes_back(serving)) return Decision::ask_os;
    if (may_start(Growth::ordinary, now, threads) != 0) return Decision::start;
    if (into_headroom && may_start(Growth::stalled, now, threads) != 0) return Decision::headroom;
    return Decision::wait;
}

ThreadGate::Decision ThreadGate::refused(int os_error, Time now, Threads threads, std::optional<ThreadBudget> reading,
                                         Serving serving, bool submitting) noexcept {
    refused_ = true;
    refused_error_ = os_error;
    refused_at_ = now;
    retired_at_refusal_ = threads.retired;
    reading_at_refusal_ = reading;
    // Waiting is an answer only when some thread will come back to take the job, and never for a
    // submitting caller.
    return comes_back(serving) && !submitting ? Decision::wait : Decision::fail;
}

ThreadGate::Nanos ThreadGate::next_while(Nanos wait, Nanos whole, Nanos floor, bool idle, bool into_headroom,
                                         std::size_t line, long live) const noexcept {
    // With a whole of 20 and a wait of 8, busy looks go to 16, then 20; idle ones halve down to
    // the floor.
    Nanos next = idle ? std::max(floor, wait / 2) : std::min(whole, wait * 2);
    if (!into_headroom || !reading_) return next;
    // A line the room left in the share holds (a rendezvous that fits) takes the headroom at the
    // pace of the grants; a longer one no faster than all of it over kHeadroomSpendStalls stalls.
    const std::size_t limit = reading_->limit, reserve = thread_reserve(limit), used = in_use(live);
    // For a limit of 1000, a reserve of 100 and 880 used, the room is 20: a line of 20 keeps the
    // pace above, 21 is slowed.
    const std::size_t room = limit > reserve + used ? limit - reserve - used : 0;
    if (line <= room) return next;
    const std::size_t headroom = thread_headroom(limit);
    return std::max(next, whole * kHeadroomSpendStalls / long(std::max<std::size_t>(headroom, 1)));
}

ThreadGate::Nanos ThreadGate::next_look(Look look, Nanos wait, Nanos whole, Nanos floor, bool idle, bool into_headroom,
                                        std::size_t line, long live) const noexcept {
    if (look != Look::granted) return whole;
    return next_while(wait, whole, floor, idle, into_headroom, line, live);
}

std::optional<std::string> ThreadGate::held(HeldLine& line, Time now, std::size_t waiting, long live) noexcept {
    if (!line.held) {
        line.held = true;
        line.since = now;
    }
    if (told_ || now - line.since < kReserveNoticeAfter) return std::nullopt;
    // Set before the text is built, so a gate gives at most one notice, even if building it
    // throws.
    told_ = true;
    try {
        std::string text = "corvane: runtime: " + std::to_string(waiting) + " jobs wait for a thread: ";
        if (refused_) {
            text += "the operating system refused one (" + std::system_category().message(refused_error_) +
                    ") with the runtime holding " + std::to_string(live) + " threads";
            if (reading_) text += ", under a limit of " + std::to_string(reading_->limit) + " tasks on this process";
        } else if (reading_) {
            const std::size_t limit = reading_->limit;
            text += "the runtime holds " + std::to_string(live) + " threads, its share of the limit of " +
                    std::to_string(limit) + " tasks on this process (" + std::to_string(in_use(live)) +
                    " in use); the last " + std::to_string(thread_reserve(limit)) + " are kept for the program";
        } else {
            text += "the runtime holds " + std::to_string(live) + " threads";
        }
        text += "; they run as threads come free\n";
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace corvane::rt
