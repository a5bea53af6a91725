// The pools. Core workers share one queue; the number of workers holding a run slot is kept at
// the worker count: a worker that blocks gives its slot up and a parked or new thread takes it,
// so queued work keeps running while any number of workers wait. Blocked workers have no cap:
// each costs at most one extra thread, none within the headroom of the OS's limit on threads
// (there queued work waits for a worker back from its wait), and only the OS's refusal fails a
// wait.
// The blocking pool's cap counts the threads that run: one that waits (on a task, a channel, a
// transfer, a bounded send) gives its place up for the wait, and queued blocking work gets a
// thread, so no job waits behind the jobs that wait for it. Back from its wait, a thread takes a
// place again before it runs on, in line behind older returners (and ahead of queued work for a
// place freed by a job that ended), so the cap holds however many waited (thousands of dropped
// streams resuming at once run 512 at a time). Work that the pool's own threads submit is work in
// progress too, queued ahead of work from outside, and a thread that waits for a task whose job
// has not started runs it itself (task.cpp). A wait the pool cannot see (a Python lock) keeps its
// place: a line that no place has been given back to for a while runs its oldest over the cap, so
// the cap never is why nothing runs. Nor does the runtime take every thread the OS allows: how many
// it may start is its ThreadGate's to say (thread_gate.hpp), and the last part of the room the
// process's limit leaves is never the runtime's. A reading of the limit makes work wait; only the
// OS's refusal of the thread that work asked for, at once, fails it.
// After fork() the child has none of these threads: it builds a fresh shared runtime on first use
// and leaves the parent's (its memory and possibly held locks) alone.
#include "rt/runtime.hpp"

#include "rt/context.hpp"
#include "rt/detail/wait.hpp"
#include "rt/thread_budget.hpp"
#include "rt/thread_gate.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::rt {

namespace {

constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// The blocking pool's line for a place stalls when no place is given back for this long while
// someone waits in it: the threads that hold the places may all wait on what the pool cannot see
// (a Python lock, semaphore or queue) for work that waits in line. The oldest in line then runs
// over the cap, and one more after each further such while (see kBlockingStallFloor).
constexpr std::chrono::milliseconds kBlockingStall{250};
// While the line stays stalled and the pool's threads sit idle (they all wait, as for a rendezvous
// of more runs than there are places), each further while is half the one before, down to this:
// 2,000 runs meeting at a barrier cost about a second, not (2,000 - 512) stalls.
constexpr std::chrono::microseconds kBlockingStallFloor{1000};
// Idle: the process used less than this share of one processor over the last while. Threads that
// hold the places and use the processors get on, only slower than the line would like: the next
// while is then twice as long again, a whole stall's at most, so the cap holds while places turn
// over (thousands of dropped streams resuming on 2 processors run a handful over it at most).
constexpr double kBlockingStallBusyShare = 0.5;
std::atomic<bool> g_exiting{false};
std::atomic<std::uint64_t> g_fork_generation{0};
// The runtimes' threads alive now, and those that ended so far (in this process).
std::atomic<long> g_live_threads{0};
std::atomic<std::uint64_t> g_retired_threads{0};

thread_local Runtime* tl_current = nullptr;
thread_local Runtime::Impl* tl_pool = nullptr;  // set on core workers only
thread_local bool tl_blocked = false;           // this pool thread is inside a BlockingScope
thread_local Runtime::Impl* tl_blocking_pool = nullptr;  // set on blocking-pool threads only
thread_local bool tl_finishing = false;          // inside a FinishingScope
thread_local bool tl_inline = false;             // inside an InlineRunScope
thread_local detail::JobNode* tl_next = nullptr;  // kept by a FinishingScope for this thread
thread_local std::uint8_t tl_wait_on = 0;          // 1 + the WaitOn of a WaitOnScope
thread_local WaitSite* tl_site = nullptr;          // a pool thread's place in the waits
thread_local const std::shared_ptr<const WorkSite>* tl_on_work = nullptr;  // an OnWorkScope's work

struct Parker {
    std::condition_variable cv;
    bool woken = false;
    bool placed = false;  // blocking pool: woken with a place, for the queue
};

// A blocking-pool thread back from a wait, queued for a place (it lives on that thread's stack).
struct Returner {
    std::condition_variable cv;
    bool placed = false;
    Returner* next = nullptr;
    std::chrono::steady_clock::time_point since;  // when it joined the line
};

void remove_parker(std::vector<Parker*>& v, Parker* p) {
    auto it = std::find(v.begin(), v.end(), p);
    if (it != v.end()) v.erase(it);
}

// A pool's threads inside a wait on the program or on other work (the rest wait on what ends by
// itself), and the sites of the latter, which the gate follows to where their work is (under the
// pool's lock).
struct Waits {
    std::size_t on_program = 0, on_work = 0;
    WaitSite* work_waiters = nullptr;

    void enter(WaitOn on, WaitSite* site) noexcept {
        if (on == WaitOn::program) ++on_program;
        if (on != WaitOn::work) return;
        ++on_work;
        if (!site) return;  // it names no thread: counted as not coming back
        site->prev = nullptr;
        site->next = work_waiters;
        if (work_waiters) work_waiters->prev = site;
        work_waiters = site;
    }
    void leave(WaitOn on, WaitSite* site) noexcept {
        if (on == WaitOn::program) --on_program;
        if (on != WaitOn::work) return;
        --on_work;
        if (!site) return;
        if (site->prev)
            site->prev->next = site->next;
        else
            work_waiters = site->next;
        if (site->next) site->next->prev = site->prev;
        site->prev = site->next = nullptr;
    }
    ThreadGate::Serving serving(std::size_t holding, std::size_t waiting) const noexcept {
        return {holding, waiting, on_program, on_work, work_waiters};
    }
};

// The shared runtime: a one-time cell with waiting. Heap-allocated and never freed, so no static
// destructor runs; re-made in place in a fork child, where a parent thread may have held it.
struct SharedCell {
    std::mutex m;
    std::condition_variable cv;
    bool building = false;
};
std::atomic<Runtime*> g_shared{nullptr};

SharedCell& shared_cell() {
    static SharedCell* cell = new SharedCell;
    return *cell;
}

// In the child, the only thread is the one that called fork(). The parent's runtime is leaked:
// its threads are gone and its locks may be held by them, so nothing here touches it.
void after_fork_in_child() noexcept {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    new (&shared_cell()) SharedCell;
    g_shared.store(nullptr, std::memory_order_relaxed);
    tl_current = nullptr;
    tl_pool = nullptr;
    tl_blocked = false;
    tl_blocking_pool = nullptr;
    tl_finishing = false;
    tl_inline = false;
    tl_next = nullptr;  // a job of the parent's pool, which this process never runs
    tl_wait_on = 0;
    tl_site = nullptr;
    tl_on_work = nullptr;
    g_live_threads.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_fork_handler_installed = [] {
    shared_cell();  // built now, never during a fork
    return pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
}();

bool stale(std::uint64_t generation) noexcept {
    return generation != g_fork_generation.load(std::memory_order_relaxed);
}

// Starts a detached thread running `body`; the OS error number when it cannot (out of threads,
// or of memory for the thread's stack or its start-up state), 0 on success.
template <class F>
int start_thread(F&& body) noexcept {
    g_live_threads.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread([body = std::forward<F>(body)]() mutable {
            body();
            g_live_threads.fetch_sub(1, std::memory_order_relaxed);
            g_retired_threads.fetch_add(1, std::memory_order_release);
        }).detach();
        return 0;
    } catch (const std::system_error& e) {
        g_live_threads.fetch_sub(1, std::memory_order_relaxed);
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        g_live_threads.fetch_sub(1, std::memory_order_relaxed);
        return ENOMEM;
    }
}

// A thread that the thread limit held back (not a refusal): the work waits.
constexpr int kHeldBack = -1;

using Decision = ThreadGate::Decision;

// Says a notice of the runtime's on standard error, in one write.
void say(const std::string& text) noexcept {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

}  // namespace

namespace detail {
struct JobNode {
    Job job;
    JobNode* next = nullptr;
};
}  // namespace detail

namespace {

using detail::JobNode;

// A FIFO of prepared nodes: pushing and popping never allocate.
struct JobQueue {
    JobNode* head = nullptr;
    JobNode* tail = nullptr;

    bool empty() const noexcept { return head == nullptr; }
    void push(JobNode* n) noexcept {
        n->next = nullptr;
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
    }
    JobNode* pop() noexcept {
        JobNode* n = head;
        head = n->next;
        if (!head) tail = nullptr;
        return n;
    }
    ~JobQueue() {
        while (!empty()) delete pop();
    }
};

// Runs a popped node's job and frees the node (captures die with it).
void run_node(JobNode* node) noexcept {
    node->job();
    delete node;
}

// The processor time this process has used so far.
std::chrono::nanoseconds process_cpu_time() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

struct Runtime::Impl {
    Runtime* owner = nullptr;
    std::size_t n = 1;
    std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);

    // Core workers. `slots` counts threads entitled to take work: executing, or woken/started to
    // do so. It exceeds n only briefly, when blocked workers come back. Whenever the lock is free,
    // slots + idle.size() >= n, but where the thread limit's headroom held a thread back: every slot
    // a worker gave up has a parked thread ready to take it, so submitting work never needs a new
    // thread, and only a worker about to block (which must first make sure of that spare) can meet
    // the OS's refusal of one. Held back, the worker waits all the same and queued work waits for
    // a slot (a worker back from its wait); where the queue makes no progress (`cturns`, jobs that
    // ended: one the watcher's own grant took is none till it ends) for a stall's while, the core
    // watcher starts a thread into the headroom (`cspent` of them, which retire once they run out
    // of work), as the blocking pool's watcher does.
    std::mutex m;
    std::condition_variable exited;
    JobQueue queue;
    std::vector<Parker*> idle;  // capacity kept at `total`: parking never allocates
    std::size_t total = 0, peak = 0, slots = 0, blocked = 0, cqueued = 0, cspent = 0;
    Waits cwaits;  // of the blocked, those that wait on the program or on other work (thread_gate.hpp)
    std::uint64_t limit_hits = 0, cturns = 0, cheld_back = 0, cinto_headroom = 0;
    bool stopping = false;
    std::condition_variable cwatch_cv;
    bool cwatcher = false;       // the core watcher thread is alive
    bool cwatcher_idle = false;  // and parked: no work held back

    // Blocking pool. Of its `btotal` threads, `brunning` hold one of the kMaxBlockingThreads places:
    // they run a job, or were started or woken for the queue (`bcoming` of them, for the `bqueued`
    // jobs, have not reached it yet: while they cover it, no further thread is needed). The others
    // hold none: `bwaiting` are inside a BlockingScope, `breturning` of those are back from their
    // wait and queued (`returners`, oldest first) for a place before they run on, and the rest are
    // parked idle. Queued work submitted by the runtime's own threads (`bnested`, `bnested_n` of
    // the `bqueued`) is work in progress: it is taken before work from outside (`bqueue`). A place
    // given up for a wait goes to queued work first (the waiter may wait for it), else to the oldest
    // returner; one freed by a job that ended goes to the oldest returner first: a returner is work
    // in progress, and new work must not keep it waiting.
    //
    // A thread that holds a place may block on what the pool cannot see (a Python lock or queue)
    // for one in line, so when someone waits in line and no place has been given back (`bturns`
    // unchanged) for kBlockingStall, the watcher (a thread that lives while there is a line, parked
    // otherwise) grants one place over the cap, and one more after each further such while. A
    // place granted to a returner raises the cap for returners only (`bextra_back`): new work that
    // took it would block on the same lock, while the next returner may be the lock's next holder.
    // Nested work is under that cap too (the holder's own tool call), and a place granted to it
    // raises that cap alike. One granted to work from outside raises it for all (`bextra_new`).
    // Those places pass on to the line as their jobs end; once a place frees with nobody in line
    // for it they lapse: the cap holds again and the surplus retires as its jobs end. While the
    // line stays stalled with the pool's threads idle, grants come sooner and sooner
    // (kBlockingStallFloor); the first place given back makes the next stall a whole one again.
    std::mutex bm;
    std::condition_variable bexited;
    JobQueue bqueue;
    JobQueue bnested;
    std::vector<Parker*> bidle;  // capacity kept at `btotal`
    Returner* returners = nullptr;
    Returner* returners_tail = nullptr;
    std::size_t btotal = 0, bpeak = 0, brunning = 0, bpeak_running = 0, bwaiting = 0, bpeak_waiting = 0,
                breturning = 0, bqueued = 0, bnested_n = 0, bcoming = 0;
    Waits bwaits;  // of the `bwaiting`, those that wait on the program or on other work
    std::uint64_t blimit_hits = 0;
    bool bstopping = false;
    std::chrono::milliseconds bstall = kBlockingStall;
    std::size_t bextra_back = 0, bextra_new = 0;  // places over the cap, granted while the line stalled
    std::uint64_t bturns = 0;            // places given back so far
    std::uint64_t bover_cap_grants = 0;  // places granted over the cap so far
    bool bgrant_to_queue = false;        // the next grant goes to queued work when both wait
    // When queued work no thread covers last got a place (or began to wait for one), kept only
    // while there is such work: every place held.
    std::chrono::steady_clock::time_point bqueue_moved;
    std::condition_variable bwatch_cv;
    bool bwatcher = false;       // the watcher thread is alive
    bool bwatcher_idle = false;  // and parked: nobody waits in line
    // How many threads the runtimes may start (thread_gate.hpp): asked for every thread of the
    // blocking pool, from its first, and by the core pool for its workers' replacements (under bm).
    // Only the watchers start threads into the headroom: `bspent` since a place was last given
    // back; once one is, as many threads retire (`bretire_owed`) as their jobs end.
    ThreadBudgetSource bbudget_source;
    ThreadGate gate{kBlockingStall};
    std::size_t bspent = 0, bretire_owed = 0;
    std::uint64_t binto_headroom = 0;  // threads started into the headroom so far
    std::uint64_t bheld_back = 0;      // threads not started for the gate
    // Since when each watcher's line has made no progress and got no thread.
    ThreadGate::HeldLine bheld_line, cheld_line;

    // --- core workers (m held) ---

    bool spare_needed() const noexcept { return slots + idle.size() < n; }

    void wake(Parker* p) noexcept {
        p->woken = true;
        p->cv.notify_one();
    }

    // Gives a reserved slot to a parked worker or a new thread. When the OS refuses the thread,
    // the slot is returned and its error number (never 0) comes back; 0 when handed.
    // kHeldBack when the thread limit's headroom held the thread back: the slot is returned too.
    // Either way the work queued waits, and the core watcher looks out for it.
    int hand_slot(bool into_headroom = false) noexcept {
        if (!idle.empty()) {
            Parker* p = idle.back();
            idle.pop_back();
            wake(p);
            return 0;
        }
        if (int err = start_worker(true, into_headroom); err != 0) {
            --slots;
            watch_core();  // held back or refused: the work waits, and the watcher sees to it
            return err;
        }
        return 0;
    }

    // The core workers as they bear on one more (thread_gate.hpp): those holding a slot (less the
    // one it is started for, `with_slot`) and those blocked.
    ThreadGate::Serving core_serving(bool with_slot) const noexcept {
        return cwaits.serving(slots - (with_slot && slots != 0 ? 1 : 0), blocked);
    }

    // Starts a core worker: holding a slot, or parked at once as a spare (registered before this
    // returns). Returns the OS error number on failure (the OS refused it and nothing will serve the
    // work: see ThreadGate::refused), kHeldBack when the gate holds it back (the work waits for a
    // worker back from its wait; into the headroom only with `into_headroom`, for the watcher), 0 on
    // success. A spare is never asked of the OS over the gate: no work is held on it yet.
    int start_worker(bool with_slot, bool into_headroom = false) noexcept {
        // The n core workers themselves are never held back (the runtime is built with them).
        const bool first = total < n;
        const ThreadGate::Serving serving = core_serving(with_slot);
        const Decision decision = first ? Decision::start : core_decide(into_headroom, serving);
        if (decision == Decision::wait || (decision == Decision::ask_os && !with_slot)) {
            ++cheld_back;
            return kHeldBack;
        }
        Parker* parker = nullptr;
        try {
            if (idle.capacity() < total + 1) idle.reserve(std::max<std::size_t>(2 * idle.capacity(), total + 1));
            parker = new Parker;
        } catch (...) {
            ++limit_hits;
            return ENOMEM;
        }
        if (!with_slot) idle.push_back(parker);
        if (int err = start_thread([this, with_slot, parker] { worker_main(with_slot, parker); }); err != 0) {
            if (!with_slot) remove_parker(idle, parker);
            delete parker;
            ++limit_hits;
            if (core_refused(err, serving) == Decision::fail || first) return err;
            return kHeldBack;  // workers in progress will serve the work: it waits for one
        }
        if (decision == Decision::headroom) {
            ++cspent;
            ++cinto_headroom;
        }
        if (total >= n) {
            std::lock_guard lk(bm);
            gate.started();
        }
        ++total;
        peak = std::max(peak, total);
        return 0;
    }

    // `me` is this thread's own, freed when it ends; a spare starts in `idle` already.
    void worker_main(bool have_slot, Parker* parker) {
        std::unique_ptr<Parker> me(parker);
        pthread_setname_np(pthread_self(), "corvane-rt");
        WaitSite site;
        tl_site = &site;
        tl_current = owner;
        tl_pool = this;
        std::unique_lock lk(m);
        bool parked = !have_slot;
        for (;;) {
            if (!parked) {
                if (have_slot) {
                    if (!queue.empty() && slots <= n) {
                        JobNode* node = queue.pop();
                        --cqueued;
                        lk.unlock();
                        run_node(node);  // captures die outside the lock
                        lk.lock();
                        ++cturns;
                        continue;
                    }
                    // Out of work: park at once. A worker spinning for more would burn a core
                    // beside every thread that waits, which costs more than the wake-up it saves.
                    have_slot = false;
                    --slots;
                    // One started into the headroom for work that made no progress: it lapses.
                    if (cspent != 0 && total > n && !spare_needed() && !stopping) {
                        --cspent;
                        break;
                    }
                }
                if (stopping && queue.empty()) break;
                me->woken = false;
                idle.push_back(me.get());  // within the capacity reserved for every thread
            }
            parked = false;
            if (me->cv.wait_for(lk, kIdleTimeout, [&] { return me->woken; })) {
                have_slot = true;  // the waker reserved it for us
                continue;
            }
            remove_parker(idle, me.get());
            // A surplus thread retires, unless it is the spare a given-up slot still needs.
            if (total > n && !spare_needed()) break;
        }
        --total;
        tl_current = nullptr;
        tl_pool = nullptr;
        tl_site = nullptr;
        if (total == 0) exited.notify_all();
    }

    void submit(JobNode* node) noexcept {
        std::lock_guard lk(m);
        queue.push(node);
        ++cqueued;
        if (slots < n) {
            ++slots;
            hand_slot();  // a parked spare, as a rule; if not and no thread can start, it waits its turn
        }
    }

    // (m held, here and below; they take bm after it)
    Decision core_decide(bool into_headroom, ThreadGate::Serving serving) noexcept {
        std::lock_guard lk(bm);
        return decide(into_headroom, serving);
    }

    Decision core_refused(int err, ThreadGate::Serving serving) noexcept {
        std::lock_guard lk(bm);
        return note_refused(err, serving);
    }

    std::chrono::nanoseconds core_look(ThreadGate::Look look, std::chrono::nanoseconds wait,
                                       std::chrono::nanoseconds whole, std::chrono::nanoseconds floor,
                                       bool into_headroom) noexcept {
        std::lock_guard lk(bm);
        return gate.next_look(look, wait, whole, floor, true, into_headroom, cqueued, live_threads());
    }

    std::optional<std::string> core_line_held() noexcept {
        std::lock_guard lk(bm);
        return gate.held(cheld_line, std::chrono::steady_clock::now(), cqueued, live_threads());
    }

    void core_line_moved() noexcept {
        std::lock_guard lk(bm);
        cheld_line.held = false;
    }

    // Core work waits for a thread the headroom held back: the core watcher (started with the
    // runtime) looks out for a queue that makes no progress, once a stall for as long as it waits.
    void watch_core() noexcept {
        if (cwatcher && cwatcher_idle) {
            cwatcher_idle = false;
            cwatch_cv.notify_one();
        }
    }

    // Work queued for the core pool with no slot free to run it.
    bool core_held() const noexcept { return !queue.empty() && slots < n; }

    void core_watch_main() {
        pthread_setname_np(pthread_self(), "corvane-rt");
        using std::chrono::nanoseconds;
        std::unique_lock lk(m);
        const nanoseconds whole = bstall;
        const nanoseconds floor = std::min<nanoseconds>(kBlockingStallFloor, whole);
        nanoseconds wait = whole;
        while (!stopping) {
            if (!core_held()) {
                wait = whole;
                cwatcher_idle = true;
                cwatch_cv.wait(lk, [&] { return !cwatcher_idle || stopping; });
                continue;
            }
            const std::uint64_t seen = cturns;
            cwatch_cv.wait_for(lk, wait, [&] { return stopping; });
            if (stopping) break;
            if (cturns != seen || !core_held()) {
                wait = core_look(ThreadGate::Look::moved, wait, whole, floor, false);
                core_line_moved();
                continue;
            }
            ++slots;
            const std::size_t spent = cspent;
            if (hand_slot(true) != 0) {
                // Held back (the share is taken) or refused: looked at again a stall later.
                wait = core_look(ThreadGate::Look::held, wait, whole, floor, false);
                if (auto text = core_line_held()) {
                    lk.unlock();
                    say(*text);
                    lk.lock();
                }
                continue;
            }
            core_line_moved();
            if (cspent == spent) continue;  // a parked thread took it
            wait = core_look(ThreadGate::Look::granted, wait, whole, floor, true);
        }
        cwatcher = false;
        cwatcher_idle = false;
        exited.notify_all();
    }

    // A core worker about to wait gives its slot up: queued work goes on at once, and a spare
    // stays parked for the slot, so that later work finds a thread too (none within the headroom
    // of the thread limit: queued work then waits for a slot, and the core watcher sees to a queue
    // that makes no progress). Where the OS refused the thread queued work needs, the slot is kept
    // and its error number returned: the caller must not wait.
    int leave_core_slot(WaitOn on, WaitSite* site) noexcept {
        std::lock_guard lk(m);
        ++blocked;
        cwaits.enter(on, site);
        --slots;
        int err = 0;
        if (!queue.empty() && slots < n) {
            ++slots;
            err = hand_slot();
        }
        if (err == 0 && !stopping && spare_needed()) err = start_worker(false);
        if (err == kHeldBack) err = 0;
        if (err != 0) {
            --blocked;
            cwaits.leave(on, site);
            ++slots;
        }
        return err;
    }

    // Back from the wait: the slot is taken back unconditionally; the surplus gives a slot up
    // after its job.
    void take_core_slot(WaitOn on, WaitSite* site) noexcept {
        std::lock_guard lk(m);
        --blocked;
        cwaits.leave(on, site);
        ++slots;
    }

    // --- blocking pool ---

    // A job the calling thread keeps for itself, to run once its current job returns.
    bool keep_for_this_thread(JobNode* node) noexcept {
        if (!tl_finishing || tl_inline || tl_blocking_pool != this || tl_next) return false;
        tl_next = node;
        return true;
    }

    // Submitted by a thread of this runtime: work in progress, queued ahead of work from outside.
    bool submitted_from_inside() const noexcept { return tl_blocking_pool == this || tl_pool == this; }

    void submit_blocking(JobNode* node) noexcept {
        if (keep_for_this_thread(node)) return;
        const bool nested = submitted_from_inside();
        std::unique_lock lk(bm);
        push_queued(node, nested);
        // When the OS refuses the thread (or memory for it runs out), the job stays queued: the
        // next place to free up goes to it.
        (void)find_blocking_thread();
        if (bcoming < bqueued) queued_in_line();
    }

    // As submit_blocking, for a submitter that can fail the job itself: when the job needs a new
    // thread and the OS refuses it as it is submitted, the job is not queued (it met the refusal
    // itself) and the OS error number is returned; 0 once it is queued (work submitted during the
    // refusal waits in line where a thread of the pool's comes back to it: see ThreadGate).
    int submit_blocking_or_refuse(JobNode* node) noexcept {
        if (keep_for_this_thread(node)) return 0;
        const bool nested = submitted_from_inside();
        std::lock_guard lk(bm);
        ++bqueued;
        if (nested) ++bnested_n;
        const int err = find_blocking_thread(false, true);
        --bqueued;
        if (nested) --bnested_n;
        if (err != 0) return err;
        push_queued(node, nested);  // a thread found for it takes bm before it looks at the queue
        if (bcoming < bqueued) queued_in_line();
        return 0;
    }

    // (bm held, here and in all after that take no lock themselves)
    void push_queued(JobNode* node, bool nested) noexcept {
        if (nested) {
            bnested.push(node);
            ++bnested_n;
        } else {
            bqueue.push(node);
        }
        ++bqueued;
    }

    // The next queued job: work in progress first.
    JobNode* pop_queued() noexcept {
        JobNode* node;
        if (!bnested.empty()) {
            node = bnested.pop();
            --bnested_n;
        } else {
            node = bqueue.pop();
        }
        --bqueued;
        queue_moved();
        return node;
    }

    void take_place() noexcept {
        ++brunning;
        bpeak_running = std::max(bpeak_running, brunning);
    }

    // The cap for work from outside, and for work in progress: threads back from a wait and
    // nested work.
    std::size_t new_cap() const noexcept { return kMaxBlockingThreads + bextra_new; }
    std::size_t back_cap() const noexcept { return kMaxBlockingThreads + std::max(bextra_back, bextra_new); }
    // The queued job that no coming thread covers yet is nested work (they take that first).
    bool nested_uncovered() const noexcept { return bnested_n > bcoming; }
    // The cap for the next queued job that no thread covers yet, and for the head of the queue.
    std::size_t uncovered_cap() const noexcept { return nested_uncovered() ? back_cap() : new_cap(); }
    std::size_t head_cap() const noexcept { return bnested.empty() ? new_cap() : back_cap(); }

    // A queued job got a thread: the rest of the queue that waits for one moved up.
    void queue_moved() noexcept {
        if (bcoming < bqueued) bqueue_moved = std::chrono::steady_clock::now();
    }

    // Queued work waits for a place and has not moved for a stall's while: a place freed by a job
    // that ended goes to it before the threads back from their waits, so neither side of the line
    // waits for long behind the other.
    bool queue_overdue() const noexcept {
        return bcoming < bqueued && std::chrono::steady_clock::now() - bqueue_moved >= bstall;
    }

    // Queued work joined the line: the first to wait starts the queue's clock.
    void queued_in_line() noexcept {
        if (bqueued - bcoming == 1) bqueue_moved = std::chrono::steady_clock::now();
        watch_line();
    }

    // Someone waits in line for a place: a returner, or queued work no thread covers yet.
    bool line_waiting() const noexcept { return returners != nullptr || bcoming < bqueued; }

    // After a place was given back and handed on: one left free means nobody waits in line for
    // it, so places granted over the cap lapse.
    void settle() noexcept {
        if ((bextra_back != 0 || bextra_new != 0) && brunning < back_cap() && !line_waiting())
            bextra_back = bextra_new = 0;
    }

    // A place was given back: the line moves. Threads started into the headroom while it did not
    // lapse: as many retire as their jobs end (the cap drops back), so that the next stall spends
    // the headroom afresh rather than on top.
    void place_given_back() noexcept {
        ++bturns;
        if (bspent == 0) return;
        bextra_new = bextra_new > bspent ? bextra_new - bspent : 0;
        bextra_back = bextra_back > bspent ? bextra_back - bspent : 0;
        bretire_owed = std::min(bretire_owed + bspent, btotal);
        bspent = 0;
    }

    // Someone joined the line while every place is held: the watcher (started with the runtime)
    // looks out for a stall, and at a held line once a stall for as long as it waits.
    void watch_line() noexcept {
        if (bwatcher && bwatcher_idle) {
            bwatcher_idle = false;
            bwatch_cv.notify_one();
        }
    }

    // (bm held, here and below)
    static long live_threads() noexcept { return g_live_threads.load(std::memory_order_relaxed); }
    static ThreadGate::Threads our_threads() noexcept {
        return {live_threads(), g_retired_threads.load(std::memory_order_acquire)};
    }

    // The OS refused a thread of ours: the process is at its limit, whatever a reading says. The
    // limit as it reads now (seldom: refusals stop the growth that meets them) tells later whether
    // it moved since. What the work does, by `serving` (the gate's to say). (The caller counts it.)
    // The reading is the gate's too: one taken before the refusal may still show room (the limit
    // lowered since), and would make the refusal seem over at once, so that each next piece of work
    // met it in turn instead of waiting.
    Decision note_refused(int err, ThreadGate::Serving serving, bool submitting = false) noexcept {
        const std::optional<ThreadBudget> reading = budget_now();
        const auto now = std::chrono::steady_clock::now();
        if (reading) gate.take_reading(reading, live_threads(), now, thread_limit_setting());
        SitesHeld sites(serving);
        return gate.refused(err, now, our_threads(), reading, serving, submitting);
    }

    // The sites the gate follows (ThreadGate::comes_back) held still while it does.
    struct SitesHeld {
        std::unique_lock<std::mutex> lock{wait_sites_lock(), std::defer_lock};
        explicit SitesHeld(const ThreadGate::Serving& serving) noexcept {
            if (serving.on_work != 0) lock.lock();
        }
    };

    // What work that needs one more thread does, by the gate (the limit read again when it is old,
    // or when it would let a thread start on a reading that served its few starts already).
    Decision decide(bool into_headroom, ThreadGate::Serving serving) noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (gate.reading_due(now, thread_limit_setting())) read_budget();
        Decision decision;
        {
            SitesHeld sites(serving);
            decision = gate.decide(into_headroom, now, our_threads(), serving);
        }
        if ((decision == Decision::start || decision == Decision::headroom) &&
            !gate.reading_serves_start()) {
            read_budget();  // what the program started, or a limit set, since counts before a thread does
            SitesHeld sites(serving);
            decision = gate.decide(into_headroom, now, our_threads(), serving);
        }
        return decision;
    }

    // The blocking pool's threads as they bear on one more (thread_gate.hpp): those holding a
    // place, those inside a wait or back from one, and of those the ones that wait on the program
    // or on other work (followed to where that work is, which may be the other pool, or a wait on
    // the HTTP engine). Only the pool's own threads: a thread of the other pool that came back would
    // take none of its line (it only may end what a thread of this one waits on, which is counted so).
    ThreadGate::Serving blocking_serving() const noexcept { return bwaits.serving(brunning, bwaiting + breturning); }

    // The OS refused a thread of the blocking pool's: its error number where the work fails (the
    // gate's to say), else 0 (it waits in line).
    int blocking_refused(int err, ThreadGate::Serving serving, bool submitting) noexcept {
        ++blimit_hits;
        return note_refused(err, serving, submitting) == Decision::fail ? err : 0;
    }

    std::optional<ThreadBudget> budget_now() const noexcept {
        try {
            return bbudget_source ? bbudget_source() : read_thread_budget();
        } catch (...) {
            return std::nullopt;
        }
    }

    void read_budget() noexcept {
        const long live = live_threads();
        const std::uint64_t setting = thread_limit_setting();
        gate.take_reading(budget_now(), live, std::chrono::steady_clock::now(), setting);
    }

    // For the watcher: a fresh reading, at most every kThreadBudgetRefresh, read without bm (held
    // on entry and return), so that the pool's threads seldom wait for it.
    void refresh_budget(std::unique_lock<std::mutex>& held) {
        if (!gate.reading_due(std::chrono::steady_clock::now(), thread_limit_setting())) return;
        held.unlock();
        const long live = live_threads();
        const std::uint64_t setting = thread_limit_setting();
        std::optional<ThreadBudget> got = budget_now();
        held.lock();
        gate.take_reading(got, live, std::chrono::steady_clock::now(), setting);
    }

    // The line has not moved for a stall's while: one more place over the cap, to the oldest
    // returner or to queued work (in turn, when both wait), or a thread for queued work with a
    // place free. Queued work that needs a new thread
    // gets one into the headroom of the thread limit too, but none after a refusal until a stall's
    // while passed (find_blocking_thread). False when nothing was granted.
    bool grant_over_cap() noexcept {
        // Queued work that no thread covers while a place is free: only the thread limit held its
        // thread back (a limit below the cap). It gets one into the headroom, under the cap.
        if (bcoming < bqueued && brunning < uncovered_cap()) {
            const std::size_t was = brunning;
            (void)find_blocking_thread(true);
            if (brunning != was) return true;
        }
        const bool for_queue = bcoming < bqueued && brunning >= uncovered_cap();
        const bool for_back = returners && brunning >= back_cap();
        // One place free (a surplus may still run).
        if (for_queue && (!for_back || bgrant_to_queue)) {
            std::size_t& extra = nested_uncovered() ? bextra_back : bextra_new;
            const std::size_t before = extra;
            extra = brunning + 1 - kMaxBlockingThreads;
            const std::size_t was = brunning;
            (void)find_blocking_thread(true);
            if (brunning != was) {
                bgrant_to_queue = false;
                ++bover_cap_grants;
                return true;
            }
            extra = before;  // the OS refused the thread, or refused one a moment ago
        }
        if (for_back) {
            bextra_back = brunning + 1 - kMaxBlockingThreads;
            place_for_returner();
            bgrant_to_queue = true;
            ++bover_cap_grants;
            return true;
        }
        return false;
    }

    void watch_main() {
        pthread_setname_np(pthread_self(), "corvane-rt");
        using std::chrono::nanoseconds;
        const nanoseconds whole = bstall;
        const nanoseconds floor = std::min<nanoseconds>(kBlockingStallFloor, whole);
        nanoseconds wait = whole;
        // Where the current while began, and the processor time used by then (read without the
        // lock: the kernel sums it over every thread of the process).
        bool marked = false;
        std::chrono::steady_clock::time_point since;
        nanoseconds cpu_since{};
        auto mark = [&](std::unique_lock<std::mutex>& held) {
            held.unlock();
            since = std::chrono::steady_clock::now();
            cpu_since = process_cpu_time();
            held.lock();
        };
        std::unique_lock lk(bm);
        while (!bstopping) {
            if (!line_waiting()) {
                wait = whole;
                marked = false;
                bwatcher_idle = true;
                bwatch_cv.wait(lk, [&] { return !bwatcher_idle || bstopping; });
                continue;
            }
            if (!marked) {
                mark(lk);
                marked = true;
                continue;  // the line may have moved meanwhile
            }
            const std::uint64_t seen = bturns;
            bwatch_cv.wait_for(lk, wait, [&] { return bstopping; });
            if (bstopping) break;
            refresh_budget(lk);
            if (bstopping) break;
            if (bturns != seen) {  // places turn over: the line moves
                wait = gate.next_look(ThreadGate::Look::moved, wait, whole, floor, false, false, 0, 0);
                marked = false;
                bheld_line.held = false;
                continue;
            }
            const std::size_t spent = bspent;
            if (!grant_over_cap()) {
                // No thread to be had (the runtime's share is taken, or the OS refused one): the
                // line waits, looked at again a while later, not in a loop. One that waits long is
                // told about once.
                if (auto text = gate.held(bheld_line, std::chrono::steady_clock::now(), bqueued - bcoming,
                                          live_threads())) {
                    lk.unlock();
                    say(*text);
                    lk.lock();
                }
                wait = gate.next_look(ThreadGate::Look::held, wait, whole, floor, false, false, 0, 0);
                marked = false;
                continue;
            }
            bheld_line.held = false;
            const bool into_headroom = bspent != spent;
            // Threads that sit idle wait on something in line (a rendezvous, a lock's next
            // holder): the next grant comes sooner. Busy ones get on: the next comes later again,
            // a whole stall's while at most.
            const auto began = since;
            const nanoseconds cpu_began = cpu_since;
            mark(lk);
            const bool idle = double((cpu_since - cpu_began).count()) <
                              kBlockingStallBusyShare * double(nanoseconds(since - began).count());
            wait = gate.next_look(ThreadGate::Look::granted, wait, whole, floor, idle, into_headroom, bqueued - bcoming,
                                  live_threads());
        }
        bwatcher = false;
        bwatcher_idle = false;
        bexited.notify_all();
    }

    // Wakes a parked blocking thread for the queue, or starts one, with a free place. The OS error
    // number when a thread was needed, the OS refused it and nothing will serve the work (the gate's
    // to say); 0 otherwise (a thread is on its way, or the work waits for a place to free up or for
    // a thread of the pool's to come back to it).
    // `submitting`: for work as it is submitted, which the submitter fails itself when the OS refuses
    // its thread (submit_blocking_or_refuse).
    int find_blocking_thread(bool into_headroom = false, bool submitting = false) noexcept {
        if (bcoming >= bqueued) return 0;
        if (brunning >= uncovered_cap()) return 0;
        if (!bidle.empty()) {
            Parker* p = bidle.back();
            bidle.pop_back();
            p->woken = true;
            p->placed = true;
            p->cv.notify_one();
            ++bcoming;
            take_place();
            queue_moved();
            return 0;
        }
        // A thread is started where the gate lets it. The program keeps its reserve against threads
        // that run and threads that wait (a model call) alike; only the watcher spends the headroom
        // above it, for a line that makes no progress. Work waits in line only where a thread of
        // ours comes back to it by itself; where every one is idle or waits on the program (paused
        // streams) or on work that does not come back (work queued behind the line, or waiting for
        // the program itself), it is held on nothing and asks the OS itself.
        const ThreadGate::Serving serving = blocking_serving();
        const Decision decision = decide(into_headroom, serving);
        if (decision == Decision::wait) {
            ++bheld_back;
            return 0;
        }
        try {
            if (bidle.capacity() < btotal + 1) bidle.reserve(std::max<std::size_t>(2 * bidle.capacity(), btotal + 1));
        } catch (...) {
            return blocking_refused(ENOMEM, serving, submitting);
        }
        if (int err = start_thread([this] { blocking_main(); }); err != 0)
            return blocking_refused(err, serving, submitting);
        gate.started();
        if (decision == Decision::headroom) {
            ++bspent;
            ++binto_headroom;
        }
        ++btotal;
        ++bcoming;
        take_place();
        bpeak = std::max(bpeak, btotal);
        queue_moved();
        return 0;
    }

    // The oldest thread back from a wait gets a free place, if one waits.
    void place_for_returner() noexcept {
        if (!returners || brunning >= back_cap()) return;
        Returner* r = std::exchange(returners, returners->next);
        if (!returners) returners_tail = nullptr;
        --breturning;
        take_place();
        r->placed = true;
        r->cv.notify_one();  // under bm, so `r` (on the returner's stack) is still there
    }

    // A place freed up: queued work that no thread covers yet gets it, else a returner.
    void place_freed() noexcept {
        const std::size_t was = brunning;
        (void)find_blocking_thread();
        if (brunning == was) place_for_returner();
        settle();
    }

    // A returner that has waited kBlockingStall goes before queued work even for a place given
    // up for a wait.
    bool returner_overdue() const noexcept {
        return returners && std::chrono::steady_clock::now() - returners->since >= bstall;
    }

    // A blocking thread about to wait (on `on`, its `site` saying so already) gives its place
    // up: queued work gets a thread now (a later submission finds one the same way), or else a
    // thread back from its own wait. When the queue holds work that nothing will serve and the OS
    // refuses its thread, the place is kept and the OS error number returned: the caller must not
    // wait (it would wait on work that waits for it).
    int leave_blocking_place(WaitOn on, WaitSite* site) noexcept {
        std::lock_guard lk(bm);
        --brunning;
        ++bwaiting;  // counted as it will wait, for the work it leaves behind
        bwaits.enter(on, site);
        if (bcoming < bqueued && brunning < uncovered_cap() && (nested_uncovered() || !returner_overdue())) {
            const std::size_t was = brunning;
            if (int err = find_blocking_thread(); err != 0) {
                ++brunning;
                --bwaiting;
                bwaits.leave(on, site);
                return err;
            }
            if (brunning == was) place_for_returner();  // no thread for the queue: the limit is near
        } else {
            place_for_returner();
        }
        place_given_back();
        settle();
        bpeak_waiting = std::max(bpeak_waiting, bwaiting);
        return 0;
    }

    void end_wait(WaitOn on, WaitSite* site) noexcept {
        --bwaiting;
        bwaits.leave(on, site);
    }

    // Back from the wait: takes a place if one is free and no older returner waits for one.
    bool try_take_blocking_place(WaitOn on, WaitSite* site) noexcept {
        std::lock_guard lk(bm);
        if (returners || brunning >= back_cap()) return false;
        end_wait(on, site);
        take_place();
        return true;
    }

    // Back from the wait: takes a place, waiting in line for one while every place is taken.
    void take_blocking_place(WaitOn on, WaitSite* site) noexcept {
        std::unique_lock lk(bm);
        end_wait(on, site);
        if (!returners && brunning < back_cap()) {
            take_place();
            return;
        }
        Returner me;
        me.since = std::chrono::steady_clock::now();
        if (returners_tail)
            returners_tail->next = &me;
        else
            returners = &me;
        returners_tail = &me;
        ++breturning;
        watch_line();
        me.cv.wait(lk, [&] { return me.placed; });
    }

    void blocking_main() {
        pthread_setname_np(pthread_self(), "corvane-rt");
        tl_current = owner;
        tl_blocking_pool = this;
        WaitSite site;
        tl_site = &site;
        Parker me;
        std::unique_lock lk(bm);
        --bcoming;  // started for the queue, with a place, and at the queue now
        bool placed = true;
        bool ran = false;  // a job ended, and its place is given back
        for (;;) {
            if (placed && ran) {
                ran = false;
                place_given_back();
                // The job ended: work in progress back from its wait goes before new work (unless
                // that has waited a stall's while); over the cap, the thread gives its place up.
                if (brunning > head_cap() || (returners && !queue_overdue())) {
                    placed = false;
                    --brunning;
                    place_for_returner();
                    settle();
                }
            }
            if (placed) {
                if (bqueued != 0) {
                    JobNode* node = pop_queued();
                    lk.unlock();
                    run_node(node);
                    while (JobNode* next = std::exchange(tl_next, nullptr)) run_node(next);
                    lk.lock();
                    ran = true;
                    continue;
                }
                placed = false;
                --brunning;
                place_given_back();
                place_freed();
            }
            // More parked threads than there are places would never all be woken: the surplus
            // (threads that waited, their runs over) retires at once.
            if (bstopping || bidle.size() >= kMaxBlockingThreads) break;
            // One started into the headroom, lapsed (place_given_back): it retires.
            if (bretire_owed != 0) {
                --bretire_owed;
                break;
            }
            me.woken = false;
            me.placed = false;
            bidle.push_back(&me);
            const bool woken = me.cv.wait_for(lk, kIdleTimeout, [&] { return me.woken; });
            if (!woken) remove_parker(bidle, &me);
            if (me.placed) {
                --bcoming;  // woken for the queue, with a place
                placed = true;
            } else if (bcoming < bqueued && brunning < uncovered_cap()) {
                take_place();  // work a refused thread left queued, and a place free for it
                placed = true;
            } else if (!woken) {
                break;  // idle too long
            }
        }
        --btotal;
        tl_current = nullptr;
        tl_blocking_pool = nullptr;
        tl_site = nullptr;
        if (btotal == 0) bexited.notify_all();
    }

    void stop_and_wait() {
        {
            std::unique_lock lk(m);
            stopping = true;
            for (Parker* p : idle) {
                ++slots;
                wake(p);
            }
            idle.clear();
            cwatch_cv.notify_all();
            exited.wait(lk, [&] { return total == 0 && !cwatcher; });
        }
        std::unique_lock lk(bm);
        bstopping = true;
        for (Parker* p : bidle) {
            p->woken = true;  // without a place: it ends
            p->cv.notify_one();
        }
        bidle.clear();
        bwatch_cv.notify_all();
        bexited.wait(lk, [&] { return btotal == 0 && !bwatcher; });
    }
};

// --- Runtime ---------------------------------------------------------------------------------

Runtime::Runtime(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) { impl_->owner = this; }

Runtime::~Runtime() {
    if (stale(impl_->generation)) {
        (void)impl_.release();  // built before fork(): its threads never end here
        return;
    }
    impl_->stop_and_wait();
}

std::expected<std::unique_ptr<Runtime>, InternalError> Runtime::create(std::size_t workers) {
    return create(workers, std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingStall));
}

std::expected<std::unique_ptr<Runtime>, InternalError> Runtime::create(std::size_t workers,
                                                                       std::chrono::milliseconds blocking_stall) {
    return create(workers, blocking_stall, ThreadBudgetSource{});
}

std::expected<std::unique_ptr<Runtime>, InternalError> Runtime::create(std::size_t workers,
                                                                       std::chrono::milliseconds blocking_stall,
                                                                       ThreadBudgetSource thread_budget) {
    auto impl = std::make_unique<Impl>();
    impl->bbudget_source = std::move(thread_budget);
    impl->n = std::max<std::size_t>(workers, 1);
    impl->bstall = std::max(blocking_stall, std::chrono::milliseconds(1));
    impl->gate = ThreadGate(impl->bstall);
    std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
    Impl& p = *rt->impl_;
    std::unique_lock lk(p.m);
    for (std::size_t i = 0; i < p.n; ++i) {
        // Each starts holding a slot, so work submitted before it first parks waits for it
        // instead of starting extra threads.
        ++p.slots;
        if (int err = p.start_worker(true); err != 0) {
            --p.slots;
            lk.unlock();  // ~Runtime stops the ones already started
            return std::unexpected(InternalError{"failed to build the runtime: " + std::system_category().message(err)});
        }
    }
    // The watchers, one a pool, start with the runtime and live as long as it does: a line that forms
    // while the share is taken (by the program, another process) has one already, and nothing
    // needs a thread to notice that room came back.
    if (int err = start_thread([&p] { p.core_watch_main(); }); err != 0) {
        lk.unlock();
        return std::unexpected(InternalError{"failed to build the runtime: " + std::system_category().message(err)});
    }
    p.cwatcher = true;
    lk.unlock();
    std::lock_guard blk(p.bm);
    if (int err = start_thread([&p] { p.watch_main(); }); err != 0)
        return std::unexpected(InternalError{"failed to build the runtime: " + std::system_category().message(err)});
    p.bwatcher = true;
    p.read_budget();  // its threads started: they count against the limit
    return rt;
}

std::expected<Runtime*, InternalError> Runtime::shared() {
    if (Runtime* r = g_shared.load(std::memory_order_acquire)) return r;
    SharedCell& cell = shared_cell();
    std::unique_lock lk(cell.m);
    cell.cv.wait(lk, [&] { return !cell.building; });
    if (Runtime* r = g_shared.load(std::memory_order_acquire)) return r;
    cell.building = true;
    lk.unlock();
    auto made = create(default_worker_count());
    lk.lock();
    cell.building = false;
    cell.cv.notify_all();
    if (!made) return std::unexpected(std::move(made.error()));
    Runtime* r = made->release();  // lives until the process ends
    g_shared.store(r, std::memory_order_release);
    return r;
}

std::size_t Runtime::workers() const noexcept { return impl_->n; }

namespace {
// The submitter's call context goes with the job to the thread that runs it.
Job with_context(Job job) {
    std::shared_ptr<CallContext> ctx = capture_context();
    if (!ctx) return job;
    return [ctx = std::move(ctx), job = std::move(job)]() mutable {
        ContextScope scope(std::move(ctx));
        job();
    };
}

// Work for a runtime built before fork() goes to this process's shared runtime; if none can be
// built, it runs here rather than never.
void submit_to_shared(Job job, bool blocking) {
    auto rt = Runtime::shared();
    if (!rt) {
        job();
        return;
    }
    if (blocking)
        (*rt)->submit_blocking(std::move(job));
    else
        (*rt)->submit(std::move(job));
}

void submit_to_shared(PreparedJob job, bool blocking) noexcept {
    Runtime* rt = nullptr;
    try {
        if (auto made = Runtime::shared()) rt = *made;
    } catch (...) {
    }
    if (!rt) {
        if (Job inner = job.take()) inner();
        return;
    }
    if (blocking)
        rt->submit_blocking(std::move(job));
    else
        rt->submit(std::move(job));
}

}  // namespace

void Runtime::submit(Job job) {
    if (stale(impl_->generation)) [[unlikely]]
        return submit_to_shared(std::move(job), false);
    submit(PreparedJob(with_context(std::move(job))));
}

void Runtime::submit_blocking(Job job) {
    if (stale(impl_->generation)) [[unlikely]]
        return submit_to_shared(std::move(job), true);
    submit_blocking(PreparedJob(with_context(std::move(job))));
}

int Runtime::submit_blocking_or_refuse(Job job) {
    if (stale(impl_->generation)) [[unlikely]] {
        submit_to_shared(std::move(job), true);
        return 0;
    }
    PreparedJob prepared(with_context(std::move(job)));
    return submit_blocking_or_refuse(prepared);  // refused, the job goes with `prepared`
}

int Runtime::submit_blocking_or_refuse(PreparedJob& job) noexcept {
    if (!job) return 0;
    if (stale(impl_->generation)) [[unlikely]] {
        submit_to_shared(std::move(job), true);
        return 0;
    }
    const int err = impl_->submit_blocking_or_refuse(job.node_);
    if (err == 0) job.node_ = nullptr;
    return err;
}

void Runtime::submit(PreparedJob job) noexcept {
    if (!job) return;
    if (stale(impl_->generation)) [[unlikely]]
        return submit_to_shared(std::move(job), false);
    impl_->submit(std::exchange(job.node_, nullptr));
}

void Runtime::submit_blocking(PreparedJob job) noexcept {
    if (!job) return;
    if (stale(impl_->generation)) [[unlikely]]
        return submit_to_shared(std::move(job), true);
    impl_->submit_blocking(std::exchange(job.node_, nullptr));
}

// --- finishing scope -------------------------------------------------------------------------

detail::FinishingScope::FinishingScope() noexcept : prev_(tl_finishing) { tl_finishing = true; }

detail::FinishingScope::~FinishingScope() { tl_finishing = prev_; }

// --- inline runs -----------------------------------------------------------------------------

bool detail::may_run_inline(const Runtime* rt, bool blocking) noexcept {
    if (!rt || tl_blocked) return false;
    const Runtime::Impl* pool = blocking ? tl_blocking_pool : tl_pool;
    return pool && pool->owner == rt && !stale(pool->generation);
}

detail::InlineRunScope::InlineRunScope() noexcept : prev_(tl_inline) { tl_inline = true; }

detail::InlineRunScope::~InlineRunScope() { tl_inline = prev_; }

// --- waits on the program --------------------------------------------------------------------

detail::WaitOnScope::WaitOnScope(WaitOn on) noexcept : prev_(tl_wait_on) { tl_wait_on = 1 + std::uint8_t(on); }

detail::WaitOnScope::~WaitOnScope() { tl_wait_on = prev_; }

detail::OnWorkScope::OnWorkScope(std::shared_ptr<const WorkSite> work) noexcept
    : work_(std::move(work)), prev_(tl_on_work) {
    tl_on_work = &work_;
}

detail::OnWorkScope::~OnWorkScope() { tl_on_work = prev_; }

WaitSite* this_thread_site() noexcept { return tl_site; }

// --- prepared jobs ---------------------------------------------------------------------------

PreparedJob::PreparedJob(Job job) : node_(new JobNode{std::move(job)}) {}

PreparedJob::PreparedJob(PreparedJob&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}

PreparedJob& PreparedJob::operator=(PreparedJob&& o) noexcept {
    if (this != &o) {
        delete node_;
        node_ = std::exchange(o.node_, nullptr);
    }
    return *this;
}

PreparedJob::~PreparedJob() { delete node_; }

Job PreparedJob::take() noexcept {
    if (!node_) return {};
    Job job = std::move(node_->job);
    delete std::exchange(node_, nullptr);
    return job;
}

Runtime::Stats Runtime::stats() const {
    Stats s{};
    if (stale(impl_->generation)) return s;  // none of its threads is in this process
    {
        std::lock_guard g(impl_->m);
        s.worker_threads = impl_->total;
        s.peak_worker_threads = impl_->peak;
        s.blocked_workers = impl_->blocked;
        s.thread_limit_hits = impl_->limit_hits;
        s.threads_held_back = impl_->cheld_back;
        s.threads_into_headroom = impl_->cinto_headroom;
    }
    std::lock_guard g(impl_->bm);
    s.blocking_threads = impl_->btotal;
    s.peak_blocking_threads = impl_->bpeak;
    s.running_blocking_threads = impl_->brunning;
    s.peak_running_blocking_threads = impl_->bpeak_running;
    s.waiting_blocking_threads = impl_->bwaiting;
    s.peak_waiting_blocking_threads = impl_->bpeak_waiting;
    s.returning_blocking_threads = impl_->breturning;
    s.over_cap_blocking_grants = impl_->bover_cap_grants;
    s.queued_blocking_jobs = impl_->bqueued;
    s.thread_limit_hits += impl_->blimit_hits;
    s.threads_held_back += impl_->bheld_back;
    s.threads_into_headroom += impl_->binto_headroom;
    if (const auto& reading = impl_->gate.reading()) {
        s.thread_limit = reading->limit;
        s.thread_reserve = thread_reserve(reading->limit);
    }
    return s;
}

std::size_t worker_count_for(long online) noexcept {
    if (online <= 0) return 4;
    return std::max<std::size_t>(static_cast<std::size_t>(online), 2);
}

std::size_t default_worker_count() noexcept { return worker_count_for(sysconf(_SC_NPROCESSORS_ONLN)); }

// --- current runtime -------------------------------------------------------------------------

Runtime* current() noexcept { return tl_current; }

bool on_core_worker() noexcept { return tl_pool != nullptr; }

std::expected<Runtime*, InternalError> current_or_shared() {
    if (tl_current) return tl_current;
    return Runtime::shared();
}

EnterRuntime::EnterRuntime(Runtime& rt) noexcept : prev_(tl_current) { tl_current = &rt; }

EnterRuntime::~EnterRuntime() { tl_current = prev_; }

// --- compensation ----------------------------------------------------------------------------

BlockingScope::BlockingScope() noexcept : BlockingScope(WaitOn::itself) {}

BlockingScope::BlockingScope(WaitOn on) noexcept : BlockingScope(true, on) {}

BlockingScope::BlockingScope(bool blocking_threads_too, WaitOn on) noexcept
    : on_(tl_wait_on != 0 ? WaitOn(tl_wait_on - 1) : on) {
    if (tl_blocked) return;
    Runtime::Impl* b = blocking_threads_too ? tl_blocking_pool : nullptr;
    Runtime::Impl* p = b ? b : tl_pool;
    if (!p) return;
    // The site says what the wait is on before the pool weighs the work it leaves behind.
    WaitSite* site = tl_site;
    if (site) site->enter(on_, on_ == WaitOn::work && tl_on_work ? *tl_on_work : nullptr);
    if (int err = b ? b->leave_blocking_place(on_, site) : p->leave_core_slot(on_, site); err != 0) {
        if (site) site->leave();
        status_ = Status::no_thread;
        os_error_ = err;
        return;
    }
    tl_blocked = true;
    pool_ = p;
    blocking_pool_ = b != nullptr;
}

bool BlockingScope::try_resume() noexcept {
    if (!pool_ || !blocking_pool_) return true;  // a core worker's slot is taken back by the destructor
    auto* p = static_cast<Runtime::Impl*>(pool_);
    if (tl_site) tl_site->leave();  // back from the wait, in line for a place at most
    if (!stale(p->generation) && !p->try_take_blocking_place(on_, tl_site)) return false;
    pool_ = nullptr;
    tl_blocked = false;
    return true;
}

void BlockingScope::resume() noexcept {
    if (!pool_ || !blocking_pool_) return;
    auto* p = static_cast<Runtime::Impl*>(pool_);
    if (tl_site) tl_site->leave();  // back from the wait, in line for a place at most
    if (!stale(p->generation)) p->take_blocking_place(on_, tl_site);  // else entered before fork(): not this process's
    pool_ = nullptr;
    tl_blocked = false;
}

BlockingScope::~BlockingScope() {
    if (!pool_) return;
    if (blocking_pool_) {
        resume();
        return;
    }
    auto* p = static_cast<Runtime::Impl*>(pool_);
    if (tl_site) tl_site->leave();
    if (!stale(p->generation)) p->take_core_slot(on_, tl_site);  // else entered before fork(): not this process's
    tl_blocked = false;
}

WaitPlace::WaitPlace() noexcept {
    if (tl_blocked) return;  // given up already, for the scope this wait is in
    if (tl_blocking_pool) {
        pool_ = tl_blocking_pool;
        blocking_pool_ = true;
    } else {
        pool_ = tl_pool;
    }
}

bool WaitPlace::give_up() noexcept {
    if (!pool_ || given_.load(std::memory_order_relaxed)) return false;
    auto* p = static_cast<Runtime::Impl*>(pool_);
    if (stale(p->generation)) return false;
    if ((blocking_pool_ ? p->leave_blocking_place(WaitOn::itself, nullptr)
                        : p->leave_core_slot(WaitOn::itself, nullptr)) != 0)
        return false;
    given_.store(true, std::memory_order_release);
    return true;
}

void WaitPlace::take_back() noexcept {
    if (!given_.exchange(false, std::memory_order_acq_rel)) return;
    auto* p = static_cast<Runtime::Impl*>(pool_);
    if (stale(p->generation)) return;
    if (blocking_pool_)
        p->take_blocking_place(WaitOn::itself, nullptr);
    else
        p->take_core_slot(WaitOn::itself, nullptr);
}

namespace detail {

BlockOnScope::BlockOnScope() : blocking_(false, WaitOn::itself) {
    if (!blocking_.ok()) {
        failed_ = true;
        error_.message = "runtime: the operating system refused a thread to take over from a blocked worker: " +
                         std::system_category().message(blocking_.os_error());
        return;
    }
    if (tl_current) return;  // already inside the runtime: keep it
    auto rt = Runtime::shared();
    if (!rt) {
        failed_ = true;
        error_ = std::move(rt.error());
        return;
    }
    prev_ = tl_current;
    tl_current = *rt;
    entered_ = true;
}

BlockOnScope::~BlockOnScope() {
    if (entered_) tl_current = prev_;
}

}  // namespace detail

// --- process exit ----------------------------------------------------------------------------

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

bool process_exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

void set_process_exiting() noexcept { g_exiting.store(true, std::memory_order_release); }

}  // namespace corvane::rt
