/*
 * Checks that the call context current when a task is submitted follows it to whichever thread
 * runs it, and that stopping a context cancels its tasks still waiting at a gate. A semaphore
 * permit held by the test keeps gated tasks back until it is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rt/context.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

namespace corvane::rt {
namespace {

struct Marked : CallContext {
    explicit Marked(int v) : value(v) {}
    bool stopped() const noexcept override { return stop.load(); }
    int value;
    std::atomic<bool> stop{false};
};

// Returns 0 both without a context and for one of another type, so marks must be nonzero.
int current_mark() {
    auto* m = dynamic_cast<Marked*>(current_context());
    return m ? m->value : 0;
}

TEST(CallContext, FollowsWorkToEveryThreadThatRunsIt) {
    auto made = Runtime::create(2);
    ASSERT_TRUE(made.has_value());
    Runtime& rt = **made;
    EnterRuntime enter(rt);
    Semaphore gate(1);
    auto held = gate.try_acquire();  // the gated task waits; another call's thread grants it
    ASSERT_TRUE(held);

    std::vector<Task<int>> tasks;
    {
        ContextScope scope(std::make_shared<Marked>(7));
        tasks.push_back(spawn([] { return current_mark(); }));
        tasks.push_back(spawn_blocking([] { return current_mark(); }));
        // The inner spawn runs inside the outer task, so its 7 must come from the context that
        // task carries.
        tasks.push_back(spawn([] { return spawn([] { return current_mark(); }).join().value_or(-1); }));
        tasks.push_back(spawn_gated(gate, [] { return current_mark(); }));
    }
    EXPECT_EQ(current_mark(), 0);  // restored when the scope ends
    {
        ContextScope other(std::make_shared<Marked>(9));
        // Released under mark 9 to show that the gated task keeps its submitter's 7.
        held->release();
    }
    for (auto& t : tasks) EXPECT_EQ(t.join().value_or(-1), 7);
    // Work submitted with no context runs with none, also on a thread that ran some before.
    EXPECT_EQ(spawn([] { return current_mark(); }).join().value_or(-1), 0);
}

TEST(CallContext, AStoppedContextStartsNoMoreOfItsTasks) {
    auto made = Runtime::create(2);
    ASSERT_TRUE(made.has_value());
    EnterRuntime enter(**made);
    Semaphore gate(1);
    auto held = gate.try_acquire();
    ASSERT_TRUE(held);
    auto ctx = std::make_shared<Marked>(1);
    std::atomic<int> ran{0};
    std::vector<Task<void>> tasks;
    {
        ContextScope scope(ctx);
        for (int i = 0; i < 4; ++i) tasks.push_back(spawn_gated(gate, [&] { ++ran; }));
    }
    // Must come before the release: the only permit is still held, so none of the four has
    // started.
    ctx->stop = true;
    held->release();
    for (auto& t : tasks) {
        auto r = t.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, JoinError::Kind::cancelled);
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace corvane::rt
