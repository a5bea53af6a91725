/*
 * Routes events and spans to one subscriber: the calling thread's scoped one when set, else the
 * process-wide one. A call first compares its level with a shared atomic maximum, which installing
 * a subscriber can only raise, and then asks the chosen subscriber itself. An accepted span makes
 * its id the thread's current span, which later events and spans carry as parent until the
 * destructor puts the previous id back.
 */
#include "core/trace.hpp"

#include <mutex>

namespace corvane::core::trace {

namespace detail {
std::atomic<uint8_t> g_max_level{0};
}  // namespace detail

namespace {

std::atomic<Subscriber*> g_global{nullptr};
thread_local Subscriber* t_scoped = nullptr;
thread_local uint64_t t_current_span = 0;

// Keeps the global subscriber alive for the life of the process.
std::shared_ptr<Subscriber>& global_holder() {
  static auto* holder = new std::shared_ptr<Subscriber>();
  return *holder;
}

// A failed exchange reloads cur, so the loop ends once the stored level is at least v: raising to
// Info (3) while Debug (4) is stored changes nothing.
void raise_max_level(Level level) noexcept {
  const auto v = static_cast<uint8_t>(level);
  uint8_t cur = detail::g_max_level.load(std::memory_order_relaxed);
  while (cur < v && !detail::g_max_level.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

Subscriber* current_subscriber() noexcept {
  if (t_scoped) return t_scoped;
  return g_global.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  static std::mutex m;
  std::lock_guard g(m);
  if (g_global.load(std::memory_order_acquire)) return false;
  // The holder is filled before the pointer is published: a thread that sees the pointer through
  // an acquire load can then copy the holder, as Span's constructor does.
  global_holder() = subscriber;
  g_global.store(subscriber.get(), std::memory_order_release);
  raise_max_level(subscriber->max_level());
  return true;
}

bool has_global_subscriber() noexcept { return g_global.load(std::memory_order_acquire) != nullptr; }

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : subscriber_(std::move(subscriber)), prev_(t_scoped) {
  t_scoped = subscriber_.get();
  // Never lowered afterwards: other threads may still rely on it, and a stale
  // high level only costs the slow check.
  if (subscriber_) raise_max_level(subscriber_->max_level());
}

// Scopes must end in reverse order, on the thread that opened them, since each puts back the
// pointer it found.
ScopedSubscriber::~ScopedSubscriber() { t_scoped = prev_; }

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
  Subscriber* s = current_subscriber();
  return s && static_cast<uint8_t>(level) <= static_cast<uint8_t>(s->max_level()) && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  Subscriber* s = current_subscriber();
  if (!s) return;
  s->event(Event{level, target, message, fields, t_current_span});
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  Subscriber* s = current_subscriber();
  if (!s) return;
  const uint64_t id =
      s->span_start(SpanStart{level, target, name, std::span<const Field>(fields.begin(), fields.size()),
                              t_current_span});
  // An ignored span leaves subscriber_ null, so the destructor does nothing and nested spans keep
  // the outer parent.
  if (id == 0) return;
  // Shared ownership is taken for the global subscriber alone; a scoped one is kept as a bare
  // pointer and must outlive the span.
  if (s == g_global.load(std::memory_order_acquire)) owner_ = global_holder();
  subscriber_ = s;
  id_ = id;
  prev_ = t_current_span;
  t_current_span = id;
}

Span::~Span() {
  if (!subscriber_) return;
  // Restored first, so anything emitted inside span_end already has the outer span as parent.
  t_current_span = prev_;
  subscriber_->span_end(id_);
}

uint64_t current_span() noexcept { return t_current_span; }

}  // namespace corvane::core::trace
