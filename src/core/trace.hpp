// Structured diagnostics: events and spans with a level, a target (the module
// path of the component, e.g. "corvane_core::middleware"), a message or name and
// typed fields. The system prints nothing itself; a subscriber (the trace
// exporter, a test) receives what it asks for. With none installed, checking a
// level costs one relaxed atomic load.
//
//   if (trace::enabled(trace::Level::Debug, kTarget))
//     trace::event(trace::Level::Debug, kTarget, "cache miss", {{"key", key}, {"size", n}});
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::core::trace {

// Lower is more severe; a subscriber's max level admits it and everything below.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

using FieldValue = std::variant<bool, int64_t, uint64_t, double, std::string_view>;

// A named value; views must outlive the call that receives the field.
struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view n, T v) : name(n), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<uint64_t>(v)) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  uint64_t parent_span;  // the span current on the emitting thread, 0 for none
};

struct SpanStart {
  Level level;
  std::string_view target;
  std::string_view name;
  std::span<const Field> fields;
  uint64_t parent_span;  // 0 for a root span
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber may ever want.
  virtual Level max_level() const noexcept = 0;
  // Finer filtering by level and target (e.g. per-module directives).
  virtual bool enabled(Level level, std::string_view target) const noexcept { return true; }
  virtual void event(const Event& e) = 0;
  // A new span; returns its id (non-zero), or 0 to ignore the span.
  virtual uint64_t span_start(const SpanStart& s) { return 0; }
  virtual void span_end(uint64_t id) {}
};

// Installs the process-wide subscriber; false (and nothing changes) when one is
// installed already. It stays for the life of the process.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);
bool has_global_subscriber() noexcept;

// Makes `subscriber` receive this thread's diagnostics for the scope, in place
// of the global one (tests, and hosts that route per thread).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> subscriber_;
  Subscriber* prev_;
};

namespace detail {
extern std::atomic<uint8_t> g_max_level;  // 0: nothing installed
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Emits an event when its level and target are enabled.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// A span entered on this thread for its lifetime: events and spans started on
// this thread meanwhile get it as parent. Not movable: it marks a scope.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  uint64_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<Subscriber> owner_;
  Subscriber* subscriber_ = nullptr;
  uint64_t id_ = 0;
  uint64_t prev_ = 0;
};

// Id of the span current on this thread, 0 for none.
uint64_t current_span() noexcept;

}  // namespace corvane::core::trace
