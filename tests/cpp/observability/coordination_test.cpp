// Progress cells, the resume registry and the shutdown signal, with threads; and their poisoned
// paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "observability/progress.hpp"
#include "observability/resume.hpp"
#include "observability/shutdown.hpp"

namespace obs = corvane::observability;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace corvane::observability {
// Reaches the guarded state the way an internal fault would: an exception thrown while the mutex
// is held.
struct ResumeRegistryTestPeer {
    // The lock is declared inside the try block, so the exception destroys it while unwinding.
    // That marks the mutex as poisoned but still releases it, and later calls report the fault
    // instead of blocking. The exception itself is swallowed here.
    static void fault_while_locked(ResumeRegistry& r) {
        try {
            auto lk = r.mutex_.lock();
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {
        }
    }
};
struct ProgressObserverTestPeer {
    // Works as the registry's peer does, on the mutex of a single observer.
    static void fault_while_locked(ProgressObserver& o) {
        try {
            auto lk = o.mutex_.lock();
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {
        }
    }
};
}  // namespace corvane::observability

// Waits for `f` with a bound, so a lost wake-up fails the test instead of hanging it.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds d = 10s) {
    // A deferred future would never count as ready here, so the tests start their tasks with
    // std::launch::async.
    return f.wait_for(d) == std::future_status::ready;
}

TEST(Progress, SetWithoutObserversIsStoredAndSeenByLaterObservers) {
    obs::Progress p(json{{"step", 0}});
    EXPECT_EQ(p.observer_count(), 0u);
    p.set(json{{"step", 1}});
    EXPECT_EQ(p.snapshot(), (json{{"step", 1}}));
    // Made after the set, yet it reads step 1: the value lives in the cell and needs no observer
    // to be kept.
    auto o = p.observer();
    EXPECT_EQ(p.observer_count(), 1u);
    EXPECT_EQ(*o.snapshot(), (json{{"step", 1}}));
    {
        // The inner scope destroys o2 at its end, and the count has to fall from 2 back to 1.
        auto o2 = p.observer();
        EXPECT_EQ(p.observer_count(), 2u);
    }
    EXPECT_EQ(p.observer_count(), 1u);
}

TEST(Progress, WritesCollapseAndAnUnseenChangeComesBeforeTheClose) {
    // Held by pointer so that the test can destroy the cell while the observer lives on.
    auto p = std::make_unique<obs::Progress>(json(0));
    auto o = p->observer();
    p->set(json(1));
    p->set(json(2));
    EXPECT_EQ(o.wait_changed(), true);  // one True for both writes
    EXPECT_EQ(*o.snapshot(), json(2));
    p->set(json(3));
    p.reset();                           // closed with an unseen change
    EXPECT_EQ(o.wait_changed(), true);
    // The wait before this one used up the change to 3, so only the close is left to report, and
    // it is reported again on each further call.
    EXPECT_EQ(o.wait_changed(), false);
    EXPECT_EQ(o.wait_changed(), false);
    EXPECT_EQ(*o.snapshot(), json(3));   // the last value stays readable
}

TEST(Progress, AWaitIsWokenByASetFromAnotherThreadAndBlocksOthersOnTheSameObserver) {
    obs::Progress p(json("a"));
    auto o = p.observer();
    // The observer is captured by reference on purpose: the waiter and the test must use the same
    // one, not two observers of one cell.
    auto waiter = std::async(std::launch::async, [&] { return o.wait_changed(); });
    // While the waiter holds the receiving side, a second wait returns false and snapshot is closed.
    for (int i = 0; i < 1000 && o.snapshot().has_value(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(o.snapshot().error(), obs::ObserverError::Closed);
    EXPECT_EQ(o.wait_changed(), false);
    // The waiter is still blocked, so neither the refused snapshot nor the refused second wait has
    // woken it.
    EXPECT_FALSE(ready_within(waiter, 20ms));
    p.set(json("a"));  // equal value still counts as a change
    ASSERT_TRUE(ready_within(waiter));
    EXPECT_EQ(waiter.get(), true);
    // Once the wait has returned, the receiving side is free again and snapshot works as before.
    EXPECT_EQ(*o.snapshot(), json("a"));
}

TEST(Progress, APoisonedObserverReportsItOnBothCalls) {
    obs::Progress p(json(1));
    auto o = p.observer();
    obs::ProgressObserverTestPeer::fault_while_locked(o);
    // Poisoned is reported as a separate error, so a caller can tell an internal fault from an
    // observer that is merely in use or closed.
    EXPECT_EQ(o.snapshot().error(), obs::ObserverError::Poisoned);
    EXPECT_EQ(o.wait_changed().error(), obs::ObserverError::Poisoned);
}

TEST(ResumeRegistry, PendingIdsInByteOrder) {
    obs::ResumeRegistry r;
    std::vector<std::string> ids;
    // 7919 % 200 is 119, which shares no factor with 200, so the loop yields each number from 0 to
    // 199 once, in scrambled order: 0, 119, 38 and so on. A repeated id would make register_id
    // fail.
    for (int i = 0; i < 200; ++i) ids.push_back("thread-" + std::to_string(i * 7919 % 200));
    for (const auto& id : ids) ASSERT_TRUE(r.register_id(id).has_value());
    // Strings sort by bytes, not by number, so "thread-10" comes before "thread-2".
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(r.pending_ids(), ids);
}

TEST(ResumeRegistry, RegisterResumeCancelAndTheirErrors) {
    obs::ResumeRegistry r;
    auto rx = r.register_id("t1");
    ASSERT_TRUE(rx.has_value());
    auto again = r.register_id("t1");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "other: thread `t1` is already pending a resume");
    // The refused second registration leaves the first one in place.
    EXPECT_EQ(r.pending_count(), 1u);
    EXPECT_EQ(r.pending_ids(), std::vector<std::string>{"t1"});

    ASSERT_TRUE(r.resume("t1", json{{"approve", true}}).has_value());  // before anyone waits
    EXPECT_EQ(*rx->recv(), (json{{"approve", true}}));
    // The first resume used up the registration, so the id is no longer pending, although rx still
    // exists.
    auto twice = r.resume("t1", json(1));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().to_string(), "other: no pending resume for `t1`");
    EXPECT_TRUE(r.register_id("t1").has_value());  // free again; its receiver is dropped at once
    EXPECT_TRUE(r.resume("t1", json(2)).has_value());  // a gone receiver is not an error
    EXPECT_EQ(r.pending_count(), 0u);
}

TEST(ResumeRegistry, CancelWakesTheWaiterWithClosed) {
    obs::ResumeRegistry r;
    // The receiver is moved out of the temporary result, so it outlives this statement and the
    // waiter can block on it.
    auto rx = std::move(*r.register_id("t1"));
    auto waiter = std::async(std::launch::async, [&] { return rx.recv(); });
    EXPECT_FALSE(ready_within(waiter, 10ms));
    EXPECT_TRUE(r.cancel("t1"));
    ASSERT_TRUE(ready_within(waiter));
    EXPECT_EQ(waiter.get().error(), corvane::rt::Status::closed);
    // The first cancel removed the entry, so there is nothing left to cancel.
    EXPECT_FALSE(r.cancel("t1"));
}

TEST(ResumeRegistry, RacingRegistrationsOfOneIdYieldExactlyOneSuccess) {
    for (int round = 0; round < 200; ++round) {
        // A new registry for each round, so that "same" is free again and the eight threads race
        // anew.
        obs::ResumeRegistry r;
        std::atomic<int> wins{0};
        std::vector<std::thread> ts;
        // Sized up front so that each thread writes only its own slot and no lock is needed. The
        // winning receiver stays alive until the round ends.
        std::vector<obs::ResumeRegistry::Receiver> keep(8);
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&, i] {
                if (auto rx = r.register_id("same")) {
                    keep[i] = std::move(*rx);
                    ++wins;
                }
            });
        for (auto& t : ts) t.join();
        ASSERT_EQ(wins.load(), 1);
    }
}

TEST(ResumeRegistry, APoisonedRegistryFailsOrAnswersEmpty) {
    obs::ResumeRegistry r;
    // Registered before the fault, so the empty answers below come from the poisoning and not from
    // a registry that held nothing.
    auto rx = r.register_id("t1");
    obs::ResumeRegistryTestPeer::fault_while_locked(r);
    EXPECT_EQ(r.register_id("t2").error().to_string(), "other: resume registry poisoned");
    EXPECT_EQ(r.resume("t1", json(1)).error().to_string(), "other: resume registry poisoned");
    EXPECT_FALSE(r.cancel("t1"));
    EXPECT_TRUE(r.pending_ids().empty());
    EXPECT_EQ(r.pending_count(), 0u);
}

TEST(ShutdownSignal, OneSignalWakesThirtyTwoWaitersAndLateWaitersReturnAtOnce) {
    obs::ShutdownSignal s;
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 32; ++i)
        ts.emplace_back([&] {
            EXPECT_EQ(s.wait(), corvane::rt::Status::ok);
            ++done;
        });
    // Gives the threads time to reach their wait. A thread that starts late does no harm, as the
    // signal stays set and its wait then returns at once.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 0);
    EXPECT_FALSE(s.is_signaled());
    s.signal();
    for (auto& t : ts) t.join();
    EXPECT_EQ(done.load(), 32);
    EXPECT_TRUE(s.is_signaled());
    s.signal();  // harmless
    EXPECT_EQ(s.wait(), corvane::rt::Status::ok);
}

TEST(ShutdownSignal, NoLostWakeUpOverTenThousandRounds) {
    constexpr int kRounds = 10'000;
    // One signal per round, because a signal stays set once given and could not make a second
    // round wait.
    std::vector<obs::ShutdownSignal> signals(kRounds);
    std::atomic<int> reached{0};
    auto waiter = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Announced just before the wait, so the signal may land before, during or after the
            // waiter's entry. Each of these orders must let the wait return.
            reached.store(i, std::memory_order_release);
            (void)signals[i].wait();
        }
        return true;
    });
    for (int i = 0; i < kRounds; ++i) {
        // Signal while the waiter is at or about to enter this round's wait: the race we test.
        while (reached.load(std::memory_order_acquire) < i) std::this_thread::yield();
        signals[i].signal();
    }
    ASSERT_TRUE(ready_within(waiter, 30s));
}
