// Runtime figures beside a plain standard-library peer, in one process:
//   spawn+join        rt::spawn / join       vs std::async(launch::async) / get
//   task set          TaskSet, completion order, no peer
//   semaphore         two threads sharing one permit: rt::Semaphore vs std::counting_semaphore
//   gated tasks       spawn_gated with a bound of 4, no peer
//   channel           1 and 4 producers into a bounded(64) channel vs a mutex/condvar queue
//   blocking pool     nested spawn_blocking + join from blocking tasks; 4 blocking-pool pumps into
//                     bounded(64) channels read by one thread (their sends wait, giving places up)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Times the whole of f, including building and destroying its locals, so the threads, channels and
// task sets made inside the lambdas below count towards their rows.
double seconds(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes total seconds for n operations: 0.02 s over 20000 is 1000 ns/op. A peer of 0 means there
// is none and drops the last two columns. A ratio below 1 means ours took less time.
void row(const char* what, long n, double ours, double peer) {
    double a = ours / n * 1e9;
    if (peer > 0) {
        double b = peer / n * 1e9;
        std::printf("%-34s %9.0f ns/op   peer %9.0f ns/op   ratio %.2f\n", what, a, b, a / b);
    } else {
        std::printf("%-34s %9.0f ns/op\n", what, a);
    }
}

// A minimal bounded queue built the usual way, as the channel's peer.
template <class T>
class PeerQueue {
public:
    explicit PeerQueue(std::size_t cap) : cap_(cap) {}
    // Waits while the queue is full. It does not look at closed_, so close() belongs after the
    // last push.
    void push(T v) {
        std::unique_lock lk(m_);
        not_full_.wait(lk, [&] { return q_.size() < cap_; });
        q_.push_back(std::move(v));
        not_empty_.notify_one();
    }
    bool pop(T& out) {
        std::unique_lock lk(m_);
        not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
        // The wait ended with nothing queued, so the queue is closed. Testing for items rather
        // than for closed_ lets those queued before close() still be delivered.
        if (q_.empty()) return false;
        out = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard g(m_);
        closed_ = true;
        // Every waiting consumer has to learn of the end; waking one would leave the others
        // asleep, since no later push would wake them.
        not_empty_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> q_;
    std::size_t cap_;
    bool closed_ = false;
};

double channel_run(int producers, long per) {
    return seconds([&] {
        auto [tx, rx] = rt::Channel<long>::bounded(64);
        std::vector<std::thread> ts;
        // Each producer thread owns a copy of the sender, which goes when its thread ends.
        for (int p = 0; p < producers; ++p)
            ts.emplace_back([&per, tx = tx] {
                for (long i = 0; i < per; ++i) tx.send(i);
            });
        // Lets go of this function's own sender. The loop below stops once recv has nothing more
        // to give, and a sender still held here would keep the channel open after the producers
        // finish.
        tx = rt::Sender<long>();
        long sum = 0;
        while (auto v = rx.recv()) sum += *v;
        for (auto& t : ts) t.join();
        // Using the sum keeps the compiler from discarding the values received.
        if (sum < 0) std::puts("");
    });
}

double peer_channel_run(int producers, long per) {
    return seconds([&] {
        PeerQueue<long> q(64);
        std::vector<std::thread> ts;
        for (int p = 0; p < producers; ++p)
            ts.emplace_back([&] {
                for (long i = 0; i < per; ++i) q.push(i);
            });
        // The queue has no count of its producers, so a thread of its own joins them and then
        // closes it. This thread can't join them first: it is the only consumer, and the producers
        // would block for good once 64 items were queued.
        std::thread closer([&] {
            for (auto& t : ts) t.join();
            q.close();
        });
        long v, sum = 0;
        while (q.pop(v)) sum += v;
        closer.join();
        if (sum < 0) std::puts("");
    });
}

}  // namespace

int main() {
    auto shared = rt::Runtime::shared();
    if (!shared) {
        std::fprintf(stderr, "%s\n", shared.error().message.c_str());
        return 1;
    }
    // Stays entered until main returns, as the rt::spawn calls below name no runtime.
    rt::EnterRuntime enter(**shared);
    std::printf("runtime: %zu workers\n", (*shared)->workers());

    constexpr long kSpawn = 20000;
    double ours = seconds([] {
        for (long i = 0; i < kSpawn; ++i) (void)rt::spawn([i] { return i; }).join();
    });
    double peer = seconds([] {
        // Without launch::async the library may defer the function and run it inside get(),
        // leaving no thread hand-off to compare.
        for (long i = 0; i < kSpawn; ++i) (void)std::async(std::launch::async, [i] { return i; }).get();
    });
    row("spawn+join, one at a time", kSpawn, ours, peer);

    constexpr long kBatch = 100000;
    ours = seconds([] {
        std::vector<rt::Task<long>> ts;
        // Reserved up front so that growing the vector is not timed as part of spawning.
        ts.reserve(kBatch);
        for (long i = 0; i < kBatch; ++i) ts.push_back(rt::spawn([i] { return i; }));
        for (auto& t : ts) (void)t.join();
    });
    row("spawn all, then join all", kBatch, ours, 0);

    ours = seconds([] {
        rt::TaskSet<long> set;
        for (long i = 0; i < kBatch; ++i) set.spawn([i] { return i; });
        while (set.join_next()) {
        }
    });
    row("task set, completion order", kBatch, ours, 0);

    ours = seconds([] {
        // Declared before the set so that it is destroyed after it, as the gated tasks use it.
        rt::Semaphore sem(4);
        rt::TaskSet<long> set;
        for (long i = 0; i < kBatch; ++i) set.spawn_gated(sem, [i] { return i; });
        while (set.join_next()) {
        }
    });
    row("gated tasks, bound 4", kBatch, ours, 0);

    // Two threads taking turns on one permit. Ours is FIFO, so under contention the permit strictly
    // alternates; the standard semaphore lets the releasing thread take it straight back.
    constexpr long kHandoff = 200000;
    ours = seconds([] {
        rt::Semaphore sem(1);
        auto loop = [&] {
            // The discarded result gives the permit back at the end of the statement, so there is
            // no release call here, unlike in the peer's loop.
            for (long i = 0; i < kHandoff; ++i) (void)sem.acquire();
        };
        std::thread other(loop);
        loop();
        other.join();
    });
    peer = seconds([] {
        std::counting_semaphore<> sem(1);
        auto loop = [&] {
            for (long i = 0; i < kHandoff; ++i) {
                sem.acquire();
                sem.release();
            }
        };
        std::thread other(loop);
        loop();
        other.join();
    });
    // Both threads run the loop, so 2 * 200000 = 400000 acquisitions are counted.
    row("semaphore, 2 threads, 1 permit", 2 * kHandoff, ours, peer);

    constexpr long kItems = 1000000;
    row("channel, 1 producer", kItems, channel_run(1, kItems), peer_channel_run(1, kItems));
    // Four producers send 250000 items each, the same million as the row above, so the two rows
    // compare directly.
    row("channel, 4 producers", kItems, channel_run(4, kItems / 4), peer_channel_run(4, kItems / 4));

    constexpr long kNested = 20000;
    ours = seconds([] {
        rt::TaskSet<long> set;
        // The outer task holds its place while it waits for the inner one. One operation in this
        // row is therefore two blocking tasks and a join, 40000 tasks for 20000 operations.
        for (long i = 0; i < kNested; ++i)
            set.spawn_blocking([i] { return rt::spawn_blocking([i] { return i; }).join().value_or(-1); });
        while (set.join_next()) {
        }
    });
    row("blocking task joining a blocking task", kNested, ours, 0);

    constexpr int kPumps = 4;
    ours = seconds([] {
        std::vector<rt::Receiver<long>> readers;
        std::vector<rt::Task<void>> pumps;
        for (int p = 0; p < kPumps; ++p) {
            auto [tx, rx] = rt::Channel<long>::bounded(64);
            readers.push_back(std::move(rx));
            // The sender is moved in, so the pump is the sole owner and its channel closes when
            // the pump ends.
            pumps.push_back(rt::spawn_blocking([tx = std::move(tx)] {
                for (long i = 0; i < kItems / kPumps; ++i) tx.send(i);
            }));
        }
        long sum = 0;
        // Takes one item from each channel in turn for 250000 rounds, exactly what the pumps send,
        // so no end-of-channel test is needed. A pump that gets ahead fills its 64 places and has
        // to wait for its next turn.
        for (long i = 0; i < kItems / kPumps; ++i)
            for (auto& rx : readers) sum += rx.recv().value_or(0);
        for (auto& t : pumps) (void)t.join();
        if (sum < 0) std::puts("");
    });
    row("blocking pumps, 4 into bounded(64)", kItems, ours, 0);
    return 0;
}
