// Work already spawned finishes and reports while no memory at all can be had: granting a permit
// to the next gated task, withdrawing a cancelled one and reporting a task's end allocate nothing.
// This binary replaces the global allocation functions to refuse allocations on demand; it holds
// no other tests.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replaced_new.hpp"
#include "rt/cancel.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace {
std::atomic<bool> g_refuse{false};
}  // namespace

void* replaced_allocate(std::size_t size) {
    if (g_refuse.load()) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void replaced_release(void* p) noexcept { std::free(p); }

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

constexpr int kTasks = 300;

struct Outcome {
    int values = 0;
    int cancelled = 0;
    int other = 0;
};

// Spawns kTasks gated tasks (`permits` at a time) that wait for `go`, refuses every allocation,
// runs `while_refused`, lets the tasks go and takes every result, then allows allocation again.
template <class F>
Outcome run_refused(std::size_t permits, F while_refused) {
    auto rt = Runtime::create(2);
    EXPECT_TRUE(rt.has_value());
    Semaphore gate(permits);
    CancelSource stop;
    std::atomic<bool> go{false};
    std::vector<std::expected<int, JoinError>> results;
    results.reserve(kTasks);
    {
        TaskSet<int> set(stop.token(), rt->get());
        for (int i = 0; i < kTasks; ++i) {
            set.spawn_gated(gate, [&go, i] {
                while (!go.load()) std::this_thread::sleep_for(1ms);
                return i;
            });
        }
        std::this_thread::sleep_for(20ms);  // the first ones hold their permits
        g_refuse = true;
        while_refused(stop);
        go = true;
        while (auto d = set.join_next()) results.push_back(std::move(d->result));
        g_refuse = false;
    }
    Outcome out;
    for (auto& r : results) {
        if (r)
            ++out.values;
        else if (r.error().kind == JoinError::Kind::cancelled)
            ++out.cancelled;
        else
            ++out.other;
    }
    return out;
}

TEST(RuntimeOutOfMemory, GatedTasksAllRunWhenNothingCanBeAllocated) {
    Outcome out = run_refused(2, [](CancelSource&) {});
    EXPECT_EQ(out.values, kTasks);
    EXPECT_EQ(out.cancelled + out.other, 0);
}

TEST(RuntimeOutOfMemory, CancelledGatedTasksEndWhenNothingCanBeAllocated) {
    Outcome out = run_refused(1, [](CancelSource& stop) { stop.cancel(); });
    EXPECT_EQ(out.values + out.cancelled, kTasks);
    EXPECT_GE(out.cancelled, kTasks - 2);
    EXPECT_EQ(out.other, 0);
}

}  // namespace
}  // namespace corvane::rt
