#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "rt/watch.hpp"
#include "address_space.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 8, kItems = 5000;
    auto [tx, rx] = Channel<std::pair<int, int>>::bounded(16);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < kItems; ++i) ASSERT_EQ(tx.send({p, i}), Status::ok);
        });
    tx = Sender<std::pair<int, int>>();  // closes once the producers are done
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.recv()) {
        auto [p, i] = *item;
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ++total;
    }
    EXPECT_EQ(total, kProducers * kItems);
    for (auto& t : producers) t.join();
}

TEST(Channel, CloseFromEitherSide) {
    {  // Last sender gone: queued items still arrive, then closed.
        auto [tx, rx] = Channel<std::string>::unbounded();
        tx.send("a");
        tx.send("b");
        tx = Sender<std::string>();
        EXPECT_EQ(rx.recv().value(), "a");
        EXPECT_EQ(rx.recv().value(), "b");
        EXPECT_EQ(rx.recv().error(), Status::closed);
    }
    {  // Explicit close by one of several senders.
        auto [tx, rx] = Channel<int>::unbounded();
        auto other = tx;
        other.send(1);
        tx.close();
        EXPECT_EQ(other.send(2), Status::closed);
        EXPECT_EQ(rx.recv().value(), 1);
        EXPECT_EQ(rx.recv().error(), Status::closed);
    }
    {  // Receiver gone: sends fail, and a sender blocked on a full channel is released.
        auto [tx, rx] = Channel<int>::bounded(1);
        ASSERT_EQ(tx.send(1), Status::ok);
        std::thread blocked([tx = tx] { EXPECT_EQ(tx.send(2), Status::closed); });
        rx = Receiver<int>();
        blocked.join();
    }
}

TEST(Channel, TryOperationsAndCapacity) {
    auto [tx, rx] = Channel<int>::bounded(0);  // taken as 1
    EXPECT_EQ(rx.try_recv().error(), Status::empty);
    EXPECT_EQ(tx.try_send(1), Status::ok);
    EXPECT_EQ(tx.try_send(2), Status::full);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(tx.try_send(3), Status::ok);
    rx.close();
    EXPECT_EQ(tx.try_send(4), Status::closed);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), Status::closed);
}

TEST(Channel, WaitsHonourTokens) {
    auto [tx, rx] = Channel<int>::bounded(1);
    EXPECT_EQ(rx.recv(CancelSource::with_timeout(5ms).token()).error(), Status::deadline);
    ASSERT_EQ(tx.send(1), Status::ok);
    EXPECT_EQ(tx.send(2, CancelSource::with_timeout(5ms).token()), Status::deadline);

    CancelSource stop;
    std::thread t([&] { stop.cancel(); });
    EXPECT_EQ(tx.send(3, stop.token()), Status::cancelled);
    t.join();
    EXPECT_EQ(rx.recv().value(), 1);  // nothing but the first item got in
    EXPECT_EQ(rx.try_recv().error(), Status::empty);
}


// Core-worker tasks each send to a full channel of their own, under an address-space cap with
// room for a few thread stacks only, until a send's worker cannot be replaced. That send fails
// with no_thread, and its value is lost, so its channel is cut short for both sides: the receiver
// gets what was queued before, then no_thread (with the OS error), never a normal end; another
// sender gets closed. Returns 0 when so.
int refused_send_scenario() {
    auto made = Runtime::create(1);
    if (!made) return 10;
    Runtime& rt = **made;
    constexpr int kSenders = 400;
    std::vector<Sender<int>> senders;
    std::vector<Receiver<int>> receivers;
    for (int i = 0; i < kSenders; ++i) {
        auto [tx, rx] = Channel<int>::bounded(1);
        if (tx.try_send(-1) != Status::ok) return 11;
        senders.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
    }
    std::vector<std::atomic<int>> sent(kSenders);
    for (auto& s : sent) s = -1;
    CancelSource release;
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return 12;
    const rlim_t cap = address_space_bytes() + (96u << 20);
    rlimit lim{cap, old.rlim_max};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 13;
    int refused = -1;
    {
        TaskSet<void> set(CancelToken(), &rt);
        for (int i = 0; i < kSenders; ++i)
            set.spawn([&, i, tok = release.token()] { sent[i] = int(senders[i].send(i, tok)); });
        for (int waited = 0; refused < 0; ++waited) {
            if (waited == 30000) return 14;  // never refused
            for (int i = 0; i < kSenders && refused < 0; ++i)
                if (sent[i].load() == int(Status::no_thread)) refused = i;
            std::this_thread::sleep_for(1ms);
        }
        release.cancel();
        while (set.join_next()) {
        }
    }
    if (setrlimit(RLIMIT_AS, &old) != 0) return 15;
    Receiver<int>& rx = receivers[refused];
    if (rx.recv().value_or(0) != -1) return 16;  // what was queued before comes first
    auto end = rx.recv();
    if (end || end.error() != Status::no_thread) return 17;
    if (rx.try_recv().error() != Status::no_thread) return 18;  // and stays so
    if (rx.refused_os_error() != EAGAIN && rx.refused_os_error() != ENOMEM) return 19;
    if (senders[refused].send(7) != Status::closed) return 20;
    // A channel whose send was only cancelled is not cut short: the receiver still has its item,
    // and the sender can still send.
    for (int i = 0; i < kSenders; ++i) {
        if (sent[i].load() != int(Status::cancelled)) continue;
        if (receivers[i].recv().value_or(0) != -1 || receivers[i].refused_os_error() != 0) return 21;
        if (senders[i].send(8) != Status::ok || receivers[i].recv().value_or(0) != 8) return 22;
        break;
    }
    return 0;
}

TEST(ChannelDeathTest, SendRefusedAThreadCutsTheChannelShortForBothSides) {
    if (kSanitized) GTEST_SKIP() << "an address-space cap starves the sanitizer's own maps";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(refused_send_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(Oneshot, DeliversOnceOrReportsDrop) {
    {
        auto [tx, rx] = oneshot<std::unique_ptr<int>>();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(5))); });
        auto v = rx.recv();
        ASSERT_TRUE(v);
        EXPECT_EQ(**v, 5);
        EXPECT_EQ(rx.recv().error(), Status::closed);
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        std::thread t([tx = std::move(tx)] {});  // dropped unsent
        EXPECT_EQ(rx.recv().error(), Status::closed);
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        rx = OneshotReceiver<int>();
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Watch, SeesLatestValueAndClose) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.changed(), Status::ok);  // one notice for both
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE(rx.has_changed());

    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_FALSE(late.has_changed());

    std::thread t([&] { tx.send(3); });
    EXPECT_EQ(rx.changed(), Status::ok);
    t.join();
    EXPECT_EQ(rx.get_and_mark(), 3);
    EXPECT_EQ(rx.changed(CancelSource::with_timeout(5ms).token()), Status::deadline);

    { auto gone = std::move(tx); }
    EXPECT_EQ(late.changed(), Status::ok);  // 3 was not seen yet
    EXPECT_EQ(late.changed(), Status::closed);
    EXPECT_EQ(rx.changed(), Status::closed);
}

TEST(Broadcast, RingSizeIsPowerOfTwo) {
    struct Case {
        std::size_t capacity, ring;
    };
    for (auto c : {Case{0, 1}, Case{1, 1}, Case{5, 8}, Case{64, 64}, Case{65, 128}})
        EXPECT_EQ(BroadcastSender<int>::create(c.capacity)->capacity(), c.ring) << c.capacity;
    EXPECT_TRUE(BroadcastSender<int>::create(kMaxBroadcastCapacity));
    auto big = BroadcastSender<int>::create(kMaxBroadcastCapacity + 1);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("too large"), std::string::npos);
}

// A receiver that reads after `sent` sends into a ring of `capacity` gets a lag notice for what
// fell out, then the kept values in order.
TEST(Broadcast, LagArithmetic) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t missed;
        int first_kept;
    };
    for (auto c : {Case{0, 2, 1, 1}, Case{4, 4, 0, 0}, Case{4, 5, 1, 1}, Case{5, 20, 12, 12}, Case{1, 1, 0, 0}}) {
        auto tx = *BroadcastSender<int>::create(c.capacity);
        auto rx = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
        tx = *BroadcastSender<int>::create(1);  // the only sender goes: closed after the kept values
        if (c.missed) {
            auto lag = rx.recv();
            ASSERT_FALSE(lag);
            EXPECT_EQ(lag.error().status, Status::lagged);
            EXPECT_EQ(lag.error().missed, c.missed) << c.capacity << "/" << c.sent;
        }
        for (int i = c.first_kept; i < c.sent; ++i) EXPECT_EQ(rx.recv().value(), i);
        EXPECT_EQ(rx.recv().error().status, Status::closed);
    }
}

TEST(Broadcast, SubscribersSeeOnlyLaterValues) {
    auto tx = *BroadcastSender<std::string>::create(8);
    EXPECT_EQ(tx.send("nobody"), 0u);  // no receiver: dropped
    auto early = tx.subscribe();
    tx.send("one");
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.send("two");
    EXPECT_EQ(early.recv().value(), "one");
    EXPECT_EQ(early.recv().value(), "two");
    EXPECT_EQ(late.recv().value(), "two");
    EXPECT_EQ(late.try_recv().error().status, Status::empty);
    { auto gone = std::move(late); }
    EXPECT_EQ(tx.receiver_count(), 1u);

    std::thread t([tx = tx] { tx.send("three"); });  // a waiting receiver is woken
    EXPECT_EQ(early.recv().value(), "three");
    t.join();
}

// A notice is followed by the value kept when it was given, however far the ring has moved on
// since; a further loss gets its own notice after that value.
TEST(Broadcast, LagNoticeThenTheOldestValueThen) {
    auto tx = *BroadcastSender<int>::create(1);
    auto rx = tx.subscribe();
    for (int i = 0; i < 5; ++i) tx.send(i);
    auto lag = rx.recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().missed, 4u);
    tx.send(5);
    tx.send(6);
    auto moved = std::move(rx);  // the value after a notice moves with the receiver
    EXPECT_EQ(moved.recv().value(), 4);
    lag = moved.recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().missed, 1u);
    tx.send(7);
    EXPECT_EQ(moved.recv().value(), 6);
    EXPECT_EQ(moved.recv().value(), 7);
}

}  // namespace
}  // namespace corvane::rt
