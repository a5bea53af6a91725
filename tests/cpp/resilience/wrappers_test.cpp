// The wrappers over test doubles: retry counts and events, race and fallback orders, deadlines,
// cost and token budgets, message rewriting and voting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fakes.hpp"
#include "core/wait_error.hpp"
#include "resilience/cost_cap.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/rewriting.hpp"
#include "resilience/self_consistency.hpp"
#include "resilience/timeout.hpp"
#include "resilience/transient.hpp"
#include "tokenizers/token_count.hpp"

namespace corvane::resilience {
namespace {

using namespace std::chrono_literals;
using core::ChatResponse;
using core::Error;
using core::Message;
using core::Result;
using core::testing::CapturingSubscriber;
using core::testing::FakeChatModel;
using Fake = std::shared_ptr<FakeChatModel>;

// One subscriber for the whole binary (only one can be installed); tests read and clear it.
CapturingSubscriber& events() {
    // The subscriber is installed on the first call, so a test that checks events must get here
    // before the wrapper under test writes any.
    static auto sub = [] {
        auto s = std::make_shared<CapturingSubscriber>();
        core::trace::set_global_subscriber(s);
        return s;
    }();
    return *sub;
}

// Draining removes the events of other targets too, though only those of kTarget are returned.
// Tests call it before a case to discard leftovers and after it to read what the case wrote.
std::vector<std::string> messages_of_target() {
    std::lock_guard g(events().m);
    std::vector<std::string> out;
    for (const auto& e : events().events)
        if (e.target == kTarget) out.push_back(e.message);
    events().events.clear();
    return out;
}

// A model that answers with the results of `script` in turn (the last one repeats), as errors
// made from texts: "" is a success with the model's name as text.
Fake scripted(std::string name, std::vector<std::function<Result<ChatResponse>()>> script) {
    // The counter is shared because std::function may copy the lambda, and copies must advance one
    // script. It is atomic since wrappers may call a model from several threads.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_shared<FakeChatModel>(name, [script, calls, name](const auto&, const auto&) {
        std::size_t i = calls->fetch_add(1);
        // The script must not be empty, or size() - 1 wraps around and the index is out of bounds.
        // With two entries, calls 0, 1, 2 and 3 use entries 0, 1, 1 and 1.
        return script[std::min(i, script.size() - 1)]();
    });
}

std::function<Result<ChatResponse>()> ok(std::string text, std::string model = "m") {
    // Captures by value, as the strings must outlive this call; each invocation builds a new
    // reply.
    return [=] { return Result<ChatResponse>(FakeChatModel::reply(text, model)); };
}
std::function<Result<ChatResponse>()> provider(std::string text) {
    return [=] { return Result<ChatResponse>(core::fail(Error::provider(text))); };
}

// A model that waits `delay` (honouring the token) and then answers or fails.
class SlowModel final : public core::ChatModel {
public:
    // Without `fail_text` the model succeeds after its delay; with it, the text becomes a provider
    // error after the same delay.
    SlowModel(std::string name, std::chrono::milliseconds delay, std::optional<std::string> fail_text = {})
        : name_(std::move(name)), delay_(delay), fail_(std::move(fail_text)) {}
    std::string_view name() const override { return name_; }
    Result<ChatResponse> invoke(std::vector<Message>, const core::ChatOptions&, const rt::CancelToken& t) override {
        ++started;
        // The sleep returns early once the token ends, and its status tells a cancellation from a
        // deadline; wait_error turns that status into the matching error.
        if (rt::Status s = rt::sleep_for(delay_, t); s != rt::Status::ok) {
            ++cancelled;
            return core::fail(core::wait_error(s, "slow"));
        }
        if (fail_) return core::fail(Error::provider(*fail_));
        // The name serves as both text and model, so a test can tell from the reply which member
        // answered.
        return FakeChatModel::reply(name_, name_);
    }
    Result<core::EventStreamPtr> stream(std::vector<Message>, const core::ChatOptions&, const rt::CancelToken&) override {
        return core::fail(Error::provider("no stream"));
    }
    // Atomic because a wrapper may run the model on another thread while the test reads them.
    // `cancelled` counts every wait cut short by the token, a passed deadline included.
    std::atomic<int> started{0}, cancelled{0};

private:
    std::string name_;
    std::chrono::milliseconds delay_;
    std::optional<std::string> fail_;
};

std::vector<Message> hi() { return {Message::user("hi")}; }

// ------------------------------------------------------------------------------------ retry

TEST(RetryingChat, RetriesTransientErrorsOnlyAndWritesOneEventPerFailure) {
    // Installs the subscriber before the first wrapper runs.
    events();
    struct Case {
        std::vector<std::function<Result<ChatResponse>()>> script;
        // Counts the retries, not the calls: 2 allows three calls and 0 allows one.
        std::uint64_t max_times;
        int want_calls;
        bool want_ok;
        // One event per failed call, including the last one, which no retry follows. So a limit of
        // 2 gives three "retrying" events, and a limit of 0 still gives one.
        std::vector<std::string> want_events;
    } cases[] = {
        {{provider("503 Service Unavailable: x"), ok("a")}, 5, 2, true, {"retrying transient error"}},
        {{provider("400 Bad Request: x")}, 5, 1, false, {"terminal error \u2014 not retrying"}},
        {{provider("502 Bad Gateway: x")}, 0, 1, false, {"retrying transient error"}},
        {{provider("502 Bad Gateway: x")}, 2, 3, false,
         {"retrying transient error", "retrying transient error", "retrying transient error"}},
        {{[] { return Result<ChatResponse>(core::fail(Error::timeout())); }, ok("b")}, 1, 2, true,
         {"retrying transient error"}},
    };
    for (auto& c : cases) {
        messages_of_target();
        auto inner = scripted("m", c.script);
        // Millisecond pauses without jitter: 1 ms, then 2 ms, then held at 2 ms by the cap.
        RetryingChat retry(inner, {c.max_times, 1ms, 2ms, 2.0f, false});
        auto r = retry.invoke(hi(), {}, {});
        EXPECT_EQ(r.has_value(), c.want_ok);
        EXPECT_EQ(inner->invokes.load(), c.want_calls);
        EXPECT_EQ(messages_of_target(), c.want_events);
    }
}

TEST(RetryingChat, StreamsAreNotRetriedAndTheSleepFollowsTheToken) {
    auto inner = std::make_shared<FakeChatModel>("m");
    // A text that invoke() would retry, so the single recorded request below shows that stream()
    // passes the failure on at once.
    inner->stream_error = "503 Service Unavailable: x";
    RetryingChat retry(inner, {5, 1ms, 1ms, 1.0f, false});
    EXPECT_FALSE(retry.stream(hi(), {}, {}).has_value());
    EXPECT_EQ(inner->sent().size(), 1u);

    // A deadline that passes during a long pause ends the call with Timeout at once.
    auto failing = scripted("m", {provider("500 Internal Server Error: x")});
    // The first pause would last 10 s, far beyond the 30 ms deadline, so only a sleep that watches
    // the token can end in time.
    RetryingChat slow(failing, {5, 10s, 10s, 1.0f, false});
    auto deadline = rt::CancelSource::with_timeout(30ms);
    auto start = rt::Clock::now();
    auto r = slow.invoke(hi(), {}, deadline.token());
    ASSERT_FALSE(r.has_value());
    // The deadline replaces the provider error that led to the pause.
    EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
    // Wide enough for a loaded machine, yet well below the 10 s pause it has to rule out.
    EXPECT_LT(rt::Clock::now() - start, 2s);
    EXPECT_EQ(failing->invokes.load(), 1);
}

// ------------------------------------------------------------------------------------- race

TEST(RaceChatModel, FirstSuccessWinsAndTheLosersAreCancelled) {
    auto fast = std::make_shared<SlowModel>("fast", 10ms);
    auto stalled = std::make_shared<SlowModel>("stalled", 10s);
    // The slow member comes first, so the win cannot come from list order.
    RaceChatModel race({stalled, fast});
    auto start = rt::Clock::now();
    auto r = race.invoke(hi(), {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->model, "fast");
    EXPECT_LT(rt::Clock::now() - start, 2s);
    // The race may return before the loser has noticed its cancellation, so the counter is polled
    // for about a second (200 times 5 ms) instead of being read once.
    for (int i = 0; i < 200 && stalled->cancelled.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stalled->cancelled.load(), 1);
}

// The delays of 60, 1 and 30 ms make the members fail in the order b, c, a, which differs from
// their order in the list.
TEST(RaceChatModel, AllFailingComposesTheTextsInArrivalOrder) {
    auto a = std::make_shared<SlowModel>("a", 60ms, "503 a");
    auto b = std::make_shared<SlowModel>("b", 1ms, "400 b");
    auto c = std::make_shared<SlowModel>("c", 30ms, "500 c");
    RaceChatModel race({a, b, c});
    auto r = race.invoke(hi(), {}, {});
    ASSERT_FALSE(r.has_value());
    // The composed error is of kind "other" even where its parts are provider errors; each part
    // keeps its own display text, prefix included.
    EXPECT_EQ(r.error().to_string(),
              "other: RaceChatModel: all 3 inners failed:\n  - provider error: 400 b\n  - provider error: 500 c\n"
              "  - provider error: 503 a");
    // One inner: its own error, unchanged.
    RaceChatModel single({std::make_shared<SlowModel>("t", 0ms, "504 x")});
    auto one = single.invoke(hi(), {}, {});
    EXPECT_EQ(one.error().to_string(), "provider error: 504 x");
    EXPECT_EQ(race.name(), "race");
}

TEST(RaceEmbeddings, RefusesMixedWidthsAndNamesItsMembers) {
    // A stub whose width is chosen per instance, to build races of equal and of mixed widths.
    struct Emb final : core::Embeddings {
        std::string n;
        std::size_t d;
        Emb(std::string n, std::size_t d) : n(std::move(n)), d(d) {}
        std::string_view name() const override { return n; }
        std::size_t dimensions() const override { return d; }
        Result<core::Vector> embed_query(std::string_view, const rt::CancelToken&) override {
            return core::Vector(d, 1.0f);
        }
        Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> t,
                                                          const rt::CancelToken&) override {
            return std::vector<core::Vector>(t.size(), core::Vector(d, 1.0f));
        }
    };
    auto a = std::make_shared<Emb>("a", 1536), b = std::make_shared<Emb>("b", 1536), c = std::make_shared<Emb>("c", 768);
    auto race = RaceEmbeddings::create({a, b});
    ASSERT_TRUE(race.has_value());
    EXPECT_EQ((*race)->name(), "race(a, b)");
    EXPECT_EQ((*race)->embed_documents(std::vector<std::string>{"x", "y"}, {})->size(), 2u);
    auto mixed = RaceEmbeddings::create({a, c});
    // Widths are compared when the race is created, before anything is embedded. The message names
    // the member that differs from member 0 by its position, here #1.
    EXPECT_EQ(mixed.error().to_string(),
              "other: RaceEmbeddings: inner #1 has dim 768 but inner #0 has dim 1536 \u2014 race semantics + dim "
              "mismatch would silently corrupt the vector index");
    auto fb = FallbackEmbeddings::create({a, b});
    EXPECT_EQ((*fb)->name(), "fallback(a, b)");
    // An empty list is refused at creation, since there would be no member to ask.
    EXPECT_FALSE(FallbackEmbeddings::create({}).has_value());
}

// --------------------------------------------------------------------------------- fallback

TEST(FallbackChatModel, MovesOnOnlyAfterTransientErrorsUnlessToldOtherwise) {
    struct Case {
        std::function<Result<ChatResponse>()> first;
        // Passed as the second constructor argument: when true, errors that are not transient,
        // such as the parse error below, also move on to the next model.
        bool all;
        std::string want;  // the answer's text or the error's display text
        int second_calls;
        std::vector<std::string> want_events;
    } cases[] = {
        {provider("503 Service Unavailable: x"), false, "b", 1,
         {"FallbackChatModel falling through", "fallback succeeded"}},
        {[] { return Result<ChatResponse>(core::fail(Error::parse("bad"))); }, false, "parse error: bad", 0,
         {"FallbackChatModel exhausted or terminal"}},
        {[] { return Result<ChatResponse>(core::fail(Error::parse("bad"))); }, true, "b", 1,
         {"FallbackChatModel falling through", "fallback succeeded"}},
    };
    for (auto& c : cases) {
        // Discards events of earlier cases, so the comparison below sees this case alone.
        messages_of_target();
        auto a = scripted("a", {c.first});
        auto b = scripted("b", {ok("b")});
        FallbackChatModel fb({a, b}, c.all);
        auto r = fb.invoke(hi(), {}, {});
        EXPECT_EQ(r ? core::message_text(r->message) : r.error().to_string(), c.want);
        // Zero calls for the terminal error shows that the second model was not even tried.
        EXPECT_EQ(b->invokes.load(), c.second_calls);
        EXPECT_EQ(messages_of_target(), c.want_events);
    }
    // Both failing transiently: the last error.
    FallbackChatModel both({scripted("a", {provider("503 a")}), scripted("b", {provider("502 b")})});
    // Unlike the race, which composes all texts, the fallback reports just the error of the last
    // model tried.
    EXPECT_EQ(both.invoke(hi(), {}, {}).error().to_string(), "provider error: 502 b");
}

// ---------------------------------------------------------------------------------- timeout

TEST(TimeoutChat, DeadlineCancelsTheInnerCallAndFastAnswersPass) {
    auto slow = std::make_shared<SlowModel>("slow", 10s);
    TimeoutChat t(slow, 50ms);
    auto start = rt::Clock::now();
    auto r = t.invoke(hi(), {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "request timed out");
    // Shows that the call really waited; the bound lies 5 ms under the 50 ms timeout to leave some
    // slack.
    EXPECT_GE(rt::Clock::now() - start, 45ms);
    EXPECT_LT(rt::Clock::now() - start, 2s);
    // Read without polling, unlike in the race test: the inner call has to be over by the time
    // invoke() returns.
    EXPECT_EQ(slow->cancelled.load(), 1);

    // An inner error that arrives before the deadline comes back unchanged rather than as a
    // timeout.
    TimeoutChat quick(std::make_shared<SlowModel>("q", 1ms, "400 Bad Request: x"), 5s);
    EXPECT_EQ(quick.invoke(hi(), {}, {}).error().to_string(), "provider error: 400 Bad Request: x");
    // Adding the largest duration to the current time would overflow, so the deadline has to
    // saturate; a wrapped one would lie in the past and fail this call.
    TimeoutChat never(std::make_shared<SlowModel>("n", 1ms), kMaxDuration);
    EXPECT_TRUE(never.invoke(hi(), {}, {}).has_value());
    // Zero means a deadline that has already passed, not the absence of a limit.
    TimeoutChat zero(std::make_shared<SlowModel>("z", 20ms), Duration::zero());
    EXPECT_EQ(zero.invoke(hi(), {}, {}).error().kind(), Error::Kind::Timeout);
    // The caller's own cancellation stays a cancellation.
    rt::CancelSource caller;
    // Cancelled before the call starts, with 5 s left on the wrapper's own timeout, so the two
    // causes cannot be confused.
    caller.cancel();
    EXPECT_EQ(TimeoutChat(std::make_shared<SlowModel>("c", 1s), 5s).invoke(hi(), {}, caller.token()).error().kind(),
              Error::Kind::Cancelled);
}

// ----------------------------------------------------------------------- cost and tokens

ChatResponse priced(std::string model, std::uint32_t prompt, std::uint32_t completion, std::uint32_t creation = 0,
                    std::uint32_t read = 0) {
    ChatResponse r = FakeChatModel::reply("x", std::move(model));
    // The total is prompt plus completion; the cache creation and read counts are kept apart from
    // it.
    r.usage = {prompt, completion, prompt + completion, creation, read};
    return r;
}

TEST(CostCap, PricesWithCacheMultipliersAndRefusesAtTheCap) {
    // Prices are in USD per million tokens, input then output. 1000 prompt tokens cost 0.0025 and
    // 500 completion tokens 0.005, together 0.0075.
    observability::PriceSheet sheet{{"gpt-4o", {2.5, 10}}};
    EXPECT_DOUBLE_EQ(call_cost(sheet, priced("gpt-4o", 1000, 500)), 0.0075);
    // The longer model name is still priced by the "gpt-4o" entry. Cache creation costs 1.25 times
    // the input price (1000 tokens: 0.003125) and cache reads 0.1 times (0.00025), both on top of
    // the full prompt price.
    EXPECT_DOUBLE_EQ(call_cost(sheet, priced("gpt-4o-2024", 1000, 500, 1000, 1000)), 0.0075 + 0.003125 + 0.00025);
    // A model missing from the sheet costs nothing, so its calls do not move the total towards the
    // cap.
    EXPECT_DOUBLE_EQ(call_cost(sheet, priced("other", 1000, 500)), 0.0);

    // 480000 prompt tokens at 2.5 USD per million make 1.2 USD a call, more than the whole cap of
    // 1.
    auto inner = scripted("m", {[] { return Result<ChatResponse>(priced("gpt-4o", 480000, 0)); }});
    auto cap = CostCappedChatModel::create(inner, sheet, 1.0);
    ASSERT_TRUE(cap.has_value());
    // The cap is checked before the call and the cost is added after it, so a single call can
    // overshoot.
    EXPECT_TRUE((*cap)->invoke(hi(), {}, {}).has_value());  // 1.2 USD, crosses the cap
    EXPECT_DOUBLE_EQ((*cap)->total_usd(), 1.2);
    // Held at zero instead of going to -0.2.
    EXPECT_EQ((*cap)->remaining_usd(), 0.0);
    EXPECT_EQ((*cap)->invoke(hi(), {}, {}).error().to_string(),
              "invalid input: CostCappedChatModel: cost cap exceeded ($1.2000 used, $1.0000 limit)");
    // The refused call did not reach the inner model.
    EXPECT_EQ(inner->invokes.load(), 1);
    (*cap)->reset();
    EXPECT_TRUE((*cap)->invoke(hi(), {}, {}).has_value());

    // A negative or NaN cap becomes 0 instead of an error. Since spending equal to the cap already
    // refuses, even the first call fails with nothing used.
    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto c = CostCappedChatModel::create(inner, sheet, bad);
        EXPECT_EQ((*c)->max_usd(), 0.0);
        EXPECT_EQ((*c)->invoke(hi(), {}, {}).error().to_string(),
                  "invalid input: CostCappedChatModel: cost cap exceeded ($0.0000 used, $0.0000 limit)");
    }
    // A bad price, unlike a bad cap, fails creation, and the output price is checked as well as
    // the input price. A NaN price would make the total NaN, and comparisons with the cap would
    // then be false.
    for (double bad : {-0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto c = CostCappedChatModel::create(inner, {{"gpt-4o", {2.5, bad}}}, 1.0);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().to_string(), "invalid input: price for 'gpt-4o' must be finite and not negative");
    }
}

TEST(CostCap, StreamsChargeAtTheirDoneEvent) {
    auto inner = std::make_shared<FakeChatModel>("m");
    inner->deltas = {"a", "b"};
    // At a million USD per million tokens each prompt token costs 1 USD, so any usage charged by
    // mistake would show in the total.
    auto cap = *CostCappedChatModel::create(inner, {{"fake-model", {1e6, 0}}}, 100.0);
    auto s = cap->stream(hi(), {}, {});
    ASSERT_TRUE(s.has_value());
    (*s)->next({});
    // One event has been read and the stream is still running, so nothing may be charged yet.
    EXPECT_EQ(cap->total_usd(), 0.0);
    // The fake's Done response has no usage: charged 0, but the stream runs to its end.
    while ((*s)->next({})) {
    }
    EXPECT_EQ(cap->total_usd(), 0.0);
}

TEST(TokenBudget, StrictRefusesAndAutoTrimSendsTheTrimmedList) {
    auto inner = std::make_shared<FakeChatModel>("gpt-4o");
    std::vector<Message> conv{Message::system("be brief"), Message::user("one two three"),
                              Message::user("four five six"), Message::user("seven")};
    // Counted with the tokenizer function rather than written as a number, so the limits below sit
    // exactly at n and one under it.
    const std::uint64_t n = tokenizers::count_message_tokens("gpt-4o", conv);
    // The budget is inclusive: a list of exactly n tokens passes.
    EXPECT_TRUE(TokenBudgetChatModel(inner, n, false).invoke(conv, {}, {}).has_value());
    auto refused = TokenBudgetChatModel(inner, n - 1, false).invoke(conv, {}, {});
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("invalid input: TokenBudgetChatModel: messages use ~{} tokens, budget is {}. Trim upstream "
                          "or enable .auto_trim().",
                          n, n - 1));
    auto stream_refused = TokenBudgetChatModel(inner, n - 1, false).stream(conv, {}, {});
    // The refusal of a stream leaves out the advice about trimming that the refusal of invoke()
    // carries.
    EXPECT_EQ(stream_refused.error().to_string(),
              fmt::format("invalid input: TokenBudgetChatModel: messages use ~{} tokens, budget is {}.", n, n - 1));
    // The call accepted above is already recorded, so the next one is checked against this count.
    const std::size_t before = inner->sent().size();
    // No list fits a budget of 0, which forces trimming down to the messages that are always kept.
    EXPECT_TRUE(TokenBudgetChatModel(inner, 0, true).invoke(conv, {}, {}).has_value());
    auto sent = inner->sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), (std::vector<Message>{conv[0], conv[3]}));  // system + newest, even over budget
}

// --------------------------------------------------------------------------- rewriting

TEST(PromptCaching, MarksTable) {
    auto sys = [](std::string t) { return Message::system(std::move(t)); };
    auto usr = [](std::string t) { return Message::user(std::move(t)); };
    // Carries a mark set by the caller, to show that a policy only adds marks and removes none.
    Message marked_asst = FakeChatModel::reply("a").message;
    marked_asst.cache = true;
    struct Case {
        // The first field marks the first system message, wherever it stands. The second is a
        // length that the last user message must exceed: with 4, "1234" stays unmarked, and the
        // longer user message before it is not considered, while "12345" is marked even though an
        // assistant message follows.
        PromptCachingChat::Policy policy;
        std::vector<Message> in;
        // One flag per input message. The row with indexes 0, 0 and 99 shows that a repeated index
        // is harmless and one past the end is ignored.
        std::vector<bool> want;
    } cases[] = {
        {{true, {}, {}}, {usr("x"), sys("a"), sys("b")}, {false, true, false}},
        {{true, {}, {}}, {usr("x")}, {false}},
        {{false, 4, {}}, {usr("longer than four"), usr("1234")}, {false, false}},
        {{false, 4, {}}, {usr("12345"), marked_asst}, {true, true}},
        {{false, 1, {}}, {usr("\u00e9")}, {true}},  // bytes, not characters
        {{false, {}, {0, 0, 99}}, {usr("a"), usr("b")}, {true, false}},
        {{false, {}, {}}, {marked_asst}, {true}},  // the caller's marks stay
    };
    auto inner = std::make_shared<FakeChatModel>("m");
    for (auto& c : cases) {
        PromptCachingChat w(inner, c.policy);
        // Called directly, so the marks can be compared without a model call.
        auto out = w.mark_cache_breakpoints(c.in);
        std::vector<bool> got;
        for (const auto& m : out) got.push_back(m.cache);
        EXPECT_EQ(got, c.want);
    }
}

TEST(PiiScrubbing, ScrubsUserTextOnlyUnlessAsked) {
    auto inner = std::make_shared<FakeChatModel>("m", [](const auto& msgs, const auto&) {
        return Result<ChatResponse>(FakeChatModel::reply("reply to a@b.com"));
    });
    // The same address in all three roles, so the message the inner model receives shows which
    // roles were rewritten.
    std::vector<Message> conv{Message::system("ops a@b.com"), Message::user("mail a@b.com"),
                              FakeChatModel::reply("me a@b.com").message};
    PiiScrubbingChat plain(inner, {});
    auto r = plain.invoke(conv, {}, {});
    // By default the reply keeps its address, although the user's message was scrubbed on its way
    // in.
    EXPECT_EQ(core::message_text(r->message), "reply to a@b.com");
    auto sent = inner->sent().back();
    EXPECT_EQ(core::message_text(sent[0]), "ops a@b.com");
    EXPECT_EQ(core::message_text(sent[1]), "mail <EMAIL>");
    EXPECT_EQ(core::message_text(sent[2]), "me a@b.com");
    // With both flags set, system text and the reply are scrubbed too. The null first field still
    // leaves the built-in replacement of addresses working.
    PiiScrubbingChat all(inner, {nullptr, true, true});
    EXPECT_EQ(core::message_text(all.invoke(conv, {}, {})->message), "reply to <EMAIL>");
    EXPECT_EQ(core::message_text(inner->sent().back()[0]), "ops <EMAIL>");
}

// ------------------------------------------------------------------------ self-consistency

TEST(DefaultVoter, NormalisesAndPicksTheMajority) {
    auto answers = [](std::vector<std::string> texts) {
        std::vector<ChatResponse> out;
        for (auto& t : texts) out.push_back(FakeChatModel::reply(t));
        return out;
    };
    // No answers means no winner, rather than index 0, which would point at nothing.
    EXPECT_EQ(default_voter({}), std::nullopt);
    // "4", " 4 " and "4" normalise to one text with three votes, while "Four" stays a different
    // answer. The result is the index of the first member of the winning group.
    EXPECT_EQ(default_voter(answers({"4", " 4 ", "Four", "4", "5"})), 0u);
    // Case and outer blanks are ignored, so "Four" and "FOUR " outvote the single "5" and "4";
    // index 1 is where that group starts.
    EXPECT_EQ(default_voter(answers({"5", "Four", "FOUR ", "4"})), 1u);
    EXPECT_EQ(default_voter(answers({"b", "a", "a", "b", "c"})), 0u);  // a tie: the text met first
    using Votes = std::vector<std::optional<std::string>>;
    EXPECT_EQ(first_of_most_common(Votes{std::nullopt, "x", std::nullopt, "y", "y"}), 3u);  // absent votes count for none
    EXPECT_EQ(first_of_most_common(Votes{std::nullopt, std::nullopt}), std::nullopt);
    // Each run of white space becomes one blank, including the no-break space U+00A0, and the
    // trailing ideographic space U+3000 is trimmed.
    EXPECT_EQ(normalise_answer("The  Answer\nIS\u00a042\u3000"), "the answer is 42");
    EXPECT_EQ(normalise_answer("\u2003\u0130STANBUL\u2029"), "i\u0307stanbul");  // full mapping, U+2003 and U+2029 are white space
    EXPECT_EQ(normalise_answer("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    // Punctuation is kept, so these two would count as votes for different answers.
    EXPECT_NE(normalise_answer("42."), normalise_answer("42"));
}

TEST(SelfConsistency, ForcesTheTemperatureSumsUsageAndReturnsTheFirstError) {
    // Samples may run concurrently, so which one gets which number is not fixed. The checks hold
    // in any order: one failure, one "B" and two "a".
    std::atomic<int> n{0};
    auto inner = std::make_shared<FakeChatModel>("m", [&](const auto&, const auto&) {
        int i = n++;
        if (i == 1) return Result<ChatResponse>(core::fail(Error::provider("boom")));
        ChatResponse r = FakeChatModel::reply(i == 2 ? "B" : "a");
        r.usage = {1, 2, 3, 4, 5};
        return Result<ChatResponse>(std::move(r));
    });
    SelfConsistencyChatModel sc(inner, 4, 0.7f);
    core::ChatOptions opts;
    // Differs from the wrapper's 0.7, so the options recorded by the inner model show that the
    // caller's temperature is replaced while max_tokens passes through.
    opts.temperature = 0.0f;
    opts.max_tokens = 9;
    auto r = sc.invoke(hi(), opts, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(core::message_text(r->message), "a");
    // Three successes of {1, 2, 3, 4, 5} summed field by field; the failed sample adds nothing.
    EXPECT_EQ(r->usage, (core::Usage{3, 6, 9, 12, 15}));
    for (const auto& o : inner->options()) {
        EXPECT_EQ(o.temperature, 0.7f);
        EXPECT_EQ(o.max_tokens, 9u);
    }
    // A voter out of range picks the first success.
    std::atomic<int> voted{0};
    // The voter holds `voted` by reference, so the counter has to outlive the model. Index 7 lies
    // beyond the three responses.
    auto counting = std::make_shared<const Voter>([&](const std::vector<ChatResponse>& rs) {
        voted += int(rs.size());
        return std::optional<std::size_t>(7);
    });
    auto same = scripted("s", {ok("same")});
    EXPECT_EQ(core::message_text(SelfConsistencyChatModel(same, 3, 0.7f, counting).invoke(hi(), {}, {})->message),
              "same");
    // The voter saw all three responses, so the fallback to the first success came after the vote
    // and not instead of it.
    EXPECT_EQ(voted.load(), 3);
    auto failing = scripted("f", {provider("first")});
    EXPECT_EQ(SelfConsistencyChatModel(failing, 3, 0.7f).invoke(hi(), {}, {}).error().to_string(),
              "provider error: first");
    // With no samples there is no inner error to pass on, so a fixed text is returned.
    EXPECT_EQ(SelfConsistencyChatModel(failing, 0, 0.7f).invoke(hi(), {}, {}).error().to_string(),
              "other: SelfConsistencyChatModel: all samples failed");
}

}  // namespace
}  // namespace corvane::resilience
