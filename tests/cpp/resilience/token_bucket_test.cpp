#include "resilience/token_bucket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "replaced_new.hpp"
#include "rt/task.hpp"

// Counts allocations made by the thread that has counting switched on.
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* replaced_allocate(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void replaced_release(void* p) noexcept { std::free(p); }

namespace corvane::resilience {
namespace {

using namespace std::chrono_literals;
using Clock = rt::Clock;

std::unique_ptr<TokenBucket> bucket(double rate, double capacity) {
    auto b = TokenBucket::create(rate, capacity);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
}

// A token that has already ended: an acquire with it succeeds only if it need not wait at all, which
// tells "a token was there" from "one had to accrue" whatever the machine's speed.
rt::CancelToken no_wait() {
    rt::CancelSource ended;
    ended.cancel();
    return ended.token();
}

TEST(TokenBucket, RefusesACapacityThatCanNeverHoldAToken) {
    for (double cap : {0.0, 0.5, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto b = TokenBucket::create(1.0, cap);
        ASSERT_FALSE(b.has_value()) << cap;
        EXPECT_EQ(b.error().kind(), core::Error::Kind::InvalidInput);
        EXPECT_NE(b.error().to_string().find("capacity must be at least 1"), std::string::npos);
    }
    // Off buckets take anything, and never wait.
    for (double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto b = TokenBucket::create(rate, 0.0);
        ASSERT_TRUE(b.has_value());
        auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) EXPECT_EQ((*b)->acquire({}), rt::Status::ok);
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(TokenBucket, BurstThenOnePerInterval) {
    auto b = bucket(50.0, 3);  // 20 ms per token
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b->acquire(no_wait()), rt::Status::ok);  // the burst passes at once
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b->acquire({}), rt::Status::ok);
    EXPECT_GE(Clock::now() - start, 55ms);  // then one per 20 ms (less a little accrued meanwhile)
}

TEST(TokenBucket, IdleTimeRefillsOnlyUpToCapacity) {
    auto b = bucket(200.0, 2);  // 5 ms per token
    ASSERT_EQ(b->acquire({}), rt::Status::ok);
    ASSERT_EQ(b->acquire({}), rt::Status::ok);
    std::this_thread::sleep_for(60ms);  // enough for 12 tokens; the bucket holds 2
    auto start = Clock::now();
    ASSERT_EQ(b->acquire(no_wait()), rt::Status::ok);
    ASSERT_EQ(b->acquire(no_wait()), rt::Status::ok);
    ASSERT_EQ(b->acquire({}), rt::Status::ok);
    EXPECT_GE(Clock::now() - start, 4ms);
}

TEST(TokenBucket, WaitersAreServedInArrivalOrder) {
    auto b = bucket(40.0, 1);  // 25 ms per token
    const auto emptied = Clock::now();
    ASSERT_EQ(b->acquire({}), rt::Status::ok);  // empty now
    std::mutex m;
    std::vector<int> order;
    std::vector<Clock::time_point> times;
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            ASSERT_EQ(b->acquire({}), rt::Status::ok);
            std::lock_guard g(m);
            order.push_back(i);
            times.push_back(Clock::now());
        });
        std::this_thread::sleep_for(15ms);  // arrival order 0, 1, 2, 3, 4 (spaced so load cannot swap them)
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The n-th waiter's token accrues n intervals after the bucket was emptied at the earliest (a
    // waiter woken late only puts the next ones later): bounds that no load can break.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_GE(times[i] - emptied, 25ms * (i + 1)) << i;
}

TEST(TokenBucket, CancelWhileSleepingReleasesTheLockAndTakesNoToken) {
    auto b = bucket(10.0, 1);  // 100 ms per token
    ASSERT_EQ(b->acquire({}), rt::Status::ok);
    const auto emptied = Clock::now();
    rt::CancelSource source;
    std::thread sleeper([&] { EXPECT_EQ(b->acquire(source.token()), rt::Status::cancelled); });
    std::this_thread::sleep_for(20ms);
    source.cancel();
    sleeper.join();
    // The cancelled sleeper took nothing: the token that accrues 100 ms after the first acquire is
    // there then, without waiting (had the sleeper taken one, the next would come only 100 ms after
    // the cancellation).
    rt::sleep_until(emptied + 101ms);  // a millisecond over, for the rounding of the fill
    ASSERT_EQ(b->acquire(no_wait()), rt::Status::ok);
    // A deadline that passes while waiting for the lock or sleeping is reported as such.
    auto short_deadline = rt::CancelSource::with_timeout(5ms);
    EXPECT_EQ(b->acquire(short_deadline.token()), rt::Status::deadline);
}

TEST(TokenBucket, AcquireWithATokenFreeAllocatesNothing) {
    auto b = bucket(1.0, 1000);
    ASSERT_EQ(b->acquire({}), rt::Status::ok);  // warm up lazily built state
    counting = true;
    allocations = 0;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b->acquire({}), rt::Status::ok);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace corvane::resilience
