/*
 * Exercises the in-memory checkpoint store through its put, lookup, rewind, fork and clear calls.
 * Checkpoints are built from a thread id and a step, and the tests then compare step lists or
 * whole records. Failing calls are followed by checks on the error text, and a failed rewind must
 * leave the stored list as it was.
 */
#include <gtest/gtest.h>

#include "graph/checkpoint.hpp"

namespace corvane::graph {
namespace {

// Most fields derive from the step, so step 3 gives node "n3" and time 1003. Records for the same
// thread and step differ only through state.
Checkpoint cp(std::string thread, std::uint64_t step, std::string state = "") {
    Checkpoint c;
    c.thread_id = std::move(thread);
    c.step = step;
    c.state = std::move(state);
    c.next_nodes = {"n" + std::to_string(step)};
    c.pending_sends = {Send{"w", {{"step", step}}}};
    c.ts_ms = 1000 + step;
    return c;
}

std::vector<std::uint64_t> steps(MemoryCheckpointer& store, std::string_view thread) {
    std::vector<std::uint64_t> out;
    auto all = store.list(thread);
    for (const Checkpoint& c : *all) out.push_back(c.step);
    return out;
}

TEST(MemoryCheckpointer, SameStepTwice) {
    MemoryCheckpointer store;
    ASSERT_TRUE(store.put(cp("t", 3, "A")));
    ASSERT_TRUE(store.put(cp("t", 3, "B")));
    // Storing a step twice keeps both records: at_step finds the first, while latest returns the
    // last one put.
    EXPECT_EQ((*store.at_step("t", 3))->state, "A");
    EXPECT_EQ((*store.latest("t"))->state, "B");
    auto all = *store.list("t");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, "A");
    // A missing step or thread is an empty optional inside a successful result, not an error.
    EXPECT_FALSE(*store.at_step("t", 4));
    EXPECT_FALSE(*store.latest("unknown"));
    EXPECT_TRUE(store.list("unknown")->empty());
}

TEST(MemoryCheckpointer, RewindKeepsStepsUpToTarget) {
    MemoryCheckpointer store;
    // Step 4 is stored after 5, so latest follows insertion order and not the highest step.
    for (std::uint64_t s : {1, 2, 5, 4}) ASSERT_TRUE(store.put(cp("t", s)));
    EXPECT_EQ((*store.latest("t"))->step, 4u);
    auto dropped = store.rewind_to("t", 4);
    ASSERT_TRUE(dropped);
    // Rewinding drops steps above the target, not records stored after it: 5 goes although it was
    // put before 4.
    EXPECT_EQ(*dropped, 1u);
    EXPECT_EQ(steps(store, "t"), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(*store.rewind_to("t", 4), 0u);
    EXPECT_EQ(steps(store, "t"), (std::vector<std::uint64_t>{1, 2, 4}));

    auto missing = store.rewind_to("t", 3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "checkpoint error: rewind_to: thread `t` has no checkpoint at step 3");
    EXPECT_EQ(steps(store, "t"), (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(MemoryCheckpointer, ForkCopiesPrefixIntoNewThread) {
    MemoryCheckpointer store;
    for (std::uint64_t s : {1, 2, 3}) ASSERT_TRUE(store.put(cp("t", s)));
    auto copied = store.fork_at("t", 2, "u");
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 2u);
    auto u = *store.list("u");
    ASSERT_EQ(u.size(), 2u);
    Checkpoint expected = cp("t", 2);
    expected.thread_id = "u";
    EXPECT_EQ(u[1], expected);  // everything but the thread id is copied
    EXPECT_EQ(steps(store, "t"), (std::vector<std::uint64_t>{1, 2, 3}));

    // A thread that already has checkpoints cannot be a fork target, which also rules out forking
    // a thread onto itself.
    EXPECT_EQ(store.fork_at("t", 2, "t").error().to_string(),
              "checkpoint error: fork_at: target thread `t` already has checkpoints");
    EXPECT_EQ(store.fork_at("t", 9, "v").error().to_string(),
              "checkpoint error: fork_at: thread `t` has no checkpoint at step 9");
    // The target check comes first.
    EXPECT_EQ(store.fork_at("t", 9, "u").error().to_string(),
              "checkpoint error: fork_at: target thread `u` already has checkpoints");

    // Clearing makes "u" usable as a target again, and clearing an unknown thread succeeds.
    ASSERT_TRUE(store.clear_thread("u"));
    ASSERT_TRUE(store.clear_thread("never-seen"));
    EXPECT_EQ(*store.fork_at("t", 1, "u"), 1u);
}

}  // namespace
}  // namespace corvane::graph
