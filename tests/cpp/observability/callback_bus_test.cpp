// The instrumentation bus: batching, ticks, delivery order, failing handlers, drain on close, and
// the instrumented model's events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "core/trace.hpp"
#include "observability/callback_bus.hpp"
#include "observability/instrumented.hpp"

namespace obs = corvane::observability;
namespace core = corvane::core;
using namespace std::chrono_literals;

namespace {

// Records every batch it receives; waits are bounded so a fault fails instead of hanging.
struct Recorder : obs::CallbackHandler {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<obs::ModelCallEvent>> batches;
    bool throw_always = false;

    // The batch is stored and the waiters are notified before the throw, so a handler set to fail
    // still counts what it got. wait_total and total therefore work on throwing and normal
    // recorders alike. The inner scope ends the lock before notify_all, so a woken waiter does not
    // run straight into a held mutex.
    void on_events(std::vector<obs::ModelCallEvent> batch) override {
        {
            std::lock_guard g(m);
            batches.push_back(batch);
        }
        cv.notify_all();
        if (throw_always) throw std::runtime_error("handler fault");
    }
    // Takes m itself, as wait_total and sizes do. The mutex is not recursive, so none of them may
    // be called while the test already holds m.
    std::size_t total() {
        std::lock_guard g(m);
        std::size_t n = 0;
        for (auto& b : batches) n += b.size();
        return n;
    }
    // Waits for at least n events summed over all batches, not for n batches, so the result does
    // not depend on how the worker split them. It returns false when ten seconds pass first, which
    // the tests turn into a failure through ASSERT_TRUE.
    bool wait_total(std::size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, [&] {
            std::size_t t = 0;
            for (auto& b : batches) t += b.size();
            return t >= n;
        });
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard g(m);
        std::vector<std::size_t> s;
        for (auto& b : batches) s.push_back(b.size());
        return s;
    }
};

// Builds a Started event stamped with the current time. The last two members stay empty, since a
// call that has only begun has neither usage nor an error text.
obs::ModelCallEvent started(std::string model) {
    return obs::ModelCallEvent{obs::ModelCallKind::Started, std::move(model), obs::now_ms(), {}, {}};
}

// The handlers keep the order of the braces.
std::shared_ptr<obs::HandlerList> handlers_of(std::initializer_list<obs::CallbackHandlerPtr> hs) {
    auto list = std::make_shared<obs::HandlerList>();
    list->handlers = hs;
    return list;
}

// Captures warn events of the callback target on every thread.
struct WarnLog : core::trace::Subscriber {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;  // message, field e
    core::trace::Level max_level() const noexcept override { return core::trace::Level::Warn; }
    void event(const core::trace::Event& e) override {
        // The subscriber is installed globally, so events of other targets may arrive too. They
        // are left out here so that indexes into seen count callback reports only.
        if (e.target != obs::kCallbackTarget) return;
        std::string field;
        for (auto& f : e.fields)
            if (f.name == "e") field = std::get<std::string_view>(f.value);
        // The mutex is taken only for the append. The field text is first copied into an owned
        // string, because the event hands out a string_view that need not outlive this call.
        std::lock_guard g(m);
        seen.emplace_back(std::string(e.message), field);
    }
};

}  // namespace

TEST(CallbackBus, BurstOf300GivesAFullBatchThenTheRestAtTheNextTick) {
    auto rec = std::make_shared<Recorder>();
    auto [tx, rx] = obs::EventChannel::make();
    // All 300 events are queued before the worker exists, so how fast the sender runs cannot
    // change the batch sizes.
    for (int i = 0; i < 300; ++i) tx.send(started("m" + std::to_string(i)));
    std::thread worker(obs::callback_worker, std::move(rx), handlers_of({rec}), 256, 16ms);
    ASSERT_TRUE(rec->wait_total(300));
    // The first batch stops at the limit of 256, and the remaining 300 - 256 = 44 events are too
    // few to fill another, so they wait for a tick.
    EXPECT_EQ(rec->sizes(), (std::vector<std::size_t>{256, 44}));
    // Order kept across batches.
    {
        std::lock_guard g(rec->m);
        EXPECT_EQ(rec->batches[0][0].model, "m0");
        // Index 43 of the second batch is event 256 + 43 = 299, the last one sent.
        EXPECT_EQ(rec->batches[1][43].model, "m299");
    }
    // Assigning an empty sender drops the only real one and closes the channel. The worker ends on
    // that, so the join below would block without it.
    tx = obs::EventSender();
    worker.join();
}

TEST(CallbackBus, TicksWithoutEventsDeliverNothingAndCloseDrainsTheBuffer) {
    auto rec = std::make_shared<Recorder>();
    auto [tx, rx] = obs::EventChannel::make();
    // A long interval: only the close can deliver these (the first, immediate tick finds nothing).
    std::thread worker(obs::callback_worker, std::move(rx), handlers_of({rec}), 256, 1h);
    std::this_thread::sleep_for(5ms);  // the first tick passes on an empty buffer, unless the worker starts late
    for (int i = 0; i < 3; ++i) tx.send(started("a"));
    tx = obs::EventSender();  // the last sender: the worker delivers and ends
    worker.join();
    // Only the first tick and the close can deliver: a tick on an empty buffer delivers nothing, and
    // the close what no tick took. A worker that starts late may take some events at its first tick.
    auto sizes = rec->sizes();
    // Both {3} and a split such as {1, 2} are accepted. The sum and the check for empty batches
    // below hold in either case.
    EXPECT_LE(sizes.size(), 2u);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t(0)), 3u);
    for (std::size_t n : sizes) EXPECT_GT(n, 0u);
}

TEST(CallbackBus, NoEventsNoBatchAtAll) {
    auto rec = std::make_shared<Recorder>();
    auto [tx, rx] = obs::EventChannel::make();
    std::thread worker(obs::callback_worker, std::move(rx), handlers_of({rec}), 256, 1ms);
    std::this_thread::sleep_for(20ms);  // about twenty ticks
    tx = obs::EventSender();
    worker.join();
    EXPECT_TRUE(rec->sizes().empty());
}

TEST(CallbackBus, AThrowingHandlerIsReportedAndTheOthersStillReceive) {
    auto log = std::make_shared<WarnLog>();
    // Done before the bus is spawned, so a subscriber is in place when the worker reports its
    // first failing handler.
    ASSERT_TRUE(core::trace::set_global_subscriber(log) || core::trace::has_global_subscriber());
    auto first = std::make_shared<Recorder>();
    // The failing handler is registered first, so the second one receives events only if the
    // worker carries on after the exception.
    first->throw_always = true;
    auto second = std::make_shared<Recorder>();
    obs::CallbackBus bus(256, 16ms);
    bus.add_handler(first);
    bus.add_handler(second);
    auto [tx, task] = bus.spawn();
    tx.send(started("x"));
    // Waiting here before sending "y" forces two separate deliveries. Sent together, both events
    // could share one batch, and the handler would throw once instead of twice.
    ASSERT_TRUE(second->wait_total(1));
    tx.send(started("y"));
    ASSERT_TRUE(second->wait_total(2));
    // Handlers are called in registration order, so once the second has both events the first has
    // already recorded them.
    EXPECT_EQ(first->total(), 2u);  // it got each batch, and threw on each
    tx = obs::EventSender();
    // Joining before reading the log means that the worker has made all its reports by then.
    task.join();
    std::lock_guard g(log->m);
    ASSERT_GE(log->seen.size(), 2u);
    EXPECT_EQ(log->seen[0].first, obs::kCallbackPanicked);
    EXPECT_EQ(log->seen[0].second, log->seen[1].second);  // one fixed description
}

TEST(CallbackBus, HandlersAddedAfterSpawnJoinFromTheNextDelivery) {
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    // With a batch limit of 1, each event fills a batch by itself, so "one" and "two" can never
    // arrive together.
    obs::CallbackBus bus(1, 16ms);
    bus.add_handler(a);
    auto [tx, task] = bus.spawn();
    tx.send(started("one"));
    // "one" must have been delivered before b is added. Without this wait b could join in time to
    // receive it, and the check on its first batch would fail.
    ASSERT_TRUE(a->wait_total(1));
    bus.add_handler(b);
    tx.send(started("two"));
    ASSERT_TRUE(b->wait_total(1));
    ASSERT_TRUE(a->wait_total(2));
    std::lock_guard g(b->m);
    EXPECT_EQ(b->batches[0][0].model, "two");
}

TEST(CallbackBus, SendingAfterTheWorkerEndedIsDroppedQuietly) {
    // Moving the receiver into a scoped variable destroys it at the closing brace, which has the
    // same effect on the sender as a worker that has ended.
    auto [tx, rx] = obs::EventChannel::make();
    { auto gone = std::move(rx); }
    tx.send(started("late"));  // no receiver: nothing happens
    SUCCEED();
}

TEST(CallbackBus, EpochMillisecondsAreZeroBeforeNineteenSeventy) {
    using std::chrono::system_clock;
    // The result is unsigned, so a time before the epoch has to be clamped to 0. A plain
    // conversion of -5000 would wrap to a huge number.
    EXPECT_EQ(obs::epoch_ms(system_clock::time_point(-std::chrono::seconds(5))), 0u);
    EXPECT_EQ(obs::epoch_ms(system_clock::time_point(std::chrono::milliseconds(1234))), 1234u);
    // Part milliseconds are cut off, not rounded: 1999 microseconds give 1.
    EXPECT_EQ(obs::epoch_ms(system_clock::time_point(std::chrono::microseconds(1999))), 1u);
    // A lower bound that also catches a wrong unit, as a count of seconds would be about a
    // thousand times smaller.
    EXPECT_GT(obs::now_ms(), 1'600'000'000'000u);
}

// ------------------------------------------------------------------------- instrumented model

namespace {

// The inner model: invoke succeeds with fixed usage until the test sets fail, and stream never
// opens. Each outcome is known in advance, so the events can be checked one by one.
struct ScriptedModel : core::ChatModel {
    bool fail = false;
    std::string_view name() const override { return "inner-model"; }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&,
                                            const corvane::rt::CancelToken&) override {
        if (fail) return std::unexpected(core::Error::provider("boom"));
        core::ChatResponse r;
        r.usage = core::Usage{10, 5, 15, 1, 2};
        return r;
    }
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&,
                                              const corvane::rt::CancelToken&) override {
        return std::unexpected(core::Error::provider("no stream"));
    }
};

}  // namespace

TEST(InstrumentedChatModel, ReportsStartedThenEndedOrFailedAndPassesResultsThrough) {
    auto rec = std::make_shared<Recorder>();
    auto inner = std::make_shared<ScriptedModel>();
    obs::CallbackBus bus(256, 16ms);
    bus.add_handler(rec);
    auto [tx, task] = bus.spawn();
    // The sender moves into the model, which then decides how long the channel stays open. That is
    // why resetting the model later is enough to end the worker.
    auto model = std::make_shared<obs::InstrumentedChatModel>(inner, std::move(tx));
    EXPECT_EQ(model->name(), "inner-model");

    auto ok = model->invoke({}, {}, {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->usage, (core::Usage{10, 5, 15, 1, 2}));
    inner->fail = true;
    auto bad = model->invoke({}, {}, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "provider error: boom");
    auto st = model->stream({}, {}, {});  // fails to open: still only Started
    EXPECT_FALSE(st.has_value());

    model.reset();  // the last sender: the worker drains and ends
    task.join();
    std::lock_guard g(rec->m);
    std::vector<obs::ModelCallEvent> all;
    // Ticks may fall between the calls, so the events can be spread over several batches. Joining
    // the batches in order makes the checks independent of that timing.
    for (auto& b : rec->batches) all.insert(all.end(), b.begin(), b.end());
    // Two events for the successful invoke, two for the failed one and one for the stream that did
    // not open: 2 + 2 + 1 = 5.
    ASSERT_EQ(all.size(), 5u);
    using K = obs::ModelCallKind;
    EXPECT_EQ(all[0].kind, K::Started);
    EXPECT_EQ(all[1].kind, K::Ended);
    ASSERT_TRUE(all[1].usage.has_value());
    EXPECT_EQ(*all[1].usage, (core::Usage{10, 5, 15, 1, 2}));
    EXPECT_EQ(all[2].kind, K::Started);
    EXPECT_EQ(all[3].kind, K::Failed);
    EXPECT_EQ(all[3].error_text, "provider error: boom");
    EXPECT_FALSE(all[3].usage.has_value());
    EXPECT_EQ(all[4].kind, K::Started);
    // The wrapper reports the name of the model it wraps, on each kind of event.
    for (auto& e : all) EXPECT_EQ(e.model, "inner-model");
}

TEST(CallbackBus, EveryHandlerGetsEachBatchInRegistrationOrder) {
    // All three handlers append to one shared log under one shared mutex. Separate recorders would
    // show what each handler got, but not which of them was called first.
    struct Tagged : obs::CallbackHandler {
        std::shared_ptr<std::vector<std::pair<int, std::size_t>>> log;
        std::shared_ptr<std::mutex> m;
        int tag;
        void on_events(std::vector<obs::ModelCallEvent> batch) override {
            std::lock_guard g(*m);
            log->emplace_back(tag, batch.size());
        }
    };
    auto log = std::make_shared<std::vector<std::pair<int, std::size_t>>>();
    auto m = std::make_shared<std::mutex>();
    auto [tx, rx] = obs::EventChannel::make();
    for (int i = 0; i < 5; ++i) tx.send(started("m"));
    tx = obs::EventSender();  // closed with 5 buffered: one delivery, then the worker ends
    auto list = std::make_shared<obs::HandlerList>();
    for (int tag : {1, 2, 3}) {
        auto h = std::make_shared<Tagged>();
        h->log = log;
        h->m = m;
        h->tag = tag;
        list->handlers.push_back(h);
    }
    // Runs on the test's own thread: the channel is already closed, so the call delivers the five
    // events and returns. The log can then be read without the mutex.
    obs::callback_worker(std::move(rx), list, 256, 1h);
    EXPECT_EQ(*log, (std::vector<std::pair<int, std::size_t>>{{1, 5}, {2, 5}, {3, 5}}));
}
