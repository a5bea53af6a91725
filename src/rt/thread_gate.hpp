// How many threads the runtime may start now, under the operating system's limit on this process's
// tasks, and what work that needs one does when none may start. One rule: the last part of the room
// the limit leaves, the reserve (thread_reserve), is the program's, and the runtime's growth never
// goes into it: not its core workers' replacements, not the blocking pool, its places over the cap
// or its watchers, whatever the line, the waits or the machine's load. Work past that waits in line
// however long, where a thread of the runtime's will come back to it by itself; a reading never
// fails it.
//
// Which threads come back is the gate's to say (comes_back), by what each waits on, not by whether
// its wait has a deadline: a thread that holds a place, or waits on what ends by itself (the HTTP
// engine: a model call, a streamed reply's next chunk; a child process, a socket or pipe, a timer)
// comes back. One that waits on the program's next move (a stream's thread waiting for its reader
// to read on, a session's reader, the trace exporter) does not. One that waits on other work of the
// runtime's (a task it joins, a channel a producer feeds, a superstep's nodes) counts where that
// work is, followed through the threads that run it, in this pool or the other: it comes back where
// they run or come back so, and not where the work is queued behind the line (not started: the
// line may be waiting for this very thread) or waits on the program.
//
// The one exception is work held on nothing: where no thread of the pool comes back (it is idle,
// or every thread waits on the program or on work that does not come back), none will come back to
// the line by itself, so the work asks the OS itself, whatever the reading says, as if no limit were
// known: it may then take a task of the reserve, and the OS's refusal, at once, fails it with that
// error. Waiting there could be for ever: the program may be waiting for the work first.
//
// Below the reserve lies the headroom (thread_headroom, counted from the limit): ordinary growth
// stops where it begins, and only a line that makes no progress spends it, a thread at a time, at a
// pace the gate sets (next_while). A thread the OS refuses inside the runtime's share (another
// process took the room) stops growth until a thread of the runtime retires, the limit or what
// counts against it moves, or a stall's while passes (then one try); the work it was for waits in
// line where a thread of the runtime's will come back to it, and only work that nothing will serve
// meets the refusal. A line held that way for kReserveNoticeAfter is told about once (notice).
//
// Every thread the runtime starts past its core workers and its two watchers (which start with it)
// is asked of the gate (decide), from the first: a limit set after the runtime was built, or tasks
// the program started since, count as soon as a reading shows them.
//
// The gate reads neither the limit nor a clock, and holds no lock: the pools give it the readings,
// the time and their threads, under their own lock (and wait_sites_lock() where it follows waits on
// work). A test drives it with a simulated clock and simulated threads' sites.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/thread_budget.hpp"
#include "rt/wait_site.hpp"

namespace corvane::rt {

// The reserve: this share of the limit, never fewer than the floor.
inline constexpr double kThreadReserveShare = 1.0 / 16;
inline constexpr std::size_t kThreadReserveFloor = 16;
// The headroom, counted from the limit (the reserve is its last part): this share, never fewer
// than the floor.
inline constexpr double kThreadHeadroomShare = 1.0 / 8;
inline constexpr std::size_t kThreadHeadroomFloor = 64;
// Tasks of the runtime's share that only its watchers may take: a line that needs them can always
// be watched.
inline constexpr std::size_t kWatcherRoom = 2;
// How long a reading of the limit serves; in between, the runtime's threads started and ended since
// count too.
inline constexpr std::chrono::milliseconds kThreadBudgetRefresh{100};
// A reading serves no more than kThreadBudgetStarts of the runtime's thread starts, near the limit
// or far from it: tasks the program started since, or a limit set since where no setting of the
// process's own shows it (a pids.max written into its group), hold the runtime's growth back within
// a few threads, not a refresh later (at most that many of its threads can start on a reading that
// missed them), and a burst of starts reads the limit once every few threads, not for each.
inline constexpr std::uint32_t kThreadBudgetStarts = 8;
// A line longer than the share's room left spends the headroom no faster than all of it over this
// many stalls (32 s for the shared runtime).
inline constexpr int kHeadroomSpendStalls = 128;
// How many waits on work the gate follows from one thread to where they end; past that, none comes
// back (a wait that names itself, as it were).
inline constexpr int kWaitChainDepth = 16;
// A line held at the reserve (or refused) for this long is told about, once for the runtime.
inline constexpr std::chrono::seconds kReserveNoticeAfter{10};

// The tasks kept for the program below `limit`.
std::size_t thread_reserve(std::size_t limit) noexcept;
// The tasks below `limit` into which only a line that makes no progress grows (the reserve is their
// last part, and is never grown into).
std::size_t thread_headroom(std::size_t limit) noexcept;

class ThreadGate {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Nanos = std::chrono::nanoseconds;

    // Who asks for a thread.
    enum class Growth {
        ordinary,  // work that needs a thread (up to where the headroom begins)
        stalled,   // a watcher, for a line that made no progress (up to the reserve, less kWatcherRoom)
        watcher,   // a watcher thread itself (up to the reserve)
    };
    // The runtime's threads: alive now, and retired so far (in this process).
    struct Threads {
        long live = 0;
        std::uint64_t retired = 0;
    };

    explicit ThreadGate(Nanos stall) noexcept;

    // Whether the reading is missing, older than kThreadBudgetRefresh, or taken under another
    // setting of the process's own limit (thread_limit_setting: the program set one since).
    bool reading_due(Time now, std::uint64_t setting = 0) const noexcept;
    // Whether a thread may start on what may_start said by the reading as it stands (else read the
    // limit again and ask anew): within kThreadBudgetStarts starts of it.
    bool reading_serves_start() const noexcept { return starts_since_reading_ < kThreadBudgetStarts; }
    // A reading of the limit (nullopt: none set), taken while `live` of the runtime's threads lived,
    // under `setting` of the process's own limit.
    void take_reading(std::optional<ThreadBudget> reading, long live, Time now, std::uint64_t setting = 0) noexcept;
    const std::optional<ThreadBudget>& reading() const noexcept { return reading_; }

    // How many threads `growth` may start now, by the last reading and the runtime's threads since
    // (SIZE_MAX where no limit is known). Zero after a refusal, until it is over.
    std::size_t may_start(Growth growth, Time now, Threads threads) noexcept;

    // A pool's threads as they bear on work that needs one more: those that hold a place (their job
    // runs, or waits where the pool cannot see), those inside a wait (back from it and in line for a
    // place again included), and of those, the ones that wait on the program's next move (a stream's
    // thread waiting for its reader) and the ones that wait on other work of the runtime's (listed
    // by their sites, each counted where its work is: see comes_back(const WaitSite&)). The rest wait
    // on what ends by itself (a model call, a streamed reply, a child process, a timer).
    struct Serving {
        std::size_t holding = 0;
        std::size_t waiting = 0;
        std::size_t on_program = 0;
        std::size_t on_work = 0;
        const WaitSite* work_waiters = nullptr;  // the `on_work` threads' sites, by WaitSite::next
    };
    // Whether a thread of `serving` comes back to the line by itself: one holds a place, one waits on
    // what ends by itself, or one waits on work that comes back. Where `on_work` is not 0, the caller
    // holds wait_sites_lock().
    static bool comes_back(const Serving& serving) noexcept;
    // Whether the thread at `site` comes back by itself: it runs, or waits on what ends by itself, or
    // on work a thread of which runs or comes back so (any of them, or each, as the work needs). Not
    // where it waits on the program, nor on work no thread runs (queued behind the line, not started
    // yet, or fed by the program), nor past kWaitChainDepth waits. wait_sites_lock() held.
    static bool comes_back(const WaitSite& site) noexcept;
    // What work that needs a thread does.
    enum class Decision {
        start,     // a thread starts, within the share (the OS may still refuse it: see refused)
        headroom,  // a thread starts into the headroom (a watcher, for a line that makes no progress)
        wait,      // it waits in line: a thread of the runtime's comes back to it by itself
        ask_os,    // nothing will come back to it: it asks the OS itself, whatever the reading says
        fail,      // the OS refused its thread and nothing will serve it: it fails with that error
    };
    // For work that needs a thread, `serving` the pool's threads (not counting the one asked for):
    // ask_os where none of them comes back by itself; else start where the gate lets a thread start
    // (headroom, for `into_headroom`, into the headroom), wait where not.
    Decision decide(bool into_headroom, Time now, Threads threads, Serving serving) noexcept;
    // A thread started: a refusal is over.
    void started() noexcept {
        refused_ = false;
        ++starts_since_reading_;
    }
    // The OS refused a thread with `os_error`; `reading` is the limit as it reads now. What the work
    // it was for does: work as it is submitted (`submitting`, by a submitter that fails it itself)
    // met the refusal and fails; work in line waits there where a thread of `serving` comes back to
    // it, else fails. (Work submitted after it waits in line, by may_start, where a thread comes back.)
    Decision refused(int os_error, Time now, Threads threads, std::optional<ThreadBudget> reading,
                     Serving serving, bool submitting = false) noexcept;

    // A watcher's next while after it granted a place over the cap: sooner while the process sits
    // idle (half of `wait`, `floor` at least), later while it is busy (twice, `whole` at most); after a
    // thread started into the headroom for a line of `line` jobs that the share's room left cannot
    // hold, no sooner than the whole headroom over kHeadroomSpendStalls stalls.
    Nanos next_while(Nanos wait, Nanos whole, Nanos floor, bool idle, bool into_headroom, std::size_t line,
                     long live) const noexcept;

    // What a watcher's look at its line came to.
    enum class Look {
        moved,    // the line moved since the last look (places given back, work taken)
        granted,  // the watcher gave it a thread, or a place over the cap
        held,     // no thread could be had: the share is taken (by the runtime, the program or
                  // another process), or the OS refused one
    };
    // The while before a watcher looks at its line again (`wait` was the last one). The watchers
    // start with the runtime and live as long as it does, so a line never waits without one; a
    // line that moves, or that is held, is looked at again after a whole while (`whole`, a stall's)
    // for as long as it waits, so that held work starts within about a stall of the room coming
    // back, whoever held it; after a grant, as next_while says.
    Nanos next_look(Look look, Nanos wait, Nanos whole, Nanos floor, bool idle, bool into_headroom, std::size_t line,
                    long live) const noexcept;

    // Where a watcher's line stands: since when it has made no progress and got no thread.
    struct HeldLine {
        bool held = false;
        Time since{};
    };
    // The watcher's line of `waiting` jobs made no progress and could get no thread (the share is
    // taken, or the OS refused one), with `live` threads of the runtime's. Once that has lasted
    // kReserveNoticeAfter, the text to log: the first time only, for this gate. The watcher clears
    // `line.held` when its line moves or gets a thread.
    std::optional<std::string> held(HeldLine& line, Time now, std::size_t waiting, long live) noexcept;

private:
    // The tasks counted against the limit now: the last reading, and the runtime's threads since.
    std::size_t in_use(long live) const noexcept;

    Nanos stall_;
    std::optional<ThreadBudget> reading_;
    Time read_at_{};
    bool read_ = false;
    long live_at_reading_ = 0;
    std::uint64_t setting_ = 0;
    std::uint32_t starts_since_reading_ = 0;
    bool refused_ = false;
    int refused_error_ = 0;
    Time refused_at_{};
    std::uint64_t retired_at_refusal_ = 0;
    std::optional<ThreadBudget> reading_at_refusal_;
    bool told_ = false;
};

}  // namespace corvane::rt
