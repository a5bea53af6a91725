#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"
#include "rt/thread_budget.hpp"
#include "rt/thread_gate.hpp"
#include "address_space.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers) {
    auto rt = Runtime::create(workers);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// A stall of the blocking pool's line that is never seen in a test's life: for tests that hold
// every place on purpose to watch the cap and the order of the line.
constexpr auto kNoStall = std::chrono::milliseconds(std::chrono::hours(1));

std::unique_ptr<Runtime> make_runtime(std::size_t workers, std::chrono::milliseconds blocking_stall) {
    auto rt = Runtime::create(workers, blocking_stall);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// Runs `f` when the scope ends: a failed assertion still releases what the pool's threads wait on,
// so that the runtime's destructor does not wait for them forever.
template <class F>
struct AtExit {
    F f;
    ~AtExit() { f(); }
};

// The threads of this process, as the kernel counts them.
int live_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A runtime's destructor returns while its threads are still on their way out. A test that made a
// great many waits until they are gone, so that later tests (one of them forks) meet none of them.
void wait_for_threads_gone(int at_most) {
    for (int waited = 0; live_threads() > at_most && waited < 30000; ++waited)
        std::this_thread::sleep_for(1ms);
}

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Runtime, WorkerCountRule) {
    struct Case {
        long online;
        std::size_t workers;
    };
    for (auto c : {Case{1, 2}, Case{2, 2}, Case{8, 8}, Case{0, 4}, Case{-1, 4}})
        EXPECT_EQ(worker_count_for(c.online), c.workers) << c.online;
}

TEST(Runtime, ThreadsAreNamedAndCarryTheirRuntime) {
    auto rt = make_runtime(2);
    EXPECT_EQ(current(), nullptr);
    auto on_worker = spawn_on(*rt, [] { return std::pair(thread_name(), current()); }).join();
    ASSERT_TRUE(on_worker);
    EXPECT_EQ(on_worker->first, "corvane-rt");
    EXPECT_EQ(on_worker->second, rt.get());

    EnterRuntime enter(*rt);
    auto blocking = spawn_blocking([] { return std::pair(thread_name(), current()); }).join();
    ASSERT_TRUE(blocking);
    EXPECT_EQ(blocking->first, "corvane-rt");
    EXPECT_EQ(blocking->second, rt.get());
}

TEST(Runtime, SharedRuntimeIsBuiltOnceAndUsedByBlockOn) {
    auto a = Runtime::shared();
    auto b = Runtime::shared();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)->workers(), default_worker_count());

    ASSERT_EQ(current(), nullptr);
    auto r = block_on([&] {
        EXPECT_EQ(current(), *a);
        // Spawned work goes to the runtime made current by block_on.
        return spawn([] { return current(); }).join().value_or(nullptr);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *a);
    EXPECT_EQ(current(), nullptr);  // restored
}

TEST(Task, JoinReturnsValueOrPanicText) {
    auto rt = make_runtime(2);
    EXPECT_EQ(spawn_on(*rt, [] { return 42; }).join().value_or(0), 42);
    EXPECT_TRUE(spawn_on(*rt, [](const CancelToken&) {}).join().has_value());

    struct Case {
        std::function<int()> fn;
        std::string text;
    };
    std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("boom"); }, "task panicked: boom"},
        {[]() -> int { throw 7; }, "task panicked: unknown exception"},
    };
    for (auto& c : cases) {
        auto r = spawn_on(*rt, c.fn).join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, JoinError::Kind::panicked);
        EXPECT_EQ(r.error().text, c.text);
    }

    Task<int> t = spawn_on(*rt, [] { return 1; });
    ASSERT_TRUE(t.join());
    EXPECT_EQ(t.join().error().kind, JoinError::Kind::invalid);
}

TEST(Task, DroppingCancelsDetachingDoesNot) {
    auto rt = make_runtime(2);
    auto [tx, rx] = Channel<Status>::unbounded();
    {
        std::latch started(1);
        auto t = spawn_on(*rt, [tx, &started](const CancelToken& tok) {
            started.count_down();
            tx.send(sleep_for(24h, tok));
        });
        started.wait();
    }
    EXPECT_EQ(rx.recv().value_or(Status::ok), Status::cancelled);

    // Dropped before it starts: it never runs, and the function (with its sender) is released.
    {
        auto [tx2, rx2] = Channel<int>::unbounded();
        Semaphore closed_gate(0);
        EnterRuntime enter(*rt);
        auto t = spawn_gated(closed_gate, [tx2] { tx2.send(1); });
        tx2 = Sender<int>();
        t = Task<void>();
        closed_gate.add_permits(1);
        EXPECT_EQ(rx2.recv().error(), Status::closed);
    }

    CancelSource stop;
    auto t = spawn_on(*rt, [tx, tok = stop.token()] { tx.send(sleep_for(24h, tok)); });
    t.detach();
    EXPECT_EQ(rx.try_recv().error(), Status::empty);  // still running
    stop.cancel();
    EXPECT_EQ(rx.recv().value_or(Status::ok), Status::cancelled);
}

TEST(Task, JoinWithCancelledTokenLeavesTaskJoinable) {
    auto rt = make_runtime(2);
    CancelSource release;
    auto t = spawn_on(*rt, [tok = release.token()] { return sleep_for(24h, tok); });
    CancelSource stop;
    stop.cancel();
    auto r = t.join(stop.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::wait_cancelled);
    release.cancel();
    EXPECT_EQ(t.join().value_or(Status::ok), Status::cancelled);
}

// A wait for the next of a set's tasks counts where the tasks are (ThreadGate::comes_back): one in a
// wait that ends by itself brings it back; one paused for the program, or one no thread has started,
// does not; and with every task done the waiter runs on.
TEST(TaskSet, AWaitForTheNextTaskCountsWhereTheTasksAre) {
    auto rt = make_runtime(2);
    EnterRuntime enter(*rt);
    enum Shape { sleeping, paused_for_the_program, not_started, one_of_each };
    for (Shape shape : {sleeping, paused_for_the_program, not_started, one_of_each}) {
        SCOPED_TRACE(shape);
        CancelSource stop;
        auto [tx, rx] = Channel<int>::bounded(1);
        ASSERT_EQ(tx.try_send(0), Status::ok);
        Semaphore none(0);
        const int running = shape == not_started ? 0 : shape == one_of_each ? 2 : 1;
        std::latch started(running);
        std::atomic<WaitSite*> waiter{nullptr};
        auto outer = spawn_blocking([&] {
            TaskSet<int> set(CancelToken(), rt.get());
            if (shape == sleeping || shape == one_of_each)
                set.spawn_blocking([&] { started.count_down(); return int(sleep_for(24h, stop.token())); });
            if (shape == paused_for_the_program || shape == one_of_each)
                set.spawn_blocking([&started, &tx] { started.count_down(); return int(tx.send(1)); });
            if (shape == not_started || shape == one_of_each) set.spawn_gated(none, [] { return 0; });
            started.wait();  // else the waiter would run a task not yet started itself
            waiter = this_thread_site();
            std::size_t ended = 0;
            while (set.join_next()) ++ended;
            return ended;
        });
        AtExit release{[&] {
            stop.cancel();
            (void)rx.try_recv();
            (void)rx.try_recv();
            none.add_permits(1);
        }};
        WaitSite* site = nullptr;
        for (int waited = 0; !(site = waiter.load()) ||
                             site->state.load() != 1 + std::uint8_t(WaitOn::work);
             ++waited) {
            ASSERT_LT(waited, 30000) << "the waiter never waited";
            std::this_thread::sleep_for(1ms);
        }
        bool back;
        {
            std::lock_guard g(wait_sites_lock());
            back = ThreadGate::comes_back(*site);
        }
        EXPECT_EQ(back, shape == sleeping || shape == one_of_each);
        release.f();
        EXPECT_EQ(outer.join().value_or(0), std::size_t(running + (shape == not_started || shape == one_of_each)));
    }
}

TEST(Task, CancellingParentStopsChildren) {
    auto rt = make_runtime(2);
    CancelSource parent;
    TaskSet<Status> set(parent.token(), rt.get());
    for (int i = 0; i < 16; ++i) set.spawn_blocking([](const CancelToken& tok) { return sleep_for(24h, tok); });
    parent.cancel();
    int n = 0;
    while (auto d = set.join_next()) {
        // Either it was stopped while sleeping, or it never started.
        if (d->result)
            EXPECT_EQ(*d->result, Status::cancelled);
        else
            EXPECT_EQ(d->result.error().kind, JoinError::Kind::cancelled);
        ++n;
    }
    EXPECT_EQ(n, 16);
}

// Each task waits, through block_on, on an inner task; all inner tasks wait for each other. That
// needs all 32 running at once, so it finishes only if every blocked worker is replaced.
TEST(Runtime, NestedBlockingWaitsCompleteOnTwoWorkers) {
    constexpr int kTasks = 32;
    auto rt = make_runtime(2);
    std::latch all_inner(kTasks);
    TaskSet<int> set(CancelToken(), rt.get());
    for (int i = 0; i < kTasks; ++i) {
        set.spawn([&all_inner, i] {
            auto r = block_on([&] {
                return spawn([&all_inner, i] {
                           BlockingScope scope;  // a foreign wait, announced to the pool
                           all_inner.arrive_and_wait();
                           return i;
                       })
                    .join();
            });
            return r && *r ? **r : -1;
        });
    }
    std::set<int> seen;
    while (auto d = set.join_next()) {
        ASSERT_TRUE(d->result);
        seen.insert(*d->result);
    }
    EXPECT_EQ(seen.size(), std::size_t(kTasks));
    EXPECT_FALSE(seen.count(-1));
    EXPECT_EQ(rt->stats().thread_limit_hits, 0u);
}

// Waiters of every kind park both workers first; the releaser queued behind them runs only if
// each blocked worker was replaced.
TEST(Runtime, EveryKindOfWaitIsCompensated) {
    auto rt = make_runtime(2);
    EnterRuntime enter(*rt);
    auto [tx, rx] = Channel<int>::unbounded();
    auto [full_tx, full_rx] = Channel<int>::bounded(1);
    ASSERT_EQ(full_tx.try_send(0), Status::ok);
    Semaphore sem(0);
    auto [once_tx, once_rx] = oneshot<int>();
    auto [watch_tx, watch_rx] = watch<int>(0);
    auto cast_tx = *BroadcastSender<int>::create(4);
    auto cast_rx = cast_tx.subscribe();
    Semaphore inner_gate(0);

    std::vector<Task<bool>> waiters;
    waiters.push_back(spawn([&] { return rx.recv().has_value(); }));
    waiters.push_back(spawn([&] { return full_tx.send(1) == Status::ok; }));
    waiters.push_back(spawn([&] { return sem.acquire().has_value(); }));
    waiters.push_back(spawn([&] { return once_rx.recv().has_value(); }));
    waiters.push_back(spawn([&] { return watch_rx.changed() == Status::ok; }));
    waiters.push_back(spawn([&] { return cast_rx.recv().has_value(); }));
    waiters.push_back(spawn([&] { return spawn_gated(inner_gate, [] { return true; }).join().value_or(false); }));
    auto releaser = spawn([&] {
        tx.send(1);
        (void)full_rx.recv();
        sem.add_permits(1);
        once_tx.send(1);
        watch_tx.send(1);
        cast_tx.send(1);
        inner_gate.add_permits(1);
    });
    for (auto& w : waiters) EXPECT_TRUE(w.join().value_or(false));
    EXPECT_TRUE(releaser.join());
}

// Blocked workers have no cap of their own: far more of them than workers, all blocked at once,
// each get a replacement, so the one task that releases them (queued last) still runs.
TEST(Runtime, HundredsOfBlockedWorkersAllGetReplaced) {
    constexpr int kBlocked = 700;
    auto rt = make_runtime(1);
    std::latch all_blocked(kBlocked);
    Semaphore release(0);
    TaskSet<bool> set(CancelToken(), rt.get());
    for (int i = 0; i < kBlocked; ++i) {
        set.spawn([&] {
            BlockingScope scope;
            if (!scope.ok()) return false;
            all_blocked.count_down();
            return release.acquire().has_value();  // a waiter of the semaphore, on its own
        });
    }
    set.spawn([&] {
        all_blocked.wait();  // queued last: every other task has started when this runs
        release.add_permits(kBlocked);
        return true;
    });
    int ok = 0;
    while (auto d = set.join_next()) ok += d->result && *d->result;
    EXPECT_EQ(ok, kBlocked + 1);
    EXPECT_EQ(rt->stats().thread_limit_hits, 0u);
    EXPECT_GT(rt->stats().peak_worker_threads, std::size_t(kBlocked));
}

// Blocking-pool threads that wait give their places up: more outer blocking tasks than the pool
// has places each wait for an inner blocking task queued behind them, and every inner task waits
// until all of them run, so over 512 pool threads wait at once.
TEST(Runtime, BlockingPoolWaitersGiveTheirPlacesUp) {
    constexpr int kOuter = 600;  // over the pool's 512 places
    auto rt = make_runtime(2);
    std::latch all_inner(kOuter);
    TaskSet<bool> set(CancelToken(), rt.get());
    for (int i = 0; i < kOuter; ++i) {
        set.spawn_blocking([&all_inner] {
            auto inner = spawn_blocking([&all_inner] {
                BlockingScope scope;  // a foreign wait, announced to the pool
                if (!scope.ok()) return false;
                all_inner.arrive_and_wait();
                return true;
            });
            return inner.join().value_or(false);
        });
    }
    int ok = 0;
    while (auto d = set.join_next()) ok += d->result && *d->result;
    EXPECT_EQ(ok, kOuter);
    auto st = rt->stats();
    EXPECT_EQ(st.thread_limit_hits, 0u);
    EXPECT_GE(st.peak_waiting_blocking_threads, std::size_t(kOuter));  // the inner ones alone, at the latch
}

// A wait's place given up by another thread on its behalf, on a core worker and on a blocking-pool
// thread: the waiter is not woken for it; a task queued behind it on the only worker runs
// meanwhile; it takes the place back once its wait ends; and a place is not given up twice. A
// thread off the runtime holds none.
TEST(Runtime, AWaitsPlaceIsGivenUpOnItsBehalfWithoutWakingIt) {
    EXPECT_FALSE(WaitPlace().held());
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking-pool thread" : "core worker");
        auto rt = make_runtime(1);
        std::mutex m;
        std::condition_variable cv, to_main;  // the waiter waits on cv alone
        WaitPlace* place = nullptr;
        bool behind_ran = false, done = false;
        int woken = -1;  // the waiter's wake-ups: its predicate is read once before it sleeps, then once a wake-up
        AtExit release{[&] {
            std::lock_guard g(m);
            done = true;
            cv.notify_all();
        }};
        auto waiter = [&] {
            WaitPlace mine;
            if (!mine.held()) return false;
            if (!blocking) {  // queued behind this task on the only worker
                spawn([&] {
                    std::lock_guard g(m);
                    behind_ran = true;
                    to_main.notify_all();
                }).detach();
            }
            {
                std::unique_lock lk(m);
                place = &mine;
                to_main.notify_all();
                cv.wait(lk, [&] { return ++woken, done; });
            }
            mine.take_back();
            return true;
        };
        auto task = spawn_on(*rt, [&] {
            if (!blocking) return waiter();
            return spawn_blocking(waiter).join().value_or(false);
        });
        {
            std::unique_lock lk(m);
            ASSERT_TRUE(to_main.wait_for(lk, 20s, [&] { return place != nullptr; }));
            EXPECT_TRUE(place->give_up());
            EXPECT_FALSE(place->give_up());
            const auto st = rt->stats();
            EXPECT_EQ(blocking ? st.waiting_blocking_threads : st.blocked_workers, 1u);
            if (!blocking) EXPECT_TRUE(to_main.wait_for(lk, 20s, [&] { return behind_ran; }));
            done = true;
            cv.notify_all();
        }
        auto ran = task.join();
        ASSERT_TRUE(ran.has_value());
        EXPECT_TRUE(*ran);
        EXPECT_EQ(woken, 1);
        const auto st = rt->stats();
        EXPECT_EQ(st.blocked_workers, 0u);
        EXPECT_EQ(st.waiting_blocking_threads, 0u);
    }
}

// A run paused in its send on a full bounded channel (a stream nobody reads) holds no place of
// the blocking pool: past 512 paused senders, a fresh blocking task still runs, and every sender
// goes on once its channel is read.
TEST(Runtime, PausedBoundedSendsHoldNoBlockingPlace) {
    constexpr int kPaused = 600;
    auto rt = make_runtime(2);
    EnterRuntime enter(*rt);
    std::vector<Receiver<int>> readers;
    std::vector<Task<bool>> senders;
    for (int i = 0; i < kPaused; ++i) {
        auto [tx, rx] = Channel<int>::bounded(1);
        ASSERT_EQ(tx.try_send(0), Status::ok);
        readers.push_back(std::move(rx));
        senders.push_back(spawn_blocking([tx = std::move(tx), i] { return tx.send(i) == Status::ok; }));
    }
    for (int waited = 0; rt->stats().waiting_blocking_threads < std::size_t(kPaused); ++waited) {
        ASSERT_LT(waited, 30000) << "the senders never all paused";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(spawn_blocking([] { return 7; }).join().value_or(0), 7);
    for (int i = 0; i < kPaused; ++i) {
        EXPECT_EQ(readers[i].recv().value_or(-1), 0);
        EXPECT_EQ(readers[i].recv().value_or(-1), i);
        EXPECT_TRUE(senders[i].join().value_or(false));
    }
    EXPECT_EQ(rt->stats().thread_limit_hits, 0u);
}

// The cap still bounds the threads that run: with 512 blocking jobs held in a wait the pool
// does not see, the next job waits for one of them to end (until the line is taken to have
// stalled, which this runtime puts off beyond the test).
TEST(Runtime, BlockingPoolCapsRunningThreads) {
    constexpr int kCap = 512;
    auto rt = make_runtime(2, kNoStall);
    EnterRuntime enter(*rt);
    std::latch all_running(kCap);
    std::atomic<bool> release{false}, extra_ran{false};
    std::vector<Task<void>> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(spawn_blocking([&] {
            all_running.count_down();
            while (!release.load()) std::this_thread::sleep_for(1ms);  // unannounced: counts as running
        }));
    }
    all_running.wait();
    auto extra = spawn_blocking([&] { extra_ran = true; });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(extra_ran.load());
    EXPECT_EQ(rt->stats().blocking_threads, std::size_t(kCap));
    release = true;
    EXPECT_TRUE(extra.join());
    for (auto& t : held) EXPECT_TRUE(t.join());
}

// Thousands of blocking jobs wait at once, their places given up, then all come back together:
// each takes a place again before it runs on, so no more than 512 run at any time, and all end.
TEST(Runtime, ThreadsBackFromWaitsRunWithinTheCap) {
    constexpr int kJobs = 1500;
    constexpr int kCap = 512;
    auto rt = make_runtime(2);
    EnterRuntime enter(*rt);
    CancelSource gate;
    AtExit open_gate{[&] { gate.cancel(); }};
    std::atomic<int> running{0}, peak{0}, ended{0};
    std::vector<Task<void>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(spawn_blocking([&, tok = gate.token()] {
            (void)sleep_for(24h, tok);  // gives the place up until the gate opens
            const int now = ++running;
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            // Unannounced, it runs holding its place until every place has been held at once (or
            // every job left is running): however slow the machine, the check below waits for that.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (peak.load() < kCap && running.load() + ended.load() < kJobs &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(1ms);
            --running;
            ++ended;
        }));
    }
    for (int waited = 0; rt->stats().waiting_blocking_threads < std::size_t(kJobs); ++waited) {
        ASSERT_LT(waited, 30000) << "the jobs never all waited";
        std::this_thread::sleep_for(1ms);
    }
    gate.cancel();
    for (auto& j : jobs) EXPECT_TRUE(j.join());
    EXPECT_EQ(ended.load(), kJobs);
    auto st = rt->stats();
    // Never more than the cap, but for any place granted over it after a while with none given
    // back (a busy machine may keep the running ones from ending that long).
    EXPECT_LE(peak.load(), kCap + int(st.over_cap_blocking_grants));
    EXPECT_GE(peak.load(), kCap);  // and they did run side by side
    EXPECT_LE(st.peak_running_blocking_threads, kCap + st.over_cap_blocking_grants);
    EXPECT_GE(st.peak_waiting_blocking_threads, std::size_t(kJobs));
    EXPECT_EQ(st.thread_limit_hits, 0u);
}

// With every place taken, a thread back from a wait and a queued job both wait in line. A place
// freed by a job that ended goes to the thread back from its wait (work in progress goes before
// new work); a place given up for a wait goes to the queued job (the waiter may wait for it).
TEST(Runtime, FreedPlaceGoesToAThreadBackFromAWaitAndAPlaceGivenUpToQueuedWork) {
    constexpr int kCap = 512;
    struct Case {
        bool holder_waits;  // the holder gives its place up for a wait instead of ending its job
        int returner_at, queued_at;
    };
    for (const Case c : {Case{false, 1, 2}, Case{true, 2, 1}}) {
        SCOPED_TRACE(c.holder_waits ? "given up for a wait" : "freed by a job that ended");
        auto rt = make_runtime(2, kNoStall);
        EnterRuntime enter(*rt);
        CancelSource gate, holder_gate;
        std::atomic<bool> release_one{false}, release_all{false};
        AtExit unblock{[&] {
            gate.cancel();
            holder_gate.cancel();
            release_one = release_all = true;
        }};
        std::atomic<int> order{0};
        int returner_at = 0, queued_at = 0;
        auto returner = spawn_blocking([&, tok = gate.token()] {
            (void)sleep_for(24h, tok);
            returner_at = ++order;
        });
        for (int waited = 0; rt->stats().waiting_blocking_threads < 1; ++waited) {
            ASSERT_LT(waited, 30000);
            std::this_thread::sleep_for(1ms);
        }
        std::latch all_running(kCap);
        std::vector<Task<void>> held;
        for (int i = 0; i < kCap; ++i) {
            std::atomic<bool>& release = i == 0 ? release_one : release_all;
            held.push_back(spawn_blocking([&all_running, &release, i, &c, tok = holder_gate.token()] {
                all_running.count_down();
                while (!release.load()) std::this_thread::sleep_for(1ms);  // unannounced: holds its place
                if (i == 0 && c.holder_waits) (void)sleep_for(24h, tok);
            }));
        }
        all_running.wait();
        gate.cancel();
        for (int waited = 0; rt->stats().returning_blocking_threads < 1; ++waited) {
            ASSERT_LT(waited, 30000) << "the returner never lined up for a place";
            std::this_thread::sleep_for(1ms);
        }
        auto queued = spawn_blocking([&] { queued_at = ++order; });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(order.load(), 0);  // neither runs while 512 do
        release_one = true;  // one place frees: one of the two runs, and when it ends the other
        for (int waited = 0; order.load() < 2; ++waited) {
            ASSERT_LT(waited, 30000) << "the freed place went to nobody";
            std::this_thread::sleep_for(1ms);
        }
        holder_gate.cancel();
        release_all = true;
        EXPECT_TRUE(queued.join());
        EXPECT_TRUE(returner.join());
        EXPECT_EQ(returner_at, c.returner_at);
        EXPECT_EQ(queued_at, c.queued_at);
        for (auto& t : held) EXPECT_TRUE(t.join());
        EXPECT_LE(rt->stats().peak_running_blocking_threads, std::size_t(kCap));
        EXPECT_EQ(rt->stats().over_cap_blocking_grants, 0u);
    }
}

// Places whose holders all block on something the pool cannot see (here a plain flag; in Python a
// lock, a semaphore or a queue) that only someone in line for a place can release: the line is
// taken to have stalled after a while with no place given back, and the oldest in line runs over
// the cap. Each shape is run beside its neutral twin, whose holders do not block: there nothing
// stalls and the cap holds exactly.
TEST(Runtime, StalledLineRunsTheOldestOverTheCapAndNeverHangs) {
    constexpr int kCap = 512;
    enum class Key { returner, queued, queued_behind_returners };
    struct Shape {
        Key key;        // who releases the holders
        int keys;       // how many of them (a lock: 1; a semaphore: several)
        bool blocked;   // false: the neutral twin
    };
    std::vector<Shape> shapes;
    for (Key key : {Key::returner, Key::queued, Key::queued_behind_returners})
        for (int keys : {1, 8})
            for (bool blocked : {true, false}) shapes.push_back({key, keys, blocked});
    for (const Shape sh : shapes) {
        SCOPED_TRACE(testing::Message() << "key " << int(sh.key) << " keys " << sh.keys << " blocked " << sh.blocked);
        auto rt = make_runtime(2);  // the default stall
        EnterRuntime enter(*rt);
        CancelSource gate;
        std::atomic<int> released{0}, running{0}, peak{0};
        std::atomic<bool> abandon{false};
        AtExit unblock{[&] {
            gate.cancel();
            abandon = true;
        }};
        auto count_in = [&] {
            const int now = ++running;
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
        };
        // The holders of the keys: back from their wait (returners) they release, or queued jobs.
        std::vector<Task<void>> keys;
        const bool returners_first = sh.key != Key::queued;
        if (returners_first) {
            for (int k = 0; k < sh.keys; ++k)
                keys.push_back(spawn_blocking([&, tok = gate.token(), release = sh.key == Key::returner] {
                    (void)sleep_for(24h, tok);
                    count_in();
                    if (release) ++released;
                    --running;
                }));
            for (int waited = 0; rt->stats().waiting_blocking_threads < std::size_t(sh.keys); ++waited) {
                ASSERT_LT(waited, 30000);
                std::this_thread::sleep_for(1ms);
            }
        }
        std::latch all_running(kCap);
        std::vector<Task<void>> held;
        for (int i = 0; i < kCap; ++i)
            held.push_back(spawn_blocking([&, blocked = sh.blocked] {
                count_in();
                all_running.count_down();
                // Unannounced: it holds its place until a key is released (the twin: at once).
                const auto give_up = std::chrono::steady_clock::now() + 120s;
                while (blocked && released.load() == 0 && !abandon.load() && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(1ms);
                --running;
            }));
        if (sh.blocked) all_running.wait();
        if (returners_first) gate.cancel();  // the key holders come back to a full pool
        if (sh.key != Key::returner)
            for (int k = 0; k < sh.keys; ++k)
                keys.push_back(spawn_blocking([&] {
                    count_in();
                    ++released;
                    --running;
                }));
        for (auto& t : keys) EXPECT_TRUE(t.join());
        for (auto& t : held) EXPECT_TRUE(t.join());
        EXPECT_GT(released.load(), 0);
        const auto st = rt->stats();
        EXPECT_LE(peak.load(), kCap + int(st.over_cap_blocking_grants));
        EXPECT_LE(st.peak_running_blocking_threads, kCap + st.over_cap_blocking_grants);
        if (sh.blocked) {
            EXPECT_GE(st.over_cap_blocking_grants, 1u);  // nothing would run without it
        }

        if (!sh.blocked) continue;
        // Once places turn over again, the cap holds: 1,500 short jobs never run more than 512 at
        // once, but for places granted over it in a further stall of this busy machine.
        const auto grants_before = st.over_cap_blocking_grants;
        running = 0;
        peak = 0;
        std::vector<Task<void>> wave;
        for (int i = 0; i < 1500; ++i)
            wave.push_back(spawn_blocking([&] {
                count_in();
                std::this_thread::sleep_for(2ms);
                --running;
            }));
        for (auto& t : wave) EXPECT_TRUE(t.join());
        EXPECT_LE(peak.load(), kCap + int(rt->stats().over_cap_blocking_grants - grants_before));
    }
}

// A thread back from its wait is work in progress: while new work keeps the queue full (each short
// job queues the next), it gets the next place a job frees, not the one after the queue empties.
TEST(Runtime, ThreadBackFromAWaitIsNotStarvedByNewWork) {
    constexpr int kCap = 512;
    auto rt = make_runtime(2, kNoStall);
    EnterRuntime enter(*rt);
    CancelSource gate;
    std::atomic<bool> returner_ran{false}, feeding{true};
    AtExit unblock{[&] {
        gate.cancel();
        feeding = false;
    }};
    auto returner = spawn_blocking([&, tok = gate.token()] {
        (void)sleep_for(24h, tok);
        returner_ran = true;
    });
    for (int waited = 0; rt->stats().waiting_blocking_threads < 1; ++waited) {
        ASSERT_LT(waited, 30000);
        std::this_thread::sleep_for(1ms);
    }
    // The feeder: 800 chains of short jobs, each queueing its successor until the returner ran (or
    // a minute passed: the test then fails), so the queue never empties meanwhile.
    std::atomic<int> fed{0};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    struct Chain {
        Runtime* rt;
        std::atomic<bool>* feeding;
        std::atomic<bool>* returner_ran;
        std::atomic<int>* fed;
        std::chrono::steady_clock::time_point give_up;
        void operator()() const {
            std::this_thread::sleep_for(1ms);
            ++*fed;
            if (feeding->load() && !returner_ran->load() && std::chrono::steady_clock::now() < give_up)
                rt->submit_blocking(*this);
        }
    };
    for (int i = 0; i < 800; ++i) rt->submit_blocking(Chain{rt.get(), &feeding, &returner_ran, &fed, give_up});
    for (int waited = 0; fed.load() < 4 * kCap; ++waited) {
        ASSERT_LT(waited, 60000);
        std::this_thread::sleep_for(1ms);
    }
    gate.cancel();  // the returner comes back to a full pool with work queued
    EXPECT_TRUE(returner.join());
    EXPECT_TRUE(std::chrono::steady_clock::now() < give_up) << "the returner ran only once the new work stopped";
    feeding = false;
    for (int waited = 0; rt->stats().running_blocking_threads > 0; ++waited) {
        ASSERT_LT(waited, 60000);
        std::this_thread::sleep_for(1ms);
    }
}


// A job that a thread of the pool waits for is work in progress: with every place held and work
// from outside queued, it runs on the waiting thread when only the task's own end could end that
// wait, and otherwise (a time-out of the wait's own) gets the place the waiter gives up; either
// way before the work from outside. The twin, the same job from outside that nobody waits for,
// keeps its turn behind the work queued before it.
TEST(Runtime, JobAPoolThreadWaitsForRunsBeforeWorkFromOutside) {
    constexpr int kCap = 512;
    constexpr int kOutside = 50;
    const int threads_before = live_threads();
    AtExit gone{[&] { wait_for_threads_gone(threads_before); }};
    enum class Wait { join, join_with_its_parent, join_next, join_with_a_time_out, nobody };
    struct Case {
        Wait wait;
        bool on_the_waiter;  // run inline by the waiting thread
    };
    for (const Case c : {Case{Wait::join, true}, Case{Wait::join_with_its_parent, true}, Case{Wait::join_next, true},
                         Case{Wait::join_with_a_time_out, false}, Case{Wait::nobody, false}}) {
        SCOPED_TRACE(testing::Message() << "wait " << int(c.wait));
        auto rt = make_runtime(2, kNoStall);
        EnterRuntime enter(*rt);
        std::atomic<bool> release{false}, outside_queued{false};
        AtExit unblock{[&] { release = outside_queued = true; }};
        std::atomic<int> order{0}, job_at{0}, first_outside_at{0};
        std::thread::id waiter_thread, job_thread;
        auto job = [&] {
            job_thread = std::this_thread::get_id();
            job_at = ++order;
        };
        std::latch all_running(kCap);
        std::vector<Task<void>> held;
        for (int i = 0; i < kCap - 1; ++i)
            held.push_back(spawn_blocking([&] {
                all_running.count_down();
                while (!release.load()) std::this_thread::sleep_for(1ms);  // unannounced: holds its place
            }));
        // The last place's holder starts the job once work from outside is queued, and waits for it.
        auto waiter = spawn_blocking([&] {
            all_running.count_down();
            while (!outside_queued.load()) std::this_thread::sleep_for(1ms);
            waiter_thread = std::this_thread::get_id();
            switch (c.wait) {
                case Wait::join: EXPECT_TRUE(spawn_blocking(job).join()); break;
                case Wait::join_with_its_parent: {
                    CancelSource call;
                    EXPECT_TRUE(spawn_blocking(job, call.token()).join(call.token()));
                    break;
                }
                case Wait::join_next: {
                    TaskSet<void> set;
                    set.spawn_blocking(job);
                    auto done = set.join_next();
                    EXPECT_TRUE(done && done->result);
                    break;
                }
                case Wait::join_with_a_time_out: {
                    auto limit = CancelSource::with_timeout(1h);
                    EXPECT_TRUE(spawn_blocking(job).join(limit.token()));
                    break;
                }
                case Wait::nobody: break;
            }
        });
        all_running.wait();
        std::vector<Task<void>> outside;
        for (int i = 0; i < kOutside; ++i)
            outside.push_back(spawn_blocking([&] {
                const int at = ++order;
                int none = 0;
                first_outside_at.compare_exchange_strong(none, at);
            }));
        Task<void> twin;
        if (c.wait == Wait::nobody) twin = spawn_blocking(job);
        outside_queued = true;
        // One place turns over (the waiter's) until the job ran; then every holder lets go.
        for (int waited = 0; job_at.load() == 0; ++waited) {
            ASSERT_LT(waited, 30000) << "the job never ran";
            std::this_thread::sleep_for(1ms);
        }
        release = true;
        EXPECT_TRUE(waiter.join());
        if (twin.valid()) EXPECT_TRUE(twin.join());
        for (auto& t : outside) EXPECT_TRUE(t.join());
        for (auto& t : held) EXPECT_TRUE(t.join());
        if (c.wait == Wait::nobody) {
            EXPECT_EQ(job_at.load(), kOutside + 1);
        } else {
            EXPECT_EQ(job_at.load(), 1);
            EXPECT_EQ(first_outside_at.load(), 2);
        }
        if (c.wait != Wait::nobody) EXPECT_EQ(job_thread == waiter_thread, c.on_the_waiter);
        EXPECT_LE(rt->stats().peak_running_blocking_threads, std::size_t(kCap));
        EXPECT_EQ(rt->stats().over_cap_blocking_grants, 0u);
    }
}

// Parties that wait for one another without the pool seeing it (a barrier in Python). Each waits
// until all arrived, or until `give_up`.
struct Rendezvous {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool abandoned = false;
    bool meet(int parties, std::chrono::steady_clock::time_point give_up) {
        std::unique_lock lk(m);
        if (++arrived == parties) cv.notify_all();
        return cv.wait_until(lk, give_up, [&] { return arrived >= parties || abandoned; }) && arrived >= parties;
    }
    void abandon() {
        std::lock_guard g(m);
        abandoned = true;
        cv.notify_all();
    }
    int count() {
        std::lock_guard g(m);
        return arrived;
    }
};

// A rendezvous of more jobs than places: every holder waits, idle, for the ones in line. While the
// pool sits idle each grant over the cap comes sooner than the one before, so 1,000 parties past
// the cap meet within seconds, not 1,000 stalls (over four minutes; they give up after two). The
// twin holds every place busy on the processors for a while: there the stall stays whole, and
// only a few places are granted over the cap.
TEST(Runtime, StalledLineGrantsComeSoonerOnlyWhileThePoolSitsIdle) {
    constexpr int kCap = 512;
    const int threads_before = live_threads();
    AtExit gone{[&] { wait_for_threads_gone(threads_before); }};
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy holders" : "a rendezvous");
        auto rt = make_runtime(2);  // the default stall
        EnterRuntime enter(*rt);
        if (!busy) {
            constexpr int kParties = kCap + 1000;
            Rendezvous meeting;
            AtExit unblock{[&] { meeting.abandon(); }};
            const auto give_up = std::chrono::steady_clock::now() + 120s;
            std::vector<Task<bool>> parties;
            for (int i = 0; i < kParties; ++i)
                parties.push_back(spawn_blocking([&] { return meeting.meet(kParties, give_up); }));
            int met = 0;
            for (auto& t : parties) met += t.join().value_or(false);
            EXPECT_EQ(met, kParties);
            EXPECT_GE(rt->stats().over_cap_blocking_grants, std::size_t(kParties - kCap));
            continue;
        }
        // Each holder spins on a processor for 0.6 s, with work queued behind them.
        std::latch all_running(kCap);
        std::vector<Task<void>> held;
        for (int i = 0; i < kCap; ++i)
            held.push_back(spawn_blocking([&all_running] {
                all_running.count_down();
                const auto until = std::chrono::steady_clock::now() + 600ms;
                while (std::chrono::steady_clock::now() < until) {
                }
            }));
        all_running.wait();
        std::vector<Task<void>> queued;
        for (int i = 0; i < 64; ++i) queued.push_back(spawn_blocking([] {}));
        for (auto& t : held) EXPECT_TRUE(t.join());
        for (auto& t : queued) EXPECT_TRUE(t.join());
        // 0.6 s is two whole stalls; a loaded machine may stretch it a little.
        EXPECT_LE(rt->stats().over_cap_blocking_grants, 6u);
    }
}

// A runtime of 2 workers and a `stall` (10 ms unless given) under a limit of `limit` threads that
// is only read (the OS refuses none), counting its readings of the limit in `reads` when given.
auto runtime_under_a_limit(std::size_t limit, std::atomic<int>* reads = nullptr,
                           std::chrono::milliseconds stall = 10ms) {
    return Runtime::create(2, stall, [limit, reads]() -> std::optional<ThreadBudget> {
        if (reads) ++*reads;
        return ThreadBudget{limit, std::size_t(live_threads())};
    });
}

// Where the limit on threads stands for a rendezvous of more blocking jobs than places: far away;
// `room` threads away as read (the OS refusing none); or set by the OS itself (an address-space
// cap leaving room for a few thread stacks, put on once the places are held and the line formed).
enum class Limit { far, read, refusing };

// Under a limit only read that leaves the rendezvous room in the runtime's share, the jobs in
// line wait while the pool spends the headroom a thread at a time, and all meet: a reading never
// fails work, and no error names a refusal that did not happen. Under the OS's refusal the rendezvous cannot meet: the line waits, as in a pool of the
// threads the system gave, however long (here past what an old give-up allowed), trying one thread
// a stall's while at most, until the parties' own time-out ends it; then every task ends as its
// code says, none with a refusal's error. Returns 0 when so. Run in a process of its own, where no
// other test's threads come or go.
int rendezvous_scenario(Limit limit) {
    constexpr int kCap = 512;
    const int parties = limit == Limit::refusing ? kCap + 100 : kCap + 300;
    auto made = limit == Limit::refusing ? Runtime::create(2, 10ms, [] { return std::optional<ThreadBudget>(); })
                                         : runtime_under_a_limit(std::size_t(live_threads() + (limit == Limit::far ? 5000 : 900)));
    if (!made) return 10;
    auto& rt = *made;
    EnterRuntime enter(*rt);
    Rendezvous meeting;
    AtExit unblock{[&] { meeting.abandon(); }};
    auto [tx, rx] = Channel<int>::bounded(std::size_t(parties));
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    std::vector<Task<bool>> tasks;
    auto party = [&] {
        tasks.push_back(spawn_blocking([&meeting, parties, give_up, tx = tx] {
            const bool met = meeting.meet(parties, give_up);
            (void)tx.send(1);
            return met;
        }));
    };
    rlimit before{};
    if (getrlimit(RLIMIT_AS, &before) != 0) return 11;
    if (limit == Limit::refusing) {
        // Every place held and one granted over the cap (the line's watcher is up), then the cap.
        for (int i = 0; i <= kCap; ++i) party();
        for (int waited = 0; meeting.count() <= kCap; ++waited) {
            if (waited == 60000) return 11;
            std::this_thread::sleep_for(1ms);
        }
        rlimit lim{address_space_bytes() + (96u << 20), before.rlim_max};
        if (setrlimit(RLIMIT_AS, &lim) != 0) return 11;
    }
    while (int(tasks.size()) < parties) party();
    { auto drop = std::move(tx); }
    if (limit == Limit::refusing) {
        // Refused, the line waits: past twice the old give-up (120 stalls), then the
        // parties' own time-out.
        for (int waited = 0; rt->stats().thread_limit_hits == 0; ++waited) {
            if (waited == 60000) return 19;
            std::this_thread::sleep_for(1ms);
        }
        const auto refused_at = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(300 * 10ms);
        for (auto& t : tasks)
            if (t.finished()) return 20;
        if (rt->stats().thread_limit_hits > std::uint64_t(2 + (std::chrono::steady_clock::now() - refused_at) / 10ms))
            return 21;
        meeting.abandon();
    }
    int met = 0, refused = 0, other = 0;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {  // the line's last first
        auto r = it->join();
        if (r)
            met += *r;
        else if (r.error().kind == JoinError::Kind::no_thread &&
                 r.error().text.starts_with("runtime: the operating system refused a thread to run a blocking task: "))
            ++refused;
        else
            ++other;
    }
    if (limit == Limit::refusing && setrlimit(RLIMIT_AS, &before) != 0) return 11;
    if (other != 0) return 12;
    int sent = 0;
    Status end = Status::ok;
    for (;;) {
        auto got = rx.recv();
        if (!got) {
            end = got.error();
            break;
        }
        ++sent;
    }
    const auto st = rt->stats();
    if (limit != Limit::refusing) {
        if (met != parties || refused != 0 || end != Status::closed) return 13;
        if (st.thread_limit_hits != 0) return 14;
        if (limit == Limit::read && st.threads_into_headroom == 0) return 15;
        return 0;
    }
    if (refused != 0 || sent != parties) return 16;
    if (end != Status::closed) return 17;
    if (st.thread_limit_hits == 0) return 18;
    return 0;
}

// Jobs that hold their places on what the pool cannot see, under a limit on the process's threads
// `room` threads away (only read: the OS refuses none): the pool stops a headroom short of the
// limit (the threads left to the program), whether the limit lies past the cap (growth over it
// stops) or below it. Where the jobs make no progress (they wait idle for all of them), it spends
// the headroom a thread at a time: one a stall's while, while the line is longer than the room
// left (the jobs in line wait on, and the program keeps its threads); at once where the line fits
// (the rendezvous meets). The twin's limit is far away. Returns 0 when so. Run in a process of its
// own, where no other test's threads come or go meanwhile.
enum class Line { longer, fits, far };

// Waits (a minute at most) until `rt` started a thread into the headroom or all `parties` met. The
// time it did, or nullopt after the minute.
std::optional<std::chrono::steady_clock::time_point> into_the_headroom(Runtime& rt, Rendezvous& meeting,
                                                                       int parties) {
    for (int waited = 0; rt.stats().threads_into_headroom == 0 && meeting.count() < parties; ++waited) {
        if (waited == 60000) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::steady_clock::now();
}

// A line longer than the room left, from `at_line` on: threads go into the headroom a stall's while
// apart (the first at the pace over the cap), no faster (a slower machine only starts fewer), the
// program keeps the rest, and the line has not met. 0 when so, else the scenario's code.
int spends_the_headroom_a_stall_apart(Runtime& rt, std::size_t limit, std::chrono::steady_clock::time_point at_line,
                                      std::chrono::milliseconds stall, Rendezvous& meeting, int parties) {
    for (int look = 0; look < 2; ++look) {
        std::this_thread::sleep_for(200ms);
        const auto st = rt.stats();
        const auto paced = std::size_t(2 + (std::chrono::steady_clock::now() - at_line) / stall);
        if (st.threads_into_headroom > paced) return 12;
        if (std::size_t(live_threads()) + thread_headroom(limit) > limit + 1 + st.threads_into_headroom) return 13;
    }
    return meeting.count() >= parties ? 14 : 0;
}

int headroom_scenario(int room, int jobs, Line line) {
    constexpr int kCap = 512;
    constexpr auto kStall = 250ms;
    const std::size_t limit = std::size_t(live_threads() + room);
    // The pool's line: where the headroom begins, less the threads there are already.
    if (jobs < 0) jobs = int(limit - thread_headroom(limit)) - live_threads() + 10;
    std::atomic<int> reads{0};
    auto made = runtime_under_a_limit(limit, &reads, kStall);
    if (!made) return 10;
    auto& rt = *made;
    EnterRuntime enter(*rt);
    // The jobs wait, idle, for all of them (or the release): waits that poll would keep a pool of
    // a thousand threads busy, and a busy pool grants places over its cap slowly.
    Rendezvous meeting;
    AtExit unblock{[&] { meeting.abandon(); }};
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    std::vector<Task<void>> held;
    for (int i = 0; i < jobs; ++i)
        held.push_back(spawn_blocking([&meeting, jobs, give_up] { (void)meeting.meet(jobs, give_up); }));
    const auto at_line = into_the_headroom(*rt, meeting, jobs);
    if (!at_line) return 11;
    if (line == Line::longer) {
        if (int bad = spends_the_headroom_a_stall_apart(*rt, limit, *at_line, kStall, meeting, jobs)) return bad;
        if (jobs > kCap && rt->stats().over_cap_blocking_grants == 0) return 15;
        meeting.abandon();
    }
    for (auto& t : held)
        if (!t.join()) return 16;
    if (meeting.count() != jobs) return 17;
    const auto st = rt->stats();
    if (st.thread_limit_hits != 0) return 18;
    if (line == Line::fits && st.threads_into_headroom == 0) return 19;
    // Read now and then as the pool nears the limit or grows past its cap: not once per thread.
    if (reads.load() == 0 || reads.load() >= jobs / 4) return 20;
    return 0;
}

// A line far longer than the room a limit on threads leaves (only read), with a watcher that
// grants a place every millisecond, past the pace at which a busy machine would: the pool spends
// the headroom and stops at the reserve, however long the line waits, and the work waits (nothing
// fails, nothing is refused); released, it all ends. Returns 0 when so; run in a process of its own.
int reserve_scenario(int room) {
    const std::size_t limit = std::size_t(live_threads() + room);
    const std::size_t reserve = thread_reserve(limit);
    auto made = runtime_under_a_limit(limit, nullptr, 1ms);
    if (!made) return 10;
    auto& rt = *made;
    EnterRuntime enter(*rt);
    const int jobs = room + 200;  // more than could ever meet
    Rendezvous meeting;
    AtExit unblock{[&] { meeting.abandon(); }};
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    std::vector<Task<bool>> held;
    for (int i = 0; i < jobs; ++i)
        held.push_back(spawn_blocking([&meeting, jobs, give_up] { return meeting.meet(jobs, give_up); }));
    long peak = 0;
    for (int look = 0; look < 600; ++look) {
        std::this_thread::sleep_for(5ms);
        peak = std::max(peak, long(live_threads()));
    }
    // At the reserve, and not a thread into it.
    if (std::size_t(peak) + reserve > limit) return 11;
    if (std::size_t(peak) + reserve + kWatcherRoom + 8 < limit) return 12;
    const auto st = rt->stats();
    if (st.threads_into_headroom == 0 || st.threads_held_back == 0) return 13;
    meeting.abandon();
    for (auto& t : held)
        if (!t.join()) return 14;
    return rt->stats().thread_limit_hits == 0 ? 0 : 15;
}

// Core workers that block (a model call in a BlockingScope) under a limit on threads `room` away
// (only read): their replacements stop a headroom short of it, no wait fails (the work queued
// behind them waits for a worker back from its wait), and where the queue makes no progress (the
// tasks wait for all of them) the core pool spends the headroom a thread at a time: slowly while
// the queue is longer than the room left, at once where it fits (the rendezvous meets). The twin's
// limit is far away. Returns 0 when so; run in a process of its own.
int core_headroom_scenario(int room, int tasks, Line line) {
    constexpr auto kStall = 250ms;
    const std::size_t limit = std::size_t(live_threads() + room);
    if (tasks < 0) tasks = int(limit - thread_headroom(limit)) - live_threads() + 10;
    auto made = runtime_under_a_limit(limit, nullptr, kStall);
    if (!made) return 10;
    auto& rt = *made;
    Rendezvous meeting;
    AtExit unblock{[&] { meeting.abandon(); }};
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    std::atomic<int> failed{0};
    TaskSet<bool> set(CancelToken(), rt.get());
    for (int i = 0; i < tasks; ++i)
        set.spawn([&, tasks, give_up] {
            BlockingScope scope;
            if (!scope.ok()) {
                ++failed;
                return false;
            }
            return meeting.meet(tasks, give_up);
        });
    const auto at_line = into_the_headroom(*rt, meeting, tasks);
    if (!at_line) return 11;
    if (line == Line::longer) {
        if (int bad = spends_the_headroom_a_stall_apart(*rt, limit, *at_line, kStall, meeting, tasks)) return bad;
        meeting.abandon();
    }
    int met = 0, ended = 0;
    while (auto d = set.join_next()) {
        ++ended;
        met += d->result && *d->result;
    }
    if (ended != tasks || failed.load() != 0) return 15;
    if (line != Line::longer && met != tasks) return 16;
    const auto st = rt->stats();
    if (st.thread_limit_hits != 0) return 17;
    if (line == Line::fits && st.threads_into_headroom == 0) return 18;
    return 0;
}

// The directories of the pids cgroups of a process, over the shapes of mount table and group list
// a host, a container (a mount showing a sub-tree only) and a cgroup v2 system give.
TEST(ThreadBudget, PidsCgroupDirsFollowTheMountsAndEachAncestor) {
    const std::string v1 = "40 32 0:37 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n";
    const std::string v1_named = "41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n";
    const std::string v2 = "42 32 0:39 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1_sub = "40 32 0:37 /docker/abc /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids,cpu\n";
    const std::string escaped = "40 32 0:37 / /mnt/my\\040pids rw - cgroup cgroup rw,pids\n";
    struct Case {
        std::string mountinfo, cgroup;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {v1 + v1_named, "9:name=systemd:/x\n8:pids:/a/b\n0::/\n",
         {"/sys/fs/cgroup/pids/a/b", "/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids"}},
        {v1, "8:pids:/\n", {"/sys/fs/cgroup/pids"}},
        {v1, "8:cpu,pids:/a/\n", {"/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids"}},
        {v1_named, "8:pids:/a\n", {}},                       // no pids hierarchy mounted
        {v1, "9:name=systemd:/a\n", {}},                     // not in one
        {v2, "0::/user.slice/s\n", {"/sys/fs/cgroup/user.slice/s", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
        {v2 + v1, "8:pids:/p\n0::/q\n", {"/sys/fs/cgroup/q", "/sys/fs/cgroup", "/sys/fs/cgroup/pids/p",
                                           "/sys/fs/cgroup/pids"}},
        {v1_sub, "8:pids:/docker/abc/w\n", {"/sys/fs/cgroup/pids/w", "/sys/fs/cgroup/pids"}},
        {v1_sub, "8:pids:/docker/abcd\n", {}},               // outside what the mount shows
        {v1_sub, "8:pids:/other\n", {}},
        {escaped, "8:pids:/a\n", {}},
        {"garbage\n" + v1 + "40 32\n", "x\n8:pids\n8:pids:/a\n:::\n", {"/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountinfo + c.cgroup);
        EXPECT_EQ(detail::pids_cgroup_dirs(c.mountinfo, c.cgroup), c.want);
    }
    // This process's own reading, where it finds a limit: its threads count against it.
    if (auto b = read_thread_budget()) {
        EXPECT_GE(b->in_use, std::size_t(live_threads()));
    }
}

// Blocks worker after worker, each in a wait on the program (what it does next: no worker comes
// back by itself), under an address-space cap with room for a few thread stacks only, until the OS
// refuses a replacement; returns 0 when that wait failed at once with the OS error, every task still
// ended, and the runtime works on.
int refused_thread_scenario() {
    auto made = Runtime::create(1);
    if (!made) return 10;
    Runtime& rt = **made;
    constexpr int kTasks = 400;
    std::atomic<int> refused{0}, bad_error{0};
    CancelSource release;
    TaskSet<void> set(CancelToken(), &rt);
    const rlim_t cap = address_space_bytes() + (96u << 20);
    rlimit lim{cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 11;
    for (int i = 0; i < kTasks; ++i) {
        set.spawn([&, tok = release.token()] {
            BlockingScope scope(WaitOn::program);
            if (!scope.ok()) {
                if (scope.status() != Status::no_thread || (scope.os_error() != EAGAIN && scope.os_error() != ENOMEM))
                    ++bad_error;
                ++refused;
                return;
            }
            (void)sleep_for(24h, tok);
        });
    }
    for (int waited = 0; refused.load() == 0; ++waited) {
        if (waited == 30000) return 12;  // never refused
        std::this_thread::sleep_for(1ms);
    }
    release.cancel();
    int joined = 0;
    while (auto d = set.join_next()) joined += d->result.has_value();
    if (joined != kTasks) return 13;
    if (bad_error.load() != 0) return 14;
    if (rt.stats().thread_limit_hits == 0) return 15;
    auto again = spawn_on(rt, [] { return 7; }).join();
    return again && *again == 7 ? 0 : 16;
}

// Every place held on what the pool cannot see and work in line, under an address-space cap that
// leaves room for a few more thread stacks, with no limit on threads the pool can read: the stall
// grants start threads until the OS refuses one, and then try one a stall's while at the most (not
// one per grant, nor in a loop: a slower machine only tries fewer). Once the holders end, the line
// runs: returns 0 when so.
int refused_growth_scenario() {
    constexpr int kCap = 512;
    constexpr int kQueued = 400;
    constexpr auto kStall = 100ms;
    auto made = Runtime::create(2, kStall, [] { return std::optional<ThreadBudget>(); });
    if (!made) return 10;
    Runtime& rt = **made;
    EnterRuntime enter(rt);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::latch all_running(kCap);
    auto hold = [&] {
        ++ran;
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (!release.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    };
    std::vector<Task<void>> jobs;
    for (int i = 0; i < kCap; ++i)
        jobs.push_back(spawn_blocking([&] {
            all_running.count_down();
            hold();
        }));
    all_running.wait();
    rlimit before{};
    if (getrlimit(RLIMIT_AS, &before) != 0) return 11;
    rlimit lim{address_space_bytes() + (96u << 20), before.rlim_max};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 11;
    for (int i = 0; i < kQueued; ++i) jobs.push_back(spawn_blocking(hold));
    for (int waited = 0; rt.stats().thread_limit_hits == 0; ++waited) {
        if (waited == 60000) return 12;  // never refused
        std::this_thread::sleep_for(1ms);
    }
    // Ten stalls' while: a retry per grant would be refused hundreds of times meanwhile.
    const auto refused_at = std::chrono::steady_clock::now();
    const std::size_t refused_threads = rt.stats().blocking_threads;
    std::this_thread::sleep_for(1s);
    const auto st = rt.stats();
    if (st.thread_limit_hits > std::uint64_t(2 + (std::chrono::steady_clock::now() - refused_at) / kStall)) return 13;
    // And no thread started meanwhile: the address space has no room for one.
    if (st.blocking_threads > refused_threads) return 14;
    release = true;
    if (setrlimit(RLIMIT_AS, &before) != 0) return 15;
    for (auto& t : jobs)
        if (!t.join()) return 16;
    return ran.load() == kCap + kQueued ? 0 : 17;
}

// A sender back from its wait on a full channel, with every place taken, waits for one without
// the channel's lock: the running threads that take that lock go on, end, and free the place.
// Were the lock held, they would wait on it and the sender on them; the alarm ends that hang.
int returner_scenario() {
    alarm(120);
    auto made = Runtime::create(2, kNoStall);
    if (!made) return 10;
    Runtime& rt = **made;
    EnterRuntime enter(rt);
    constexpr int kCap = 512;
    auto [tx, rx] = Channel<int>::bounded(1);
    if (tx.try_send(0) != Status::ok) return 11;
    auto sender = spawn_blocking([tx = tx] { return tx.send(1) == Status::ok; });
    for (int waited = 0; rt.stats().waiting_blocking_threads < 1; ++waited) {
        if (waited == 30000) return 12;
        std::this_thread::sleep_for(1ms);
    }
    std::latch all_running(kCap);
    std::atomic<bool> go{false};
    std::vector<Task<void>> users;
    for (int i = 0; i < kCap; ++i) {
        users.push_back(spawn_blocking([&all_running, &go, tx = tx] {
            all_running.count_down();
            while (!go.load()) std::this_thread::sleep_for(1ms);
            for (int k = 0; k < 20; ++k) {
                (void)tx.is_closed();  // the channel's lock, taken holding a place
                std::this_thread::sleep_for(1ms);
            }
        }));
    }
    all_running.wait();
    if (rx.recv().value_or(-1) != 0) return 13;  // room: the sender comes back to find no place free
    for (int waited = 0; rt.stats().returning_blocking_threads < 1; ++waited) {
        if (waited == 30000) return 14;
        std::this_thread::sleep_for(1ms);
    }
    go = true;
    for (auto& u : users)
        if (!u.join()) return 15;
    if (!sender.join().value_or(false)) return 16;
    if (rx.recv().value_or(-1) != 1) return 17;
    if (rt.stats().peak_running_blocking_threads > std::size_t(kCap)) return 18;
    return 0;
}

TEST(RuntimeDeathTest, ThreadBackFromAWaitLinesUpForAPlaceWithoutTheWaitsLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(returner_scenario()), ::testing::ExitedWithCode(0), "");
}

// When the operating system refuses the replacement thread (here: no address space left for its
// stack), the wait fails at once with the OS error instead of hanging or ending the process.
// Run in a fresh process: one forked from this one could reuse the stacks of threads it had.
TEST(RuntimeDeathTest, RefusedReplacementThreadFailsTheWait) {
    if (kSanitized) GTEST_SKIP() << "an address-space cap starves the sanitizer's own maps";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(refused_thread_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, RendezvousPastTheThreadLimitWaitsUnlessTheSystemRefuses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Limit limit : {Limit::far, Limit::read, Limit::refusing}) {
        if (limit == Limit::refusing && kSanitized) continue;  // an address-space cap starves the sanitizer
        SCOPED_TRACE(testing::Message() << "limit " << int(limit));
        EXPECT_EXIT(_exit(rendezvous_scenario(limit)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(RuntimeDeathTest, PoolStopsAHeadroomShortOfTheThreadLimitAndSpendsItOnlyWhereWorkMakesNoProgress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kCap = 512;
    struct Shape {
        int room, jobs;  // jobs -1: ten past where the headroom begins
        Line line;
    };
    for (const Shape sh : {Shape{600, kCap + 700, Line::longer}, Shape{300, 400, Line::longer},
                           Shape{600, -1, Line::fits}, Shape{300, -1, Line::fits}, Shape{5000, kCap + 700, Line::far}}) {
        SCOPED_TRACE(testing::Message() << "a limit " << sh.room << " threads away, " << sh.jobs << " jobs");
        EXPECT_EXIT(_exit(headroom_scenario(sh.room, sh.jobs, sh.line)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(RuntimeDeathTest, PoolStopsAtTheReserveHoweverLongItsLineWaits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int room : {300, 700}) {
        SCOPED_TRACE(testing::Message() << "a limit " << room << " threads away");
        EXPECT_EXIT(_exit(reserve_scenario(room)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(RuntimeDeathTest, BlockedWorkersReplacementsStopAHeadroomShortOfTheThreadLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Shape {
        int room, tasks;
        Line line;
    };
    for (const Shape sh : {Shape{300, 400, Line::longer}, Shape{300, -1, Line::fits}, Shape{5000, 400, Line::far}}) {
        SCOPED_TRACE(testing::Message() << "a limit " << sh.room << " threads away, " << sh.tasks << " tasks");
        EXPECT_EXIT(_exit(core_headroom_scenario(sh.room, sh.tasks, sh.line)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(RuntimeDeathTest, RefusedThreadStopsGrowthOverTheCap) {
    if (kSanitized) GTEST_SKIP() << "an address-space cap starves the sanitizer's own maps";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(refused_growth_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(TaskSet, ResultsComeInCompletionOrder) {
    auto rt = make_runtime(2);
    std::vector<Semaphore> gates(3, Semaphore(0));
    for (auto& g : gates) g = Semaphore(0);
    TaskSet<std::string> set(CancelToken(), rt.get());
    for (int i = 0; i < 3; ++i)
        set.spawn_blocking([g = gates[i], i] {
            auto p = g.acquire();
            if (i == 1) throw std::runtime_error("one failed");
            return std::to_string(i);
        });
    std::vector<std::size_t> order;
    for (int i : {2, 0, 1}) {
        gates[i].add_permits(1);
        auto d = set.join_next();
        ASSERT_TRUE(d);
        order.push_back(d->index);
        if (d->index == 1)
            EXPECT_EQ(d->result.error().text, "task panicked: one failed");
        else
            EXPECT_EQ(*d->result, std::to_string(d->index));
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(set.join_next().error(), Status::closed);
}

TEST(TaskSet, DroppingCancelsUnfinishedTasks) {
    auto rt = make_runtime(2);
    auto [tx, rx] = Channel<Status>::unbounded();
    std::latch started(4);
    {
        TaskSet<void> set(CancelToken(), rt.get());
        for (int i = 0; i < 4; ++i)
            set.spawn_blocking([tx, &started](const CancelToken& tok) {
                started.count_down();
                tx.send(sleep_for(24h, tok));
            });
        started.wait();
    }
    tx = Sender<Status>();  // the channel closes once every task has let its sender go
    int n = 0;
    while (auto r = rx.recv()) {
        EXPECT_EQ(*r, Status::cancelled);
        ++n;
    }
    EXPECT_EQ(n, 4);
}

TEST(TaskSet, WaitHonoursToken) {
    auto rt = make_runtime(2);
    TaskSet<int> set(CancelToken(), rt.get());
    Semaphore never(0);
    set.spawn_gated(never, [] { return 1; });
    auto r = set.join_next(CancelSource::with_timeout(5ms).token());
    EXPECT_EQ(r.error(), Status::deadline);
    EXPECT_EQ(set.size(), 1u);
}

// 10,000 tasks bounded by 4 permits: at most 4 run at once, and waiting for a permit holds no
// thread, so the pool never grows past its workers.
TEST(Semaphore, GatedTasksHoldNoThreadWhileWaiting) {
    constexpr int kTasks = 10000;
    auto rt = make_runtime(2);
    Semaphore sem(4);
    std::atomic<int> running{0}, peak{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    TaskSet<int> set(CancelToken(), rt.get());
    for (int i = 0; i < kTasks; ++i) {
        set.spawn_gated(sem, [&, i] {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            {
                std::lock_guard g(m);
                threads.insert(std::this_thread::get_id());
            }
            --running;
            return i;
        });
    }
    std::vector<bool> seen(kTasks);
    int n = 0;
    while (auto d = set.join_next()) {
        ASSERT_TRUE(d->result);
        EXPECT_EQ(*d->result, static_cast<int>(d->index));
        EXPECT_FALSE(seen[d->index]);
        seen[d->index] = true;
        ++n;
    }
    EXPECT_EQ(n, kTasks);
    EXPECT_LE(peak.load(), 4);
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(rt->stats().peak_worker_threads, 2u);
    EXPECT_EQ(sem.available(), 4u);
}

// Gated blocking tasks: the thread on which a task ends takes the next one its permit starts, so
// the blocking pool stays at the permit count instead of starting a thread for each released permit
// while the finishing thread is still busy.
TEST(Semaphore, GatedBlockingTasksReuseTheFinishingThread) {
    constexpr int kTasks = 2000;
    auto rt = make_runtime(2);
    Semaphore sem(0);  // every task queued first: from then on only ending tasks start others
    TaskSet<int> set(CancelToken(), rt.get());
    for (int i = 0; i < kTasks; ++i) {
        set.spawn_gated_blocking(sem, [i] {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return i;
        });
    }
    sem.add_permits(4);
    int n = 0;
    while (auto d = set.join_next()) {
        ASSERT_TRUE(d->result);
        ++n;
    }
    EXPECT_EQ(n, kTasks);
    EXPECT_LE(rt->stats().peak_blocking_threads, 4u);
    EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, FifoAcrossBlockingWaitersAndGatedJobs) {
    auto rt = make_runtime(2);
    Semaphore sem(0);
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](std::string s) {
        std::lock_guard g(m);
        order.push_back(std::move(s));
    };
    std::vector<std::thread> threads;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 6; ++i) {
        auto queued = sem.waiting();
        if (i % 2 == 0) {
            threads.emplace_back([&, i] {
                auto p = sem.acquire();
                ASSERT_TRUE(p);
                record("thread" + std::to_string(i));
            });
        } else {
            EnterRuntime enter(*rt);
            tasks.push_back(spawn_gated(sem, [&, i] { record("task" + std::to_string(i)); }));
        }
        while (sem.waiting() == queued) std::this_thread::yield();  // queued before the next one asks
    }
    sem.add_permits(1);
    for (auto& t : threads) t.join();
    for (auto& t : tasks) ASSERT_TRUE(t.join());
    EXPECT_EQ(order, (std::vector<std::string>{"thread0", "task1", "thread2", "task3", "thread4", "task5"}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, FreedPermitGoesToTheQueueNotToBargers) {
    Semaphore sem(0);
    std::latch done(1);
    std::thread waiter([&] {
        auto p = sem.acquire();
        EXPECT_TRUE(p);
        done.wait();
    });
    while (sem.waiting() == 0) std::this_thread::yield();
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());
    done.count_down();
    waiter.join();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueue) {
    Semaphore sem(0);
    CancelSource stop;
    std::thread t([&] { EXPECT_EQ(sem.acquire(stop.token()).error(), Status::cancelled); });
    while (sem.waiting() == 0) std::this_thread::yield();
    stop.cancel();
    t.join();
    EXPECT_EQ(sem.waiting(), 0u);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.try_acquire());
}

// A gated task cancelled while it waits for a permit leaves the queue at once and ends as
// cancelled: it neither waits for a permit that may never come nor keeps its function (and the
// semaphore, through the queue) alive meanwhile. The others keep their order and permits.
TEST(Semaphore, CancelledGatedTaskLeavesTheQueueAtOnce) {
    auto rt = make_runtime(2);
    EnterRuntime enter(*rt);
    Semaphore sem(0);
    auto held = std::make_shared<int>(0);
    auto a = spawn_gated(sem, [] { return 1; });
    auto b = spawn_gated(sem, [held] { return 2; });
    auto c = spawn_gated(sem, [] { return 3; });
    ASSERT_EQ(sem.waiting(), 3u);
    b.cancel();
    ASSERT_EQ(sem.waiting(), 2u);  // before it was taken out, join() below would never return
    auto rb = b.join();
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().kind, JoinError::Kind::cancelled);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(sem.available(), 0u);  // it took no permit and gave none back
    sem.add_permits(2);
    EXPECT_EQ(a.join().value_or(0), 1);
    EXPECT_EQ(c.join().value_or(0), 3);
    EXPECT_EQ(sem.available(), 2u);

    Semaphore never(0);
    {
        TaskSet<int> set;
        for (int i = 0; i < 3; ++i) set.spawn_gated(never, [held] { return 0; });
    }
    EXPECT_EQ(never.waiting(), 0u);  // dropping the set withdrew them
}

// Cancelling gated tasks while permits are being handed out (and spawning more after the cancel)
// loses no permit and returns none twice.
TEST(Semaphore, CancellingGatedTasksKeepsThePermitCount) {
    auto rt = make_runtime(2);
    Semaphore sem(3);
    for (int round = 0; round < 50; ++round) {
        CancelSource stop;
        TaskSet<int> set(stop.token(), rt.get());
        for (int i = 0; i < 40; ++i) {
            set.spawn_gated(sem, [] {
                std::this_thread::yield();
                return 1;
            });
            if (i == 20) stop.cancel();
        }
        while (set.join_next()) {
        }
        ASSERT_EQ(sem.available(), 3u) << round;
        ASSERT_EQ(sem.waiting(), 0u) << round;
    }
}

}  // namespace
}  // namespace corvane::rt
