// The runtime's thread gate driven by a table of scenarios on a simulated clock (milliseconds) and a
// simulated limit on the process's tasks: a blocking pool of 512 places whose runs wait in place
// (a sleep, a slow call, a barrier the pool cannot see) grows as the gate decides, asking it for
// every thread, and its watcher (started with the runtime) granting places over the cap when the
// line makes no progress, looking at its line again when the gate says. As in the pool, a thread is
// sought only when a run joins the line, when a run ends, or when the watcher looks, and what the
// run does then (start, wait in line, ask the OS, fail) is the gate's decision. Whatever the waits,
// their waves, the machine's pace, the program's own threads (before the runtime was built or
// after), a limit set late, or another process's threads, the runtime's growth never takes the
// reserve, the program always finds it free, every run ends, held runs start soon after room comes
// back, and only another process's threads that no reading shows are ever refused. Runs that no
// thread of the pool's would come back to (it is idle, or its threads are paused streams waiting for
// their reader) never wait: they ask the OS, and fail at once only where it refuses; a passing
// refusal fails no run that runs in progress will serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "rt/thread_gate.hpp"

namespace corvane::rt {
namespace {

using std::chrono::milliseconds;
using Ms = std::int64_t;

constexpr std::size_t kCap = 512;
constexpr Ms kStall = 250;
constexpr Ms kFloor = 1;
constexpr Ms kIdleRetire = 10'000;

struct Scenario {
    const char* name;
    std::size_t limit;  // tasks the limit allows
    std::size_t base;   // the program's own tasks, outside the runtime
    int runs;
    Ms wait;            // how long each run waits in place; with `parties`, its barrier's time-out
    int waves = 1;      // the runs arrive in this many waves...
    Ms wave_gap = 0;    // ...this far apart
    int parties = 0;    // > 0: the runs meet at a barrier of this many
    double slow = 1;    // the watcher's clock runs this many times slower than the runs' waits
    std::size_t other = 0;  // another process's tasks of the same user (not in the reading)...
    Ms other_from = 0, other_to = 0;  // ...from and until then
    // What must come of it.
    bool meets = false;  // the barrier meets
    int notices = 0;     // the log's notice of a line held at the reserve
    // The other process's tasks show in a reading (a helper process in the same pids group).
    bool other_read = false;
    // The program's own threads past `base`, from and until then (0: to the end).
    std::size_t program = 0;
    Ms program_from = 0, program_to = 0;
    // No limit is read (nor met) before this time: the program sets one after the runtime is built.
    Ms limit_from = 0;
    Ms runs_from = 0;  // the first wave arrives then
    Ms within = 0;     // > 0: every run ended by then
    // Threads of the pool's that wait on the program (streams whose reader does not read on), from
    // the start to the end.
    std::size_t paused = 0;
    // Runs that arrive later, each alone: this many, at this time.
    int late_runs = 0;
    Ms late_at = 0;
    // What must come of it: runs that fail at once (the OS refused their thread and nothing would
    // serve them), and threads that runs held on nothing asked of the OS and got into the reserve.
    int fails = 0;
    int os_into_reserve = 0;
    // Threads of the pool's that wait from the start until `waits_for`: in a streamed model reply
    // (the HTTP engine feeds it), or as a superstep's driver waiting on its node, which runs on the
    // other pool's thread and reads a streamed reply. Then each ends its run, and its thread takes
    // the next in line as a thread that ends a run does.
    std::size_t streams = 0;
    std::size_t drivers = 0;
    Ms waits_for = 0;
    // Threads of the pool's that wait on work of theirs queued behind the line (a feed waiting on
    // its pump): the first `feeds` runs are their pumps, and each feed ends once its pump has.
    std::size_t feeds = 0;
    // The limit set at `limit_from` is written into the process's pids group (by another process):
    // no setting of the process's own shows it, only the next reading.
    bool limit_written = false;
};

struct Outcome {
    int ended = 0;
    int failed = 0;  // runs failed at once with the OS's refusal
    int os_into_reserve = 0;  // threads runs held on nothing asked of the OS and got into the reserve
    bool met = false;
    int notices = 0;
    std::uint64_t refusals = 0;        // threads the simulated OS refused
    std::uint64_t refusal_stalls = 0;  // stalls' whiles during which the other process held its tasks
    std::size_t peak_runtime = 0;      // the runtime's threads at most
    std::size_t least_left = SIZE_MAX;  // the fewest tasks the limit left, while no other process held any
    int into_reserve = 0;  // threads the gate let start into the reserve
    Ms took = 0;
};

// The pool around the gate, as the runtime's blocking pool and its watcher use it.
class Pool {
public:
    explicit Pool(const Scenario& sc) : sc_(sc), gate_(milliseconds(kStall)) {
        threads_ += sc.paused + sc.streams + sc.drivers + sc.feeds;
        // The drivers' nodes on the other pool, each in its streamed reply; the feeds' pumps, queued.
        for (std::size_t i = 0; i < sc.drivers; ++i) {
            nodes_.push_back(std::make_unique<WaitSite>());
            nodes_.back()->enter(WaitOn::itself);
            auto node = std::make_shared<WorkSite>(1, WorkSite::Needs::all);
            node->run_by(0, nodes_.back().get());
            wait_on(std::move(node));
        }
        for (std::size_t i = 0; i < sc.feeds; ++i) {
            pumps_.push_back(std::make_shared<WorkSite>());
            wait_on(pumps_.back());
        }
        gate_.take_reading(reading(), live(), at(0), setting());
    }

    Outcome run(Ms horizon) {
        int arrived = 0;
        const int per_wave = (sc_.runs + sc_.waves - 1) / sc_.waves;
        const Ms last_wave = std::max(sc_.runs_from + Ms(sc_.waves - 1) * sc_.wave_gap, sc_.late_at);
        const int all = sc_.runs + sc_.late_runs;
        for (now_ = 0; now_ <= horizon; ++now_) {
            // Runs arrive (each in its wave) and each asks for a thread, ends come due (a thread
            // that ends a run takes the next in line), the watcher looks.
            for (int w = 0; w < sc_.waves; ++w)
                if (now_ == sc_.runs_from + Ms(w) * sc_.wave_gap)
                    for (int i = 0; i < per_wave && arrived < sc_.runs; ++i, ++arrived) submit(arrived);
            if (sc_.late_runs != 0 && now_ == sc_.late_at)
                for (int i = 0; i < sc_.late_runs; ++i) submit(sc_.runs + i);
            if (now_ == sc_.waits_for) waits_end();
            end_due();
            watch();
            observe();
            if (out_.ended + out_.failed == all && now_ >= last_wave) break;
        }
        out_.took = now_;
        return out_;
    }

private:
    static ThreadGate::Time at(Ms ms) { return ThreadGate::Time(milliseconds(ms)); }
    long live() const { return long(threads_); }
    ThreadGate::Threads ours() const { return {live(), retired_}; }
    bool other_holds() const { return sc_.other != 0 && now_ >= sc_.other_from && now_ < sc_.other_to; }
    std::size_t program() const {
        const bool on = sc_.program != 0 && now_ >= sc_.program_from && (sc_.program_to == 0 || now_ < sc_.program_to);
        return on ? sc_.program : 0;
    }
    bool limited() const { return now_ >= sc_.limit_from; }
    // The process's own setting of a limit (thread_limit_setting), where the program sets it late.
    std::uint64_t setting() const {
        return sc_.limit_from != 0 && limited() && !sc_.limit_written ? sc_.limit : UINT64_MAX;
    }
    // The tasks outside the runtime's threads that a reading shows: the program's, and another
    // process's in the same pids group (RLIMIT_NPROC counts another process of the same user, but a
    // reading shows this process's threads only).
    std::size_t others_read() const { return sc_.base + program() + (other_holds() && sc_.other_read ? sc_.other : 0); }
    // What the OS counts against the limit, and what a reading of it shows.
    std::size_t tasks() const { return sc_.base + program() + threads_ + (other_holds() ? sc_.other : 0); }
    std::optional<ThreadBudget> reading() const {
        if (!limited()) return std::nullopt;
        return ThreadBudget{sc_.limit, others_read() + threads_};
    }

    // The pool's threads as the gate weighs them: runs in place and streamed replies come back to
    // the line by themselves, paused streams do not, and the drivers and feeds count where the work
    // they wait on is.
    ThreadGate::Serving serving() const {
        const std::size_t on_work = waiting_work_.size();
        return {running_, sc_.paused + streams_ + on_work, sc_.paused, on_work, on_work ? waiting_work_.front().get() : nullptr};
    }

    // A thread of the pool's waits on `work` (listed, as the pool lists such threads).
    void wait_on(std::shared_ptr<const WorkSite> work) {
        auto site = std::make_unique<WaitSite>();
        site->enter(WaitOn::work, std::move(work));
        if (!waiting_work_.empty()) {
            site->next = waiting_work_.front().get();
            waiting_work_.front()->prev = site.get();
        }
        waiting_work_.insert(waiting_work_.begin(), std::move(site));
    }

    // A thread that waited on work is back (its run ends): it leaves the list.
    void back_from(const WaitSite* site) {
        auto it = std::find_if(waiting_work_.begin(), waiting_work_.end(), [&](const auto& s) { return s.get() == site; });
        if ((*it)->prev) (*it)->prev->next = (*it)->next;
        if ((*it)->next) (*it)->next->prev = (*it)->prev;
        waiting_work_.erase(it);
    }

    // The streamed replies and the drivers' nodes end: each of those threads ends its run.
    void waits_end() {
        streams_ = 0;
        for (std::size_t i = 0; i < sc_.streams; ++i) thread_free();
        for (auto& node : nodes_) {
            node->leave();
            for (const auto& site : waiting_work_)
                if (site->on && site->on->runner(0) == node.get()) {
                    back_from(site.get());
                    break;
                }
            thread_free();
        }
    }

    // As the pools ask: the limit read again when the reading is old, or near the limit once it
    // served a few starts.
    ThreadGate::Decision decide(bool into_headroom) {
        using D = ThreadGate::Decision;
        if (gate_.reading_due(at(now_), setting())) gate_.take_reading(reading(), live(), at(now_), setting());
        D d = gate_.decide(into_headroom, at(now_), ours(), serving());
        if ((d == D::start || d == D::headroom) && !gate_.reading_serves_start()) {
            gate_.take_reading(reading(), live(), at(now_), setting());
            d = gate_.decide(into_headroom, at(now_), ours(), serving());
        }
        return d;
    }

    // A new thread from the simulated OS: refused past the limit (then what the run does is the
    // gate's to say; `submitting`: the run asks as it is submitted). `asked`: the gate let it start
    // (else the run, held on nothing, asked the OS).
    ThreadGate::Decision start_thread(bool asked, bool submitting) {
        if (limited() && tasks() + 1 > sc_.limit) {
            ++out_.refusals;
            return gate_.refused(EAGAIN, at(now_), ours(), reading(), serving(), submitting);
        }
        // (Against what a reading can show: another process of the same user's tasks it cannot.)
        if (limited() && others_read() + threads_ + 1 > sc_.limit - thread_reserve(sc_.limit))
            ++(asked ? out_.into_reserve : out_.os_into_reserve);
        ++threads_;
        gate_.started();
        out_.peak_runtime = std::max(out_.peak_runtime, threads_ - 1 - sc_.paused);  // less the watcher
        return ThreadGate::Decision::start;
    }

    // A thread (an idle one, or a new one where the gate lets it) takes the next run in line: start
    // where it did; wait where the run stays in line; fail where the OS refused its thread as it was
    // submitted, or nothing would serve it.
    ThreadGate::Decision thread_for_line(bool into_headroom, bool submitting = false) {
        using D = ThreadGate::Decision;
        if (line_.empty()) return D::wait;
        if (!idle_.empty()) {
            idle_.pop_back();
        } else {
            const D d = decide(into_headroom);
            if (d == D::wait) return d;
            if (const D got = start_thread(d != D::ask_os, submitting); got != D::start) return got;
            if (d == D::headroom) ++spent_;
        }
        start_run(line_.front());
        line_.pop_front();
        return D::start;
    }

    void start_run(int run) {
        ++running_;
        if (std::size_t(run) < sc_.feeds) {  // a feed's pump: the feed's wait follows its thread now
            pump_threads_.push_back(std::make_unique<WaitSite>());
            pumps_[std::size_t(run)]->run_by(0, pump_threads_.back().get());
            pump_ends_.push({now_ + sc_.wait, run});
            return;
        }
        if (sc_.parties == 0) {
            ends_.push(now_ + sc_.wait);
            return;
        }
        if (broken_) {  // a broken barrier raises at once
            ends_.push(now_);
            return;
        }
        at_barrier_.push_back(now_ + sc_.wait);
        if (int(at_barrier_.size()) == sc_.parties) {
            out_.met = true;
            for (std::size_t i = 0; i < at_barrier_.size(); ++i) ends_.push(now_);
            at_barrier_.clear();
        }
        (void)run;
    }

    void end_due() {
        // A barrier's time-out breaks it for every party.
        if (!at_barrier_.empty() && at_barrier_.front() <= now_) {  // the first to arrive times out first
            broken_ = true;
            for (std::size_t i = 0; i < at_barrier_.size(); ++i) ends_.push(now_);
            at_barrier_.clear();
        }
        while (!ends_.empty() && ends_.top() <= now_) {
            ends_.pop();
            --running_;
            ++out_.ended;
            thread_free();
        }
        // A pump's run ends, and its feed's with it.
        while (!pump_ends_.empty() && pump_ends_.top().first <= now_) {
            const int run = pump_ends_.top().second;
            pump_ends_.pop();
            --running_;
            ++out_.ended;
            pumps_[std::size_t(run)]->run_by(0, nullptr);
            for (const auto& site : waiting_work_)
                if (site->on == pumps_[std::size_t(run)]) {
                    back_from(site.get());
                    break;
                }
            thread_free();
            thread_free();
        }
        if (line_.empty()) extra_ = 0;
        // Idle threads retire after a while.
        while (!idle_.empty() && now_ - idle_.front() >= kIdleRetire) {
            idle_.pop_front();
            --threads_;
            ++retired_;
        }
    }

    // A thread's run ended: a place given back (places granted over the cap lapse, and the threads
    // started into the headroom meanwhile retire as their runs end), and the thread takes the next
    // in line, retires, or parks.
    void thread_free() {
        ++turns_;
        if (spent_ != 0) {
            extra_ = extra_ > spent_ ? extra_ - spent_ : 0;
            retire_owed_ += spent_;
            spent_ = 0;
        }
        if (running_ < kCap + extra_ && !line_.empty()) {
            start_run(line_.front());
            line_.pop_front();
        } else if (retire_owed_ != 0) {
            --retire_owed_;
            --threads_;
            ++retired_;
        } else {
            idle_.push_back(now_);
        }
    }

    // A run joins the line and asks for a thread, where a place is free; one whose thread the OS
    // refused with nothing to serve it fails at once (as a stream's first read does).
    void submit(int run) {
        line_.push_back(run);
        if (running_ < kCap + extra_ && thread_for_line(false, true) == ThreadGate::Decision::fail) {
            line_.pop_back();
            ++out_.failed;
        }
    }

    // The watcher: a thread of the runtime's, started with it, parked while there is no line. When
    // no place has been given back for its while (read on its own, maybe slow, clock), it grants
    // one over the cap; where no thread can be had, the line waits, and the watcher looks again
    // when the gate says.
    void watch() {
        if (line_.empty()) {
            watching_ = false;
            held_.held = false;
            return;
        }
        if (!watching_) {  // woken by the line
            watching_ = true;
            seen_ = turns_;
            since_ = now_;
            wait_ = kStall;
        }
        if (turns_ != seen_) {
            seen_ = turns_;
            since_ = now_;
            wait_ = look(ThreadGate::Look::moved, false);
            held_.held = false;
            return;
        }
        if (double(now_ - since_) < double(wait_) * sc_.slow) return;
        since_ = now_;
        if (other_holds()) ++out_.refusal_stalls;
        if (gate_.reading_due(at(now_), setting())) gate_.take_reading(reading(), live(), at(now_), setting());
        const std::size_t spent = spent_;
        ++extra_;
        if (thread_for_line(true) != ThreadGate::Decision::start) {
            --extra_;
            if (gate_.held(held_, at(now_), line_.size(), live())) ++out_.notices;
            wait_ = look(ThreadGate::Look::held, false);
            return;
        }
        held_.held = false;
        wait_ = look(ThreadGate::Look::granted, spent_ != spent);
    }

    Ms look(ThreadGate::Look what, bool into_headroom) const {
        return gate_.next_look(what, milliseconds(wait_), milliseconds(kStall), milliseconds(kFloor), true,
                               into_headroom, line_.size(), live()) /
               milliseconds(1);
    }

    void observe() {
        if (!other_holds() && limited())
            out_.least_left = std::min(out_.least_left, sc_.limit - std::min(sc_.limit, tasks()));
    }

    const Scenario& sc_;
    ThreadGate gate_;
    Ms now_ = 0;
    std::deque<int> line_;
    std::priority_queue<Ms, std::vector<Ms>, std::greater<>> ends_;
    std::vector<Ms> at_barrier_;
    bool broken_ = false;
    std::deque<Ms> idle_;  // when each idle thread parked
    std::size_t threads_ = 1, running_ = 0, extra_ = 0, spent_ = 0, retire_owed_ = 0;  // the watcher's, and paused
    std::size_t streams_ = sc_.streams;  // threads in a streamed reply
    std::vector<std::unique_ptr<WaitSite>> nodes_;  // the drivers' nodes' threads, on the other pool
    std::vector<std::shared_ptr<WorkSite>> pumps_;  // the feeds' pumps
    std::vector<std::unique_ptr<WaitSite>> pump_threads_;
    std::priority_queue<std::pair<Ms, int>, std::vector<std::pair<Ms, int>>, std::greater<>> pump_ends_;
    std::vector<std::unique_ptr<WaitSite>> waiting_work_;  // threads that wait on work, listed
    std::uint64_t retired_ = 0, turns_ = 0, seen_ = 0;
    bool watching_ = false;
    Ms since_ = 0, wait_ = kStall;
    ThreadGate::HeldLine held_;
    Outcome out_;
};

constexpr Ms kSecond = 1000, kMinute = 60 * kSecond;

// Under threads + 1,000 (a process of 28 tasks), a container of pids.max 256 (10 tasks of the
// program's), and a small limit below the cap.
const Scenario kScenarios[] = {
    // Runs that wait in place, all at once, for 1 s to 10 min.
    {"1 s, 3,000 runs", 1028, 28, 3000, 1 * kSecond},
    {"8 s, 3,000 runs", 1028, 28, 3000, 8 * kSecond},
    {"35 s, 1,000 runs", 1028, 28, 1000, 35 * kSecond, 1, 0, 0, 1, 0, 0, 0, false, 1},
    {"90 s, 2,000 runs", 1028, 28, 2000, 90 * kSecond, 1, 0, 0, 1, 0, 0, 0, false, 1},
    {"10 min, 1,500 runs", 1028, 28, 1500, 10 * kMinute, 1, 0, 0, 1, 0, 0, 0, false, 1},
    {"40 s, 300 runs, container", 256, 10, 300, 40 * kSecond, 1, 0, 0, 1, 0, 0, 0, false, 1},
    {"65 s, 400 runs, container", 256, 10, 400, 65 * kSecond, 1, 0, 0, 1, 0, 0, 0, false, 1},
    {"3 s, 200 runs, limit 100", 100, 10, 200, 3 * kSecond},
    // In waves.
    {"60 s, 3 waves of 1,000, 20 s apart", 1028, 28, 3000, 60 * kSecond, 3, 20 * kSecond, 0, 1, 0, 0, 0, false, 1},
    {"5 s, 10 waves of 300, 2 s apart", 1028, 28, 3000, 5 * kSecond, 10, 2 * kSecond},
    {"2 min, 4 waves of 100, container", 256, 10, 400, 2 * kMinute, 4, 30 * kSecond, 0, 1, 0, 0, 0, false, 1},
    // Rendezvous that fit in the runtime's share, and that need the reserve (they end by their
    // own time-out, told about once).
    {"Barrier(900)", 1028, 28, 900, 5 * kMinute, 1, 0, 900, 1, 0, 0, 0, true, 0},
    {"Barrier(200), container", 256, 10, 200, 5 * kMinute, 1, 0, 200, 1, 0, 0, 0, true, 0},
    {"Barrier(2,000), no limit near", 100'000, 28, 2000, 5 * kMinute, 1, 0, 2000, 1, 0, 0, 0, true, 0},
    {"Barrier(1,100) needs the reserve", 1028, 28, 1100, 65 * kSecond, 1, 0, 1100, 1, 0, 0, 0, false, 1},
    {"Barrier(240) needs the reserve, container", 256, 10, 240, 70 * kSecond, 1, 0, 240, 1, 0, 0, 0, false, 1},
    // A slow machine: the watcher's clock runs slower than the waits.
    {"slow machine, 3 s, 3,000 runs", 1028, 28, 3000, 3 * kSecond, 1, 0, 0, 4},
    {"slow machine, 90 s, 2,000 runs", 1028, 28, 2000, 90 * kSecond, 1, 0, 0, 8},
    {"slow machine, 10 min, 2,000 runs", 1028, 28, 2000, 10 * kMinute, 1, 0, 0, 8, 0, 0, 0, false, 1},
    {"slow machine, Barrier(900)", 1028, 28, 900, 5 * kMinute, 1, 0, 900, 4, 0, 0, 0, true, 0},
    {"slow machine, Barrier(1,100)", 1028, 28, 1100, 65 * kSecond, 1, 0, 1100, 4},
    {"slow machine, Barrier(1,100) for 5 min", 1028, 28, 1100, 5 * kMinute, 1, 0, 1100, 4, 0, 0, 0, false, 1},
    // Another process of the same user holds 400 tasks for 5 s: the barrier meets once it is gone.
    {"Barrier(900) beside a passing refusal", 1028, 28, 900, 5 * kMinute, 1, 0, 900, 1, 400, 0, 5 * kSecond, true, 0},
    {"90 s runs beside a passing refusal", 1028, 28, 2000, 90 * kSecond, 1, 0, 0, 1, 400, 10 * kSecond, 40 * kSecond,
     false, 1},
    // The share is taken by others while the line forms, and given back 5 s later: the held runs
    // start within a few stalls of that, with no new run to move the line. (The first run finds the
    // pool idle: held on nothing, it asks the OS, which gives it a task of the reserve.) pids.max 64 (the program
    // holds 10 tasks, then 41 threads more for 5 s); the same held by a helper process in the group,
    // and by another process of the same user that no reading shows (its threads are refused).
    {.name = "Barrier(6), the program's threads hold the share", .limit = 64, .base = 10, .runs = 6, .wait = 40 * kSecond,
     .parties = 6, .meets = true, .program = 41, .program_to = 5 * kSecond, .runs_from = 100, .within = 6 * kSecond, .os_into_reserve = 1},
    {.name = "Barrier(6) with no time-out, the program's threads hold the share", .limit = 64, .base = 10, .runs = 6,
     .wait = 50 * kMinute, .parties = 6, .meets = true, .program = 41, .program_to = 5 * kSecond, .runs_from = 100,
     .within = 6 * kSecond, .os_into_reserve = 1},
    {.name = "Barrier(6), a helper process holds the share", .limit = 64, .base = 10, .runs = 6, .wait = 40 * kSecond,
     .parties = 6, .other = 41, .other_to = 5 * kSecond, .meets = true, .other_read = true, .runs_from = 100,
     .within = 6 * kSecond, .os_into_reserve = 1},
    {.name = "Barrier(20), a helper process holds the share, pids.max 100", .limit = 100, .base = 10, .runs = 20,
     .wait = 40 * kSecond, .parties = 20, .other = 70, .other_to = 5 * kSecond, .meets = true, .other_read = true,
     .runs_from = 100, .within = 8 * kSecond},
    {.name = "Barrier(6), another process refuses the threads", .limit = 64, .base = 10, .runs = 6, .wait = 40 * kSecond,
     .parties = 6, .other = 52, .other_from = 10, .other_to = 5 * kSecond, .meets = true, .within = 6 * kSecond},
    {.name = "ten 1-s runs, the program's threads hold the share", .limit = 64, .base = 10, .runs = 10,
     .wait = 1 * kSecond, .program = 41, .program_to = 5 * kSecond, .runs_from = 100, .within = 8 * kSecond, .os_into_reserve = 1},
    // The program's tasks grow past the runtime's share after it was built (170 threads of its own
    // in a container of 256), and a limit the program sets after the build, each between two waves
    // of runs 20 ms apart (well within a reading's while): runs wait, none refused.
    {.name = "85 runs of 20 s, the program's tasks grown after the build", .limit = 256, .base = 10, .runs = 85,
     .wait = 20 * kSecond, .waves = 2, .wave_gap = 20, .notices = 1, .program = 170, .program_from = 1000, .runs_from = 990},
    {.name = "85 runs of 20 s, a limit set after the build", .limit = 256, .base = 10, .runs = 85,
     .wait = 20 * kSecond, .waves = 2, .wave_gap = 20, .notices = 1, .program = 170, .limit_from = 1000, .runs_from = 990},
    // A pids.max of 256 written into the process's group between two waves of 200 runs 20 ms apart:
    // the second wave's first threads start on the reading the first wave took, but only a few.
    {.name = "400 runs of 3 s, a pids.max written between two waves", .limit = 256, .base = 10, .runs = 400,
     .wait = 3 * kSecond, .waves = 2, .wave_gap = 20, .limit_from = 1000, .runs_from = 990, .limit_written = true},
    {.name = "Barrier(30), the program's tasks grown after the build", .limit = 256, .base = 10, .runs = 30,
     .wait = 40 * kSecond, .parties = 30, .meets = true, .program = 170, .program_from = 1 * kSecond,
     .runs_from = 2 * kSecond, .within = 10 * kSecond},
    // 40 paused streams (their threads wait for the program to read on) and a limit lowered to the
    // process's tasks and a margin: three short runs never wait on them. The first asks the OS and
    // runs where a task is left (the others wait for it and run after it), or all fail at once.
    {.name = "40 paused streams, limit at tasks + 0", .limit = 51, .base = 10, .runs = 3, .wait = 50, .runs_from = 100,
     .within = 100, .paused = 40, .fails = 3},
    {.name = "40 paused streams, limit at tasks + 1", .limit = 52, .base = 10, .runs = 3, .wait = 50, .runs_from = 100,
     .within = 300, .paused = 40, .os_into_reserve = 1},
    {.name = "40 paused streams, limit at tasks + 2", .limit = 53, .base = 10, .runs = 3, .wait = 50, .runs_from = 100,
     .within = 300, .paused = 40, .os_into_reserve = 1},
    {.name = "40 paused streams, limit at tasks + 10", .limit = 61, .base = 10, .runs = 3, .wait = 50, .runs_from = 100,
     .within = 300, .paused = 40, .os_into_reserve = 1},
    {.name = "600 paused streams, limit at tasks + 150", .limit = 761, .base = 10, .runs = 20, .wait = 50,
     .runs_from = 100, .within = 1200, .paused = 600},
    // Another process of the same user takes the room for 1 s while ten runs are opened beside 150 in
    // progress: the first meets the refusal and fails with it; the runs in progress serve the other
    // nine once the room is back.
    {.name = "a passing refusal beside 150 runs in progress", .limit = 311, .base = 10, .runs = 150, .wait = 5 * kSecond,
     .other = 300, .other_from = 1 * kSecond, .other_to = 2 * kSecond, .within = 7600, .late_runs = 10,
     .late_at = 1500, .fails = 1},
    // The first thread of an idle pool: nothing would come back to the run, so it asks the OS,
    // which gives it the program's last task or refuses it.
    {.name = "an idle pool, the program at 63 of 64", .limit = 64, .base = 62, .runs = 1, .wait = 100,
     .runs_from = 11 * kSecond, .within = 11 * kSecond + 100, .os_into_reserve = 1},
    {.name = "an idle pool, the program at 64 of 64", .limit = 64, .base = 63, .runs = 1, .wait = 100,
     .runs_from = 11 * kSecond, .within = 11 * kSecond, .fails = 1},
    // Streamed model replies (the HTTP engine ends their waits by themselves) beside new runs: the
    // runs wait in line for those threads, take nothing of the reserve, and none fails. 40 of them in
    // a container of pids.max 64 (past the share, as a burst of streams opened at once leaves it), and
    // 20 with the limit lowered to the process's tasks + 1 and + 0.
    {.name = "40 streamed replies beside 20 runs, pids.max 64", .limit = 64, .base = 10, .runs = 20, .wait = 1 * kSecond,
     .runs_from = 100, .within = 12 * kSecond, .streams = 40, .waits_for = 8 * kSecond},
    {.name = "20 streamed replies beside 5 runs, limit at tasks + 1", .limit = 32, .base = 10, .runs = 5,
     .wait = 1 * kSecond, .runs_from = 100, .within = 10 * kSecond, .streams = 20, .waits_for = 8 * kSecond},
    {.name = "20 streamed replies beside 5 runs, limit at tasks + 0", .limit = 31, .base = 10, .runs = 5,
     .wait = 1 * kSecond, .runs_from = 100, .within = 10 * kSecond, .streams = 20, .waits_for = 8 * kSecond},
    // A superstep's driver waits on its node, which runs on the other pool and reads a streamed reply,
    // under a limit of the process's tasks + 0: two more runs wait for the driver to come back.
    {.name = "a driver waits on its node's streamed reply, two runs beside it, tasks + 0", .limit = 22, .base = 20,
     .runs = 2, .wait = 1 * kSecond, .runs_from = 100, .within = 5 * kSecond, .drivers = 1, .waits_for = 3 * kSecond},
    // A feed waits on its pump, queued behind the line (work in line waiting for the feed would
    // never start): the pump asks the OS, and the runs after it wait for it.
    {.name = "a feed waits on its queued pump, tasks + 2", .limit = 24, .base = 20, .runs = 3, .wait = 100,
     .runs_from = 100, .within = 300, .os_into_reserve = 1, .feeds = 1},
};

TEST(ThreadGate, ScenariosKeepTheReserveAndEndEveryRun) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        Pool pool(sc);
        const Outcome out = pool.run(60 * kMinute);
        const std::size_t reserve = thread_reserve(sc.limit);
        // Every run ended (a barrier that could not meet, by its own time-out), in the time its
        // waits take in waves of the share (no crawl), but those failed at once with nothing to
        // serve them.
        EXPECT_EQ(out.ended, sc.runs + sc.late_runs - sc.fails);
        EXPECT_EQ(out.failed, sc.fails);
        EXPECT_EQ(out.os_into_reserve, sc.os_into_reserve);
        EXPECT_EQ(out.met, sc.meets);
        EXPECT_EQ(out.notices, sc.notices);
        // The gate never let a thread start into the reserve; where only the runtime's threads and
        // the program's few took room, and no run was held on nothing, the program found it free
        // throughout.
        EXPECT_EQ(out.into_reserve, 0);
        const std::size_t at_start = sc.base + sc.paused + sc.streams + sc.drivers + sc.feeds + 1;
        if (sc.program == 0 && !sc.other_read && sc.os_into_reserve == 0 && sc.fails == 0 &&
            at_start + reserve <= sc.limit) {
            EXPECT_GE(out.least_left, reserve);
            EXPECT_LE(sc.base + out.peak_runtime + 1, sc.limit - reserve);
        }
        if (sc.other == 0 || sc.other_read) {
            EXPECT_EQ(out.refusals, std::uint64_t(sc.fails));
        } else {
            // Refused while the other process held its tasks: one try a stall's while at most.
            EXPECT_GT(out.refusals, 0u);
            EXPECT_LE(out.refusals, out.refusal_stalls + 2);
        }
        if (sc.parties == 0 && at_start == sc.base + 1 && sc.os_into_reserve == 0 && sc.fails == 0) {
            const std::size_t share = sc.limit - reserve - sc.base - (sc.program_to == 0 ? sc.program : 0);
            const Ms waves = Ms((sc.runs + share / 2 - 1) / (share / 2)) + 1;
            EXPECT_LE(out.took, sc.runs_from + Ms(sc.waves - 1) * sc.wave_gap + waves * (sc.wait + 40 * kSecond));
        }
        if (sc.meets) EXPECT_LT(out.took, 40 * kSecond + sc.other_to * 2);
        if (sc.within != 0) EXPECT_LE(out.took, sc.within);
    }
}

// The gate's own arithmetic: the reserve, the headroom above it, and what each kind of growth
// may start, by the reading and the runtime's threads since.
TEST(ThreadGate, ReserveAndHeadroom) {
    EXPECT_EQ(thread_reserve(100), 16u);  // the floor
    EXPECT_EQ(thread_reserve(256), 16u);
    EXPECT_EQ(thread_reserve(1028), 64u);
    EXPECT_EQ(thread_reserve(8000), 500u);
    EXPECT_EQ(thread_headroom(100), 64u);
    EXPECT_EQ(thread_headroom(8000), 1000u);
    EXPECT_EQ(thread_headroom(2000), 250u);

    ThreadGate gate(milliseconds(250));
    const auto t0 = ThreadGate::Time(milliseconds(0));
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::ordinary, t0, {10, 0}), SIZE_MAX);  // no limit known
    gate.take_reading(ThreadBudget{1000, 400}, 10, t0);
    // Ordinary growth up to the headroom (1000 - 125), the watchers' up to the reserve (1000 - 62).
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::ordinary, t0, {10, 0}), 475u);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::stalled, t0, {10, 0}), 536u);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::watcher, t0, {10, 0}), 538u);
    // 500 more threads of ours since the reading count against it.
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::ordinary, t0, {510, 0}), 0u);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::stalled, t0, {510, 0}), 36u);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::stalled, t0, {546, 0}), 0u);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::watcher, t0, {546, 0}), 2u);

    // A refusal stops growth until a thread retires, the limit moves, or a stall's while passes.
    const ThreadGate::Serving in_progress{3, 0, 0};
    using D = ThreadGate::Decision;
    EXPECT_EQ(gate.refused(EAGAIN, t0, {100, 7}, ThreadBudget{1000, 490}, in_progress), D::wait);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::stalled, t0 + milliseconds(100), {100, 7}), 0u);
    EXPECT_GT(gate.may_start(ThreadGate::Growth::stalled, t0 + milliseconds(100), {99, 8}), 0u);  // one retired
    gate.refused(EAGAIN, t0, {100, 8}, ThreadBudget{1000, 490}, in_progress);
    EXPECT_EQ(gate.may_start(ThreadGate::Growth::stalled, t0 + milliseconds(249), {100, 8}), 0u);
    EXPECT_GT(gate.may_start(ThreadGate::Growth::stalled, t0 + milliseconds(250), {100, 8}), 0u);  // one try
    gate.refused(EAGAIN, t0, {100, 8}, ThreadBudget{1000, 490}, in_progress);
    gate.take_reading(ThreadBudget{2000, 490}, 100, t0 + milliseconds(10));  // the limit moved
    EXPECT_GT(gate.may_start(ThreadGate::Growth::stalled, t0 + milliseconds(10), {100, 8}), 0u);
}

// What work that needs a thread does, by the pool's threads: it waits in line only where one of
// them comes back to it by itself (one that holds a place, or waits on what ends by itself); held
// on nothing (an idle pool, or every thread waiting on the program), it asks the OS whatever the
// reading says; refused, it fails only where nothing would serve it.
TEST(ThreadGate, WorkWaitsOnlyForThreadsThatComeBack) {
    using D = ThreadGate::Decision;
    using S = ThreadGate::Serving;
    const auto t0 = ThreadGate::Time(milliseconds(0));
    const ThreadGate::Threads ours{50, 0};
    struct Row {
        S serving;
        bool share_taken;
        bool refused_before;
        D decided;
        D after_refusal;
    };
    const Row rows[] = {
        {{0, 0, 0}, false, false, D::ask_os, D::fail},     // an idle pool
        {{0, 0, 0}, true, false, D::ask_os, D::fail},
        {{0, 0, 0}, true, true, D::ask_os, D::fail},
        {{0, 40, 40}, true, false, D::ask_os, D::fail},    // only paused streams
        {{0, 40, 40}, false, true, D::ask_os, D::fail},
        {{0, 40, 39}, true, false, D::wait, D::wait},      // one waits on a model call
        {{1, 40, 40}, true, false, D::wait, D::wait},      // one run in progress
        {{1, 40, 40}, false, false, D::start, D::wait},
        {{150, 0, 0}, false, true, D::wait, D::wait},      // a refusal a moment ago, runs in progress
        {{150, 0, 0}, true, true, D::wait, D::wait},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.serving.holding << " holding, " << row.serving.waiting << " waiting ("
                                        << row.serving.on_program << " on the program), share taken "
                                        << row.share_taken << ", refused before " << row.refused_before);
        ThreadGate gate(milliseconds(250));
        gate.take_reading(ThreadBudget{1000, row.share_taken ? 990u : 100u}, ours.live, t0);
        if (row.refused_before) gate.refused(EAGAIN, t0, ours, gate.reading(), row.serving);
        EXPECT_EQ(gate.decide(false, t0 + milliseconds(1), ours, row.serving), row.decided);
        EXPECT_EQ(gate.refused(EAGAIN, t0 + milliseconds(1), ours, gate.reading(), row.serving), row.after_refusal);
        // Work as it is submitted meets the refusal itself.
        EXPECT_EQ(gate.refused(EAGAIN, t0 + milliseconds(1), ours, gate.reading(), row.serving, true), D::fail);
    }
}

// Where a wait on work ends, followed by the gate: a thread that runs or waits on what ends by itself
// comes back; the program, work no thread runs, and a chain that loops do not; work needs any or all
// of its threads as it says.
TEST(ThreadGate, AWaitOnWorkCountsWhereTheWorkIs) {
    WaitSite running, on_reply, on_program, looping;
    on_reply.enter(WaitOn::itself);
    on_program.enter(WaitOn::program);
    auto work_of = [](std::vector<WaitSite*> runners, WorkSite::Needs needs) {
        auto work = std::make_shared<WorkSite>(std::max<std::size_t>(runners.size(), 1), needs);
        for (std::size_t i = 0; i < runners.size(); ++i) work->run_by(i, runners[i]);
        return work;
    };
    looping.enter(WaitOn::work, work_of({&looping}, WorkSite::Needs::any));
    using N = WorkSite::Needs;
    struct Row {
        const char* what;
        std::vector<WaitSite*> runners;
        N needs;
        bool back;
    };
    const Row rows[] = {
        {"a task that runs", {&running}, N::any, true},
        {"a task in a streamed reply", {&on_reply}, N::any, true},
        {"a producer paused for the program", {&on_program}, N::any, false},
        {"a task queued behind the line", {}, N::any, false},
        {"a producer done or gone", {nullptr}, N::any, false},
        {"a loop of waits", {&looping}, N::any, false},
        {"any of two producers, one paused", {&on_program, &on_reply}, N::any, true},
        {"a superstep's nodes, one paused", {&on_reply, &on_program}, N::all, false},
        {"a superstep's nodes, each back", {&on_reply, nullptr, &running}, N::all, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WaitSite waiter;
        waiter.enter(WaitOn::work, work_of(row.runners, row.needs));
        EXPECT_EQ(ThreadGate::comes_back(waiter), row.back);
        // Two deep: a wait on a thread that waits on it.
        WaitSite outer;
        outer.enter(WaitOn::work, work_of({&waiter}, N::any));
        EXPECT_EQ(ThreadGate::comes_back(outer), row.back);
        // A pool whose only waiter it is waits for it where it comes back, else asks the OS.
        ThreadGate gate(milliseconds(250));
        const auto t0 = ThreadGate::Time(milliseconds(0));
        gate.take_reading(ThreadBudget{1000, 990}, 50, t0);
        const ThreadGate::Serving serving{0, 1, 0, 1, &waiter};
        EXPECT_EQ(gate.decide(false, t0, {50, 0}, serving),
                  row.back ? ThreadGate::Decision::wait : ThreadGate::Decision::ask_os);
    }
    WaitSite unnamed;  // a wait on work that names none
    unnamed.enter(WaitOn::work);
    EXPECT_FALSE(ThreadGate::comes_back(unnamed));
    EXPECT_TRUE(ThreadGate::comes_back(running));
    EXPECT_FALSE(ThreadGate::comes_back(on_program));
}

// The notice: said once for the gate, only after a line was held for kReserveNoticeAfter, and it
// names the limit, the runtime's threads, the reserve and the jobs waiting.
TEST(ThreadGate, HeldLineIsToldAboutOnce) {
    ThreadGate gate(milliseconds(250));
    const auto t0 = ThreadGate::Time(milliseconds(0));
    gate.take_reading(ThreadBudget{1028, 964}, 950, t0);
    ThreadGate::HeldLine line;
    EXPECT_FALSE(gate.held(line, t0, 188, 950));
    EXPECT_FALSE(gate.held(line, t0 + kReserveNoticeAfter - milliseconds(1), 188, 950));
    line.held = false;  // the line moved: the while starts again
    EXPECT_FALSE(gate.held(line, t0 + kReserveNoticeAfter, 188, 950));
    const auto text = gate.held(line, t0 + 2 * kReserveNoticeAfter, 188, 950);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "corvane: runtime: 188 jobs wait for a thread: the runtime holds 950 threads, its share of the limit "
              "of 1028 tasks on this process (964 in use); the last 64 are kept for the program; they run as "
              "threads come free\n");
    ThreadGate::HeldLine other;
    EXPECT_FALSE(gate.held(other, t0 + 3 * kReserveNoticeAfter, 5, 950));
    EXPECT_FALSE(gate.held(other, t0 + 5 * kReserveNoticeAfter, 5, 950));
}

}  // namespace
}  // namespace corvane::rt
