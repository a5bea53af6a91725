// The runtime in a child made by fork() while the parent's pools, timer and a private runtime are
// busy: the child builds its own and finishes; the parent is untouched. Each child reports through
// its exit code and is killed by an alarm if it hangs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <new>
#include <thread>

#include "rt/cancel.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"

#if defined(__SANITIZE_THREAD__)
// A child of a threaded process starts threads here; ThreadSanitizer would end it for that.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kChildAlarmS = 20;

// Runs `child()` in a forked child (its exit code: 0 for success) and returns that code, or -1
// when the child died of a signal (the alarm that ends a hang included).
template <class F>
int in_child(F child) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(kChildAlarmS);
        int code = 99;
        try {
            code = child();
        } catch (...) {
        }
        _exit(code);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses the shared runtime the way fan-out code does: core tasks, blocking tasks, a deadline.
int use_shared_runtime() {
    TaskSet<int> set;
    for (int i = 0; i < 16; ++i) set.spawn([i](const CancelToken&) { return i; });
    int sum = 0;
    while (auto done = set.join_next()) {
        if (!done->result) return 10;
        sum += *done->result;
    }
    if (sum != 120) return 11;
    auto blocking = spawn_blocking([] { return 7; }).join();
    if (!blocking || *blocking != 7) return 12;
    // The deadline timer cancels the token: the wait ends by its callback, not by the clock alone.
    auto timed = CancelSource::with_timeout(20ms);
    std::atomic<bool> fired{false};
    auto reg = timed.token().on_cancel([&] { fired = true; });
    if (sleep_for(10s, timed.token()) != Status::deadline) return 13;
    for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
    if (!fired) return 14;
    return 0;
}

// A hook that holds its object's lock across the fork: a thread that spends nearly all its time
// half-way through a change under that lock is waited for, so every child finds the change whole and
// the lock free; the parent's thread goes on.
TEST(Fork, AHookHoldsItsLockAcrossTheFork) {
    struct Guarded {
        std::mutex m;
        int a = 0, b = 0;  // equal whenever m is free
        ForkHook hook{[this] { m.lock(); }, [this] { m.unlock(); }, [this] { new (&m) std::mutex; }};
    } g;
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        while (!stop) {
            std::lock_guard lock(g.m);
            ++g.a;
            std::this_thread::sleep_for(1ms);
            ++g.b;
            changes.fetch_add(1);
        }
    });
    while (changes.load() < 3) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(in_child([&] {
                      if (g.a != g.b) return 1;
                      if (!g.m.try_lock()) return 2;
                      g.m.unlock();
                      return 0;
                  }),
                  0);
    }
    const int before = changes.load();
    while (changes.load() < before + 3) std::this_thread::sleep_for(1ms);
    stop = true;
    changer.join();
}

TEST(Fork, ChildBuildsItsOwnRuntimeWhileTheParentsIsBusy) {
    ASSERT_EQ(use_shared_runtime(), 0);
    auto shared = Runtime::shared();
    ASSERT_TRUE(shared);
    auto priv = Runtime::create(2);
    ASSERT_TRUE(priv);

    // Parent threads busy at the fork: a core task, a blocking task and a private-runtime task,
    // each waiting, and a deadline pending on the timer.
    std::latch release(1);
    auto busy_core = spawn([&](const CancelToken&) { release.wait(); });
    auto busy_blocking = spawn_blocking([&] { release.wait(); });
    auto busy_private = spawn_on(**priv, [&] { release.wait(); });
    auto pending = CancelSource::with_timeout(1h);

    std::atomic<int> resets{0};
    {
        ForkHook hook([&] { resets.fetch_add(1); });
        const std::uint64_t gen = fork_generation();
        int code = in_child([&] {
            if (fork_generation() != gen + 1) return 1;
            if (resets.load() != 1) return 2;
            if (*Runtime::shared() == *shared) return 3;  // a fresh one
            if (int c = use_shared_runtime()) return c;
            // Work for the parent's private runtime runs on this process's shared one.
            auto moved = spawn_on(**priv, [] { return current() != nullptr; }).join();
            if (!moved || !*moved) return 4;
            priv->reset();  // leaked, not waited for
            // A child of the child, with the child's runtime busy in turn.
            auto busy = spawn([&](const CancelToken& t) { (void)sleep_for(1h, t); });
            int grandchild = in_child([] { return use_shared_runtime() == 0 ? 0 : 5; });
            return grandchild;
        });
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(resets.load(), 0);  // the hook runs in the child only

    release.count_down();
    EXPECT_TRUE(busy_core.join());
    EXPECT_TRUE(busy_blocking.join());
    EXPECT_TRUE(busy_private.join());
    EXPECT_EQ(*Runtime::shared(), *shared);
    EXPECT_EQ(use_shared_runtime(), 0);
    EXPECT_FALSE(pending.token().cancelled());
}

}  // namespace
}  // namespace corvane::rt
