/*
 * Checks how spans and events reach a subscriber, using one that writes each call it receives into
 * a log. A ScopedSubscriber installs it for the current thread, the tests then open spans and emit
 * events, and the log is compared as a whole, so order, nesting and filtering are all verified
 * together.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/trace.hpp"

namespace corvane::core::trace {
namespace {

struct Recorder : Subscriber {
  // An empty target accepts every target. The view is copied into a string, so the recorder does
  // not depend on the caller's buffer.
  explicit Recorder(Level max, std::string_view only_target = {}) : max(max), only(only_target) {}
  Level max_level() const noexcept override { return max; }
  bool enabled(Level, std::string_view target) const noexcept override { return only.empty() || target == only; }
  void event(const Event& e) override { log.push_back("event " + std::string(e.message) + " in " + std::to_string(e.parent_span)); }
  uint64_t span_start(const SpanStart& s) override {
    log.push_back("start " + std::string(s.name) + " under " + std::to_string(s.parent_span) + " fields " +
                  std::to_string(s.fields.size()));
    // Incrementing first makes the ids start at 1, which keeps 0 free to mean "no span".
    return ++next_id;
  }
  void span_end(uint64_t id) override { log.push_back("end " + std::to_string(id)); }

  Level max;
  std::string only;
  uint64_t next_id = 0;
  std::vector<std::string> log;
};

TEST(Trace, NothingInstalledIsDisabled) {
  // No subscriber on this thread and (in this test binary) none globally.
  ASSERT_FALSE(has_global_subscriber());
  EXPECT_FALSE(enabled(Level::Error, "x"));
  event(Level::Error, "x", "dropped");  // must be harmless
  Span span(Level::Info, "x", "s");
  EXPECT_EQ(span.id(), 0u);
  EXPECT_EQ(current_span(), 0u);
}

TEST(Trace, SpansNestAndParentEvents) {
  auto rec = std::make_shared<Recorder>(Level::Debug);
  ScopedSubscriber scope(rec);
  EXPECT_TRUE(enabled(Level::Debug, "t"));
  EXPECT_FALSE(enabled(Level::Trace, "t"));
  {
    Span outer(Level::Info, "t", "node", {{"name", "a"}, {"step", 3}});
    event(Level::Info, "t", "inside outer");
    {
      Span inner(Level::Debug, "t", "call");
      event(Level::Debug, "t", "inside inner");
      // Trace is more verbose than the recorder's Debug limit, so this span gets id 0 and leaves
      // neither a start nor an end in the log.
      Span skipped(Level::Trace, "t", "too verbose");
      EXPECT_EQ(skipped.id(), 0u);
    }
    event(Level::Warn, "t", "back in outer");
  }
  event(Level::Error, "t", "outside");
  // Spans end when their blocks close: "end 2" is logged before the event back in the outer span,
  // whose parent is 1 again. After "end 1" the parent falls back to 0.
  EXPECT_EQ(rec->log, (std::vector<std::string>{"start node under 0 fields 2", "event inside outer in 1",
                                                "start call under 1 fields 0", "event inside inner in 2", "end 2",
                                                "event back in outer in 1", "end 1", "event outside in 0"}));
}

TEST(Trace, TargetFilterAndThreadScope) {
  auto rec = std::make_shared<Recorder>(Level::Trace, "wanted");
  ScopedSubscriber scope(rec);
  event(Level::Info, "other", "no");
  event(Level::Info, "wanted", "yes");
  // Joining at once makes sure the other thread's event has been emitted before the log is
  // compared.
  std::thread([] { event(Level::Info, "wanted", "other thread"); }).join();  // not in this thread's scope
  EXPECT_EQ(rec->log, (std::vector<std::string>{"event yes in 0"}));
}

}  // namespace
}  // namespace corvane::core::trace
