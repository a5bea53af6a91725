#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "core/event_stream.hpp"
#include "core/stream_broadcast.hpp"
#include "core/stream_multiplex.hpp"
#include "fakes.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "address_space.hpp"

namespace corvane::core {
namespace {

using testing::FakeChatModel;
using namespace std::chrono_literals;

// An upstream the test feeds by hand; it ends when the test drops `tx`.
struct Feed {
  std::optional<rt::Sender<Result<ChatStreamEvent>>> tx;
  EventStreamPtr stream;
};

Feed make_feed() {
  auto [tx, rx] = rt::Channel<Result<ChatStreamEvent>>::unbounded();
  class ChannelStream : public EventStream {
   public:
    explicit ChannelStream(rt::Receiver<Result<ChatStreamEvent>> rx) : rx_(std::move(rx)) {}
    std::optional<Result<ChatStreamEvent>> next(const rt::CancelToken& t) override {
      auto v = rx_.recv(t);
      if (!v) return std::nullopt;
      return std::move(*v);
    }
    rt::Receiver<Result<ChatStreamEvent>> rx_;
  };
  return Feed{std::move(tx), std::make_unique<ChannelStream>(std::move(rx))};
}

void push(Feed& f, std::string text) { ASSERT_EQ(f.tx->send(StreamDelta{std::move(text)}), rt::Status::ok); }

template <class F>
void wait_until(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

std::string describe(const std::optional<Result<BroadcastItem>>& item) {
  if (!item) return "end";
  if (!*item) return "error " + item->error().to_string();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BroadcastLagged>) {
          return "lagged " + std::to_string(v.missed);
        } else if constexpr (std::is_same_v<T, BroadcastErrorText>) {
          return "text " + v.text;
        } else if (const auto* d = std::get_if<StreamDelta>(&v)) {
          return d->text;
        } else {
          return "event";
        }
      },
      **item);
}

std::vector<std::string> drain(BroadcastSubscriber& s) {
  std::vector<std::string> out;
  while (true) {
    auto item = s.next();
    if (!item) return out;
    out.push_back(describe(item));
  }
}

TEST(Broadcast, SubscribersSeeWhatIsSentAfterThey) {
  Feed feed = make_feed();
  auto handle = broadcast_stream(std::move(feed.stream), 64).value();
  EXPECT_EQ(handle.receiver_count(), 0u);
  auto early = handle.subscribe();  // starts the pump
  EXPECT_EQ(handle.receiver_count(), 1u);
  push(feed, "a");
  EXPECT_EQ(describe(early.next()), "a");  // "a" has been sent: a later subscriber misses it
  auto late = handle.subscribe();
  EXPECT_EQ(handle.receiver_count(), 2u);
  ASSERT_EQ(feed.tx->send(fail(Error::provider("hiccup"))), rt::Status::ok);
  push(feed, "b");
  feed.tx.reset();
  EXPECT_EQ(drain(early), (std::vector<std::string>{"text provider error: hiccup", "b"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"text provider error: hiccup", "b"}));
  wait_until([&] { return handle.receiver_count() == 0; });
  auto after_end = handle.subscribe();
  EXPECT_EQ(describe(after_end.next()), "end");
  EXPECT_EQ(broadcast_receiver_count(handle), 0u);
}

TEST(Broadcast, LagArithmetic) {
  struct Case {
    size_t capacity;
    int sent;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, 2, {"lagged 1", "1"}},                   // capacity 0 keeps one value
      {5, 20, {"lagged 12", "12", "13", "14", "15", "16", "17", "18", "19"}},  // 5 -> 8 kept
      {64, 3, {"0", "1", "2"}},
  };
  for (const auto& c : cases) {
    Feed feed = make_feed();
    auto handle = broadcast_stream(std::move(feed.stream), c.capacity).value();
    auto sub = handle.subscribe();
    for (int i = 0; i < c.sent; ++i) push(feed, std::to_string(i));
    feed.tx.reset();
    wait_until([&] { return handle.receiver_count() == 0; });  // the pump has finished
    EXPECT_EQ(drain(sub), c.want) << c.capacity;
  }
}

TEST(Broadcast, PumpDrainsWithoutListeners) {
  Feed feed = make_feed();
  auto handle = broadcast_stream(std::move(feed.stream), 4).value();
  { auto gone = handle.subscribe(); }
  EXPECT_EQ(handle.receiver_count(), 0u);
  for (int i = 0; i < 10; ++i) push(feed, "x");
  feed.tx.reset();
  // Once the upstream is drained the broadcast is finished: new subscribers end at once.
  wait_until([&] {
    auto probe = handle.subscribe();
    auto item = probe.next(rt::CancelSource::with_timeout(1ms).token());
    return !item.has_value();
  });
}

TEST(Broadcast, NeverSubscribedReleasesUpstream) {
  Feed feed = make_feed();
  {
    auto handle = broadcast_stream(std::move(feed.stream), 1).value();
  }
  // The upstream stream (and its receiver) is gone: sends now fail.
  EXPECT_EQ(feed.tx->send(StreamDelta{"x"}), rt::Status::closed);
  EXPECT_FALSE(broadcast_stream(stream_from_items({}), size_t(-1)));
}

TEST(Multiplex, MergesLabelledStreams) {
  auto a = std::make_shared<FakeChatModel>("a");
  a->deltas = {"a1", "a2", "a3"};
  auto b = std::make_shared<FakeChatModel>("b");
  b->deltas = {"b1", "b2", "b3"};
  auto broken = std::make_shared<FakeChatModel>("c");
  broken->stream_error = "no key";
  auto merged = multiplex_chat_streams({{"A", a}, {"B", b}, {"C", broken}}, {Message::user("q")}, {}, 1);
  EXPECT_TRUE(a->sent().empty());  // nothing starts before the first read

  std::map<std::string, std::vector<std::string>> by_label;
  std::vector<std::string> errors;
  while (auto item = merged.next()) {
    if (!*item) {
      errors.push_back(item->error().to_string());
      continue;
    }
    const auto& ev = (*item)->event;
    if (const auto* d = std::get_if<StreamDelta>(&ev)) {
      by_label[(*item)->model_label].push_back(d->text);
    } else {
      by_label[(*item)->model_label].push_back("done");
    }
  }
  EXPECT_EQ(by_label["A"], (std::vector<std::string>{"a1", "a2", "a3", "done"}));
  EXPECT_EQ(by_label["B"], (std::vector<std::string>{"b1", "b2", "b3", "done"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"other: [C] stream init: provider error: no key"}));
  EXPECT_FALSE(merged.next().has_value());
}

TEST(Multiplex, ErrorItemsAreLabelledAndReadingGoesOn) {
  class Flaky : public FakeChatModel {
   public:
    Flaky() : FakeChatModel("f") {}
    Result<EventStreamPtr> stream(std::vector<Message>, const ChatOptions&, const rt::CancelToken&) override {
      std::vector<Result<ChatStreamEvent>> items;
      items.emplace_back(StreamDelta{"x"});
      items.emplace_back(fail(Error::rate_limited()));
      items.emplace_back(StreamDelta{"y"});
      return stream_from_items(std::move(items));
    }
  };
  auto merged = multiplex_chat_streams({{"F", std::make_shared<Flaky>()}}, {}, {}, 0);
  std::vector<std::string> seen;
  while (auto item = merged.next()) {
    seen.push_back(*item ? std::get<StreamDelta>((*item)->event).text : item->error().to_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "other: [F] rate limited", "y"}));

  auto none = multiplex_chat_streams({}, {}, {}, 8);
  EXPECT_FALSE(none.next().has_value());
}

TEST(Multiplex, DroppingStopsSilentModels) {
  class Silent : public FakeChatModel {
   public:
    Silent() : FakeChatModel("s") {}
    Result<EventStreamPtr> stream(std::vector<Message>, const ChatOptions&, const rt::CancelToken&) override {
      return spawn_event_stream(1, [this](const EventSender& out, const rt::CancelToken& t) {
        out.send(StreamDelta{"first"}, t);
        rt::sleep_for(1h, t);  // silent until cancelled
        ++stopped;
      });
    }
    std::atomic<int> stopped{0};
  };
  auto silent = std::make_shared<Silent>();
  {
    auto merged = multiplex_chat_streams({{"S", silent}}, {}, {}, 4);
    auto first = merged.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<StreamDelta>((*first)->event).text, "first");
    auto waited = merged.next(rt::CancelSource::with_timeout(5ms).token());
    ASSERT_TRUE(waited && !*waited);
    EXPECT_EQ(waited->error().kind(), Error::Kind::Timeout);  // a timed-out pull leaves the stream usable
  }
  wait_until([&] { return silent->stopped.load() == 1; });
}


bool says_refused(const Error& e) {
  return e.to_string().find("refused a thread to run a blocking task") != std::string::npos;
}

// Under an address-space cap with room for a few thread stacks only, pumped streams whose pumps
// never end are started until the OS refuses one its thread. That stream's first read says so,
// and a broadcast whose pump is refused gives its subscriber the refusal before the end: neither
// ends as an empty stream. Returns 0 when so.
int refused_pump_scenario() {
  rt::CancelSource hold;  // the pumps that run wait on it
  rt::CancelSource probe;
  probe.cancel();  // a read with it returns at once: Cancelled while a pump runs
  std::vector<EventStreamPtr> streams;
  rlimit old{};
  if (getrlimit(RLIMIT_AS, &old) != 0) return 10;
  const rlim_t cap = address_space_bytes() + (96u << 20);
  rlimit lim{cap, old.rlim_max};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 11;
  std::optional<Result<ChatStreamEvent>> refused;
  for (int i = 0; i < 4000 && !refused; ++i) {
    // Each pump waits, with no deadline, for the program to let it go: none comes back by itself.
    streams.push_back(spawn_event_stream(1, [tok = hold.token()](const EventSender&, const rt::CancelToken&) {
      (void)rt::sleep_until(rt::Clock::time_point::max(), tok);
    }));
    auto first = streams.back()->next(probe.token());
    if (!first) return 12;  // ended as an empty stream
    if (!*first && first->error().kind() == Error::Kind::Cancelled) continue;
    refused = std::move(first);
  }
  if (!refused) return 13;  // never refused
  if (*refused || !says_refused(refused->error())) return 14;
  if (streams.back()->next(probe.token())) return 15;  // and then the end
  // Every pump that runs waits now (one still on its way to its wait would be what the broadcast's
  // pump waits for), and no room is left at all for another thread.
  for (int waited = 0; (*rt::Runtime::shared())->stats().running_blocking_threads != 0; ++waited) {
    if (waited == 30000) return 22;
    std::this_thread::sleep_for(1ms);
  }
  const rlimit none{address_space_bytes(), old.rlim_max};
  if (setrlimit(RLIMIT_AS, &none) != 0) return 21;
  std::vector<Result<ChatStreamEvent>> one;
  one.push_back(StreamDelta{"x"});
  auto handle = broadcast_stream(stream_from_items(std::move(one)), 16);
  if (!handle) return 16;
  BroadcastSubscriber sub = handle->subscribe();
  auto said = sub.next();
  auto end = sub.next();
  hold.cancel();
  streams.clear();
  if (setrlimit(RLIMIT_AS, &old) != 0) return 17;
  if (!said || !*said) return 18;
  const auto* text = std::get_if<BroadcastErrorText>(&**said);
  if (!text || text->text.find("refused a thread to run a blocking task") == std::string::npos) return 19;
  if (end) return 20;
  return 0;
}

TEST(StreamsDeathTest, PumpRefusedAThreadSaysSoInsteadOfEndingEmpty) {
  if (kSanitized) GTEST_SKIP() << "an address-space cap starves the sanitizer's own maps";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(refused_pump_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::core
