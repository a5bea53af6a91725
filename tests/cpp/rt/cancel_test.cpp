/*
 * Exercises cancel sources and their tokens: cancels and deadlines passing down a tree of sources,
 * callbacks with the registrations that own them, and sleeps cut short by a token. Callbacks
 * capture locals by reference, so each registration is declared after everything its callback uses
 * and is destroyed before it. Where a second thread takes part, promises or joins fix the order
 * that matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "rt/cancel.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, DefaultTokenNeverCancels) {
    CancelToken t;
    EXPECT_FALSE(t.can_cancel());
    EXPECT_FALSE(t.cancelled());
    EXPECT_EQ(t.status(), Status::ok);
    EXPECT_FALSE(t.deadline());
    bool ran = false;
    auto reg = t.on_cancel([&] { ran = true; });
    EXPECT_FALSE(reg);
    EXPECT_FALSE(ran);
}

TEST(Cancel, TreeCancelsDownwardsOnly) {
    CancelSource root;
    CancelSource child(root.token());
    CancelSource grandchild(child.token());
    CancelSource sibling(root.token());

    // The lowest source goes first: once root is cancelled everything below it is too, and a
    // cancel leaking upwards could no longer be seen.
    grandchild.cancel();
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_FALSE(child.cancelled());
    EXPECT_FALSE(root.cancelled());

    root.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(sibling.cancelled());
    EXPECT_EQ(sibling.token().status(), Status::cancelled);

    // A child made from an already cancelled parent starts cancelled.
    CancelSource late(root.token());
    EXPECT_TRUE(late.cancelled());
}

TEST(Cancel, CallbacksRunOnceAndUnregister) {
    CancelSource src;
    std::atomic<int> kept{0}, dropped{0};
    auto keep = src.token().on_cancel([&] { ++kept; });
    {
        // This registration ends with the block, before any cancel, so its callback must never
        // run.
        auto gone = src.token().on_cancel([&] { ++dropped; });
    }
    src.cancel();
    // A repeated cancel must not run the callback again, or kept would reach 2.
    src.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    // Registering on a cancelled token runs the callback at once.
    int late = 0;
    auto reg = src.token().on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Cancel, ChildCallbacksFireWhenAncestorCancels) {
    CancelSource root;
    CancelSource mid(root.token());
    CancelSource leaf(mid.token());
    std::promise<Status> seen;
    // Reading the status inside the callback checks that it is already set when callbacks run. A
    // second run would make set_value throw, as a promise takes only one value.
    auto reg = leaf.token().on_cancel([&] { seen.set_value(leaf.token().status()); });
    std::thread t([&] { root.cancel(); });
    EXPECT_EQ(seen.get_future().get(), Status::cancelled);
    t.join();
}

TEST(Cancel, ChildSeesAncestorCancelBeforePropagationReachesIt) {
    CancelSource root;
    bool child_seen_cancelled = false;
    CancelToken child_token;
    // Registered before the child exists, so it runs before the link that cancels the child.
    auto reg = root.token().on_cancel([&] { child_seen_cancelled = child_token.cancelled(); });
    CancelSource child(root.token());
    // The callback holds child_token by reference, so it reads this token and not the default one,
    // which never cancels.
    child_token = child.token();
    root.cancel();
    EXPECT_TRUE(child_seen_cancelled);
    EXPECT_EQ(child_token.status(), Status::cancelled);
}

TEST(Cancel, DroppingRegistrationWaitsForRunningCallback) {
    CancelSource src;
    std::promise<void> entered, release;
    auto rel = release.get_future().share();
    std::atomic<bool> finished{false};
    auto reg = src.token().on_cancel([&] {
        entered.set_value();
        rel.wait();
        finished = true;
    });
    std::thread canceller([&] { src.cancel(); });
    // The callback must be running before the drop starts; an earlier reset could unregister it,
    // leaving finished false.
    entered.get_future().wait();
    // The reset needs its own thread because it blocks until the callback returns, and the
    // callback waits for the release that this thread gives below.
    std::thread dropper([&] {
        reg.reset();
        // The callback must have returned before the registration is gone.
        EXPECT_TRUE(finished.load());
    });
    release.set_value();
    dropper.join();
    canceller.join();
}

TEST(Cancel, DeadlineCancelsAndFiresCallback) {
    auto src = CancelSource::with_timeout(20ms);
    ASSERT_TRUE(src.token().deadline());
    std::promise<Status> fired;
    auto reg = src.token().on_cancel([&] { fired.set_value(src.token().status()); });
    // Fires from the timer thread, with nobody waiting on the token.
    EXPECT_EQ(fired.get_future().get(), Status::deadline);
    EXPECT_TRUE(src.cancelled());
}

TEST(Cancel, ChildInheritsEarlierDeadline) {
    // One shared time point lets the deadlines below be compared exactly.
    auto now = Clock::now();
    auto parent = CancelSource::with_deadline(now + 1h);
    auto early_child = CancelSource::with_deadline(now + 1min, parent.token());
    auto late_child = CancelSource::with_deadline(now + 2h, parent.token());
    CancelSource plain_child(parent.token());
    // The earlier of a source's own deadline and its parent's wins: 1min stays under 1h, 2h is cut
    // to 1h, and a child with none takes 1h.
    EXPECT_EQ(*early_child.token().deadline(), now + 1min);
    EXPECT_EQ(*late_child.token().deadline(), now + 1h);
    EXPECT_EQ(*plain_child.token().deadline(), now + 1h);

    // A passed deadline on the parent cancels the child with the deadline status.
    auto past = CancelSource::with_deadline(now - 1s);
    CancelSource kid(past.token());
    EXPECT_TRUE(kid.cancelled());
    EXPECT_EQ(kid.token().status(), Status::deadline);
}

TEST(Cancel, SleepReturnsStatus) {
    EXPECT_EQ(sleep_for(1ms), Status::ok);

    auto src = CancelSource::with_timeout(10ms);
    // At 24h, only the token can end this sleep within the test.
    EXPECT_EQ(sleep_for(24h, src.token()), Status::deadline);

    CancelSource manual;
    // The cancel may land before the sleep begins or during it; both must give cancelled.
    std::thread t([&] { manual.cancel(); });
    EXPECT_EQ(sleep_for(24h, manual.token()), Status::cancelled);
    t.join();

    // The token's deadline ends a longer sleep; a shorter sleep ends on its own.
    auto soon = CancelSource::with_timeout(1h);
    EXPECT_EQ(sleep_for(1ms, soon.token()), Status::ok);
}

}  // namespace
}  // namespace corvane::rt
