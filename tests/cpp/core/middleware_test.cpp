/*
 * Runs chat calls through chains of middlewares in front of a fake model and checks what each side
 * sees. A request passes the before hooks in chain order, reaches the model, and on success
 * returns through the after hooks in reverse. A journal shared by the test middlewares records
 * that order, while the fake keeps the messages and options it was sent. The built-in logging,
 * system prompt and window middlewares are tested in a chain or by calling their hooks directly,
 * with trace events caught by a capturing subscriber.
 */
#include <gtest/gtest.h>

#include "core/middleware.hpp"
#include "fakes.hpp"

namespace corvane::core {
namespace {

using testing::CapturingSubscriber;
using testing::FakeChatModel;

// Appends its label to a shared journal in both hooks and tags the request.
class JournalMiddleware : public Middleware {
 public:
  JournalMiddleware(std::string label, std::vector<std::string>& journal) : label_(std::move(label)), journal_(journal) {}
  std::string_view name() const override { return label_; }
  void before_model(std::vector<Message>& messages, ChatOptions& options) const override {
    journal_.push_back("before " + label_);
    messages.push_back(Message::user(label_));
    // Starts an empty list when no stop words are set but keeps an existing one, so the labels of
    // several middlewares add up.
    options.stop = options.stop.value_or(std::vector<std::string>{});
    options.stop->push_back(label_);
  }
  void after_model(const std::vector<Message>& messages, const ChatResponse&) const override {
    // Recording the message count shows whether the after hooks receive the list as the before
    // hooks left it or the caller's original one.
    journal_.push_back("after " + label_ + " saw " + std::to_string(messages.size()));
  }

 private:
  std::string label_;
  // A reference, so that several middlewares write to one journal. The hooks are const yet may
  // still append, because constness does not reach through a reference member. The journal must
  // outlive every middleware that holds it.
  std::vector<std::string>& journal_;
};

// Reduces each message to "role:text", which keeps the expected lists short but ignores the other
// fields.
std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(std::string(role_text(m.role)) + ":" + message_text(m));
  return out;
}

TEST(MiddlewareChat, HookOrderAndIsolation) {
  std::vector<std::string> journal;
  MiddlewareChain chain;
  chain.append(std::make_shared<JournalMiddleware>("A", journal));
  chain.append(std::make_shared<JournalMiddleware>("B", journal));
  auto inner = std::make_shared<FakeChatModel>("inner");
  MiddlewareChat chat(chain, inner);
  chain.append(std::make_shared<JournalMiddleware>("late", journal));  // not seen by `chat`

  ChatOptions caller_options;
  caller_options.temperature = 0.5f;
  auto r = chat.invoke({Message::user("q")}, caller_options, {});
  ASSERT_TRUE(r);
  // A wraps B: first in and last out. Both after hooks see 3 messages, namely the caller's "q" and
  // one added by each of the two before hooks.
  EXPECT_EQ(journal, (std::vector<std::string>{"before A", "before B", "after B saw 3", "after A saw 3"}));
  EXPECT_EQ(texts(inner->sent()[0]), (std::vector<std::string>{"user:q", "user:A", "user:B"}));
  // The labels stand in hook order, which shows that B was handed the options A had already
  // changed.
  EXPECT_EQ(inner->options()[0].stop, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(caller_options.stop.has_value());  // the caller's options are never changed
  EXPECT_EQ(chat.name(), "inner");
}

TEST(MiddlewareChat, FailureSkipsAfterHooks) {
  std::vector<std::string> journal;
  MiddlewareChain chain;
  chain.append(std::make_shared<JournalMiddleware>("A", journal));
  // This fake answers with an error in place of a reply, so the chain has no response to give to
  // the after hooks.
  auto inner = std::make_shared<FakeChatModel>(
      "m", [](const auto&, const auto&) -> Result<ChatResponse> { return fail(Error::provider("503 down")); });
  MiddlewareChat chat(chain, inner);
  auto r = chat.invoke({Message::user("q")}, {}, {});
  ASSERT_FALSE(r);
  // The model's error comes out as it went in, with nothing added by the chain.
  EXPECT_EQ(r.error().to_string(), "provider error: 503 down");
  EXPECT_EQ(journal, (std::vector<std::string>{"before A"}));
}

TEST(MiddlewareChat, EmptyChainAndBatchPassThrough) {
  auto inner = std::make_shared<FakeChatModel>("m");
  // With no middleware there is nothing to run around the call, and the reply must be the model's
  // own.
  MiddlewareChat chat(MiddlewareChain{}, inner);
  auto r = chat.invoke({Message::user("q")}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, FakeChatModel::reply("ok"));

  std::vector<std::string> journal;
  MiddlewareChain chain;
  chain.append(std::make_shared<JournalMiddleware>("A", journal));
  MiddlewareChat chained(chain, inner);
  auto b = chained.batch({{Message::user("1")}, {Message::user("2")}}, {}, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 2u);
  // Each input makes its own trip, with one before and one after entry, so two inputs leave 2 × 2
  // = 4 lines.
  EXPECT_EQ(journal.size(), 4u);  // both inputs went through the chain
}

TEST(MiddlewareChat, StreamRunsBeforeHooksOnly) {
  auto sub = std::make_shared<CapturingSubscriber>();
  trace::ScopedSubscriber scope(sub);
  MiddlewareChain chain;
  // Logging stands ahead of the system prompt here, yet the request that reaches the model still
  // has the prompt in front, since the prompt middleware inserts at the beginning.
  chain.append(std::make_shared<LoggingMiddleware>());
  chain.append(std::make_shared<SystemPromptMiddleware>("be brief"));
  auto inner = std::make_shared<FakeChatModel>("m");
  inner->deltas = {"a", "b"};
  MiddlewareChat chat(chain, inner);
  auto s = chat.stream({Message::user("q")}, {}, {});
  ASSERT_TRUE(s);
  int events = 0;
  // next() gives an optional around a result: an empty optional ends the loop, while a present
  // item may still hold an error and is checked on its own.
  while (auto item = (*s)->next({})) {
    ASSERT_TRUE(*item);
    ++events;
  }
  // The two deltas are followed by one more event, which makes three.
  EXPECT_EQ(events, 3);
  EXPECT_EQ(texts(inner->sent()[0]), (std::vector<std::string>{"system:be brief", "user:q"}));
  // A single event after the stream has been read to its end shows that the logging after hook did
  // not run.
  ASSERT_EQ(sub->events.size(), 1u);
  EXPECT_EQ(sub->events[0].message, "corvane.middleware.before_model");

  // The chat shares this model object, so the change affects its next stream call. An error on
  // opening is returned by stream() itself and not as an item of the stream.
  inner->stream_error = "no";
  auto failed = chat.stream({}, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "provider error: no");
}

TEST(LoggingMiddleware, Events) {
  auto sub = std::make_shared<CapturingSubscriber>();
  trace::ScopedSubscriber scope(sub);
  MiddlewareChain chain;
  chain.append(std::make_shared<SystemPromptMiddleware>("sys"));
  chain.append(std::make_shared<LoggingMiddleware>());
  auto inner = std::make_shared<FakeChatModel>("m", [](const auto&, const auto&) -> Result<ChatResponse> {
    ChatResponse r = FakeChatModel::reply("x", "gpt-x");
    // The first two counts are the ones expected in the log as prompt and completion tokens; the
    // third, 18, must not appear there.
    r.usage = Usage{11, 7, 18, 0, 0};
    r.finish_reason = FinishReason::ToolCalls;
    return r;
  });
  MiddlewareChat chat(chain, inner);
  ChatOptions opts;
  opts.tools = {ToolSchema{"a", "", {}}, ToolSchema{"b", "", {}}};
  ASSERT_TRUE(chat.invoke({Message::user("q")}, opts, {}));

  ASSERT_EQ(sub->events.size(), 2u);
  const auto& before = sub->events[0];
  EXPECT_EQ(before.level, trace::Level::Debug);
  EXPECT_EQ(before.target, "corvane_core::middleware");
  EXPECT_EQ(before.message, "corvane.middleware.before_model");
  // The system prompt was added before the logging middleware ran.
  EXPECT_EQ(before.fields, (std::vector<std::pair<std::string, std::string>>{{"count", "2"}, {"tools", "2"}}));
  const auto& after = sub->events[1];
  EXPECT_EQ(after.level, trace::Level::Info);
  EXPECT_EQ(after.message, "corvane.middleware.after_model");
  // Fields are compared as ordered pairs of text, so renaming or reordering them in the log call
  // breaks this check.
  EXPECT_EQ(after.fields, (std::vector<std::pair<std::string, std::string>>{
                              {"model", "gpt-x"}, {"prompt_tokens", "11"}, {"completion_tokens", "7"}, {"finish", "ToolCalls"}}));
}

TEST(LoggingMiddleware, RespectsLevel) {
  // The subscriber takes Info and above. The before event is Debug and is dropped, while the after
  // event is Info and remains.
  auto sub = std::make_shared<CapturingSubscriber>(trace::Level::Info);
  trace::ScopedSubscriber scope(sub);
  LoggingMiddleware log;
  std::vector<Message> ms;
  ChatOptions o;
  log.before_model(ms, o);
  log.after_model(ms, FakeChatModel::reply("x"));
  ASSERT_EQ(sub->events.size(), 1u);
  EXPECT_EQ(sub->events[0].message, "corvane.middleware.after_model");
}

TEST(BuiltinMiddlewares, SystemPromptAndWindow) {
  auto sys = [](std::string t) { return Message::system(std::move(t)); };
  auto user = [](std::string t) { return Message::user(std::move(t)); };
  auto asst = [](std::string t) {
    Message m = Message::user(std::move(t));
    m.role = Role::Assistant;
    return m;
  };
  struct Case {
    const char* label;
    std::shared_ptr<Middleware> mw;
    std::vector<Message> in;
    std::vector<std::string> want;
  };
  // The window counts only messages that are not system messages: with window 2, u1 goes while a1
  // and u2 stay next to s. System messages are kept at any size, even 0, and are moved to the
  // front in their own order, so a window larger than the conversation can still reorder it. The
  // prompt is not added when a system message exists anywhere, and that message then keeps its
  // place.
  const std::vector<Case> cases = {
      {"prompt added to empty", std::make_shared<SystemPromptMiddleware>("p"), {}, {"system:p"}},
      {"prompt added first", std::make_shared<SystemPromptMiddleware>("p"), {user("u")}, {"system:p", "user:u"}},
      {"existing system anywhere", std::make_shared<SystemPromptMiddleware>("p"), {user("u"), sys("s")},
       {"user:u", "system:s"}},
      {"empty prompt still added", std::make_shared<SystemPromptMiddleware>(""), {user("u")}, {"system:", "user:u"}},
      {"window 2", std::make_shared<MessageWindowMiddleware>(2), {sys("s"), user("u1"), asst("a1"), user("u2")},
       {"system:s", "assistant:a1", "user:u2"}},
      {"window 0 keeps systems", std::make_shared<MessageWindowMiddleware>(0), {user("u1"), sys("s1"), sys("s2")},
       {"system:s1", "system:s2"}},
      {"window large only reorders", std::make_shared<MessageWindowMiddleware>(10), {user("u1"), sys("s"), user("u2")},
       {"system:s", "user:u1", "user:u2"}},
      {"window 1 moves system", std::make_shared<MessageWindowMiddleware>(1), {user("u1"), sys("s"), user("u2")},
       {"system:s", "user:u2"}},
  };
  for (const auto& c : cases) {
    // The hook edits the list in place, so it works on a copy and leaves the const case untouched.
    std::vector<Message> ms = c.in;
    ChatOptions o;
    c.mw->before_model(ms, o);
    EXPECT_EQ(texts(ms), c.want) << c.label;
  }
  // The table compares only role and text; this checks that the added prompt equals
  // Message::system in its other fields too.
  const Message added = [] {
    std::vector<Message> ms;
    ChatOptions o;
    SystemPromptMiddleware("p").before_model(ms, o);
    return ms[0];
  }();
  EXPECT_EQ(added, Message::system("p"));
}

TEST(MiddlewareChain, Names) {
  MiddlewareChain chain;
  chain.append(std::make_shared<LoggingMiddleware>());
  chain.append(std::make_shared<MessageWindowMiddleware>(3));
  // Names come back in the order the middlewares were appended, which is also the order of the
  // before hooks.
  EXPECT_EQ(chain.names(), (std::vector<std::string>{"logging", "message_window"}));
  EXPECT_EQ(chain.length(), 2u);
}

}  // namespace
}  // namespace corvane::core
