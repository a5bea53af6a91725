/*
 * Builds a record for each trace span while it is open and passes it to the global tracer provider
 * when it ends. A span start draws random ids and files the record in a map under a process-local
 * number; later events and the end call find it by that number. One mutex guards the map and
 * another the id pool; the pool's may be taken while the map's is held, not the reverse. Fork
 * hooks reset both, so a child begins with no open spans and an empty pool.
 */
#include "observability/span_layer.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "observability/span_export.hpp"
#include "rt/fork.hpp"

namespace corvane::observability {

namespace {

namespace tr = core::trace;

std::uint64_t unix_nano() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Random ids: RAND_bytes in blocks, handed out under a lock; never all zero.
class IdSource {
public:
    // An id is taken whole from one block: with pos_ at 4088 and N = 16, 4104 exceeds 4096, so the
    // last 8 bytes are skipped and the pool is refilled. An all-zero draw is discarded, because
    // trace standards treat such an id as invalid.
    template <std::size_t N>
    void fill(std::array<std::uint8_t, N>& out) {
        std::lock_guard g(m_);
        for (;;) {
            if (pos_ + N > pool_.size()) refill();
            std::memcpy(out.data(), pool_.data() + pos_, N);
            pos_ += N;
            for (auto b : out)
                if (b) return;
        }
    }

private:
    void refill() {
        if (RAND_bytes(pool_.data(), int(pool_.size())) != 1) {
            // The random source failed; ids must still be unique within the process.
            static std::atomic<std::uint64_t> counter{1};
            for (std::size_t i = 0; i < pool_.size(); i += 8) {
                // Multiplying by an odd constant is one-to-one modulo 2^64, so different counter
                // values give different 8-byte blocks, 512 per refill.
                const std::uint64_t v = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
                std::memcpy(pool_.data() + i, &v, 8);
            }
        }
        pos_ = 0;
    }
    std::mutex m_;
    std::array<std::uint8_t, 4096> pool_{};
    // Starts at the pool's size so that the first fill draws random bytes instead of handing out
    // the zeroed array.
    std::size_t pos_ = 4096;
    // The bytes left in the pool are the parent's next ids: a fork child draws its own.
    rt::ForkHook fork_hook_{[this] {
        // A parent thread missing in the child may have held the lock at the fork, so a new mutex
        // is built over the old one instead of unlocking it.
        new (&m_) std::mutex;
        pos_ = pool_.size();
    }};
};

AttributeValue to_attribute(const tr::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> AttributeValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) return std::string(x);
            else if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // INT64_MAX itself still goes out as an integer; 9223372036854775808, one more,
                // becomes a string.
                if (x <= std::uint64_t(INT64_MAX)) return static_cast<std::int64_t>(x);
                return std::to_string(x);  // beyond the wire's signed range: keep it exact as text
            } else if constexpr (std::is_same_v<T, std::int64_t>) return x;
            else return static_cast<double>(x);
        },
        v);
}

std::string lower_level(tr::Level l) {
    std::string s(tr::level_name(l));
    return s;
}

class ExportSubscriber final : public tr::Subscriber {
public:
    explicit ExportSubscriber(LogFilter filter) : filter_(std::move(filter)) {}

    tr::Level max_level() const noexcept override { return filter_.max_level(); }
    bool enabled(tr::Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }

    void event(const tr::Event& e) override {
        if (e.parent_span == 0) return;  // only events inside a span are exported, as span events
        SpanEvent ev;
        ev.name = std::string(e.message);
        ev.time_unix_nano = unix_nano();
        ev.attributes.reserve(e.fields.size() + 2);
        ev.attributes.push_back({"level", lower_level(e.level)});
        ev.attributes.push_back({"target", std::string(e.target)});
        for (const auto& f : e.fields) ev.attributes.push_back({std::string(f.name), to_attribute(f.value)});
        // The event is built before the lock is taken, to keep the critical section short. If the
        // span has already left live_, the event is dropped.
        std::lock_guard g(m_);
        auto it = live_.find(e.parent_span);
        if (it != live_.end()) it->second.events.push_back(std::move(ev));
    }

    std::uint64_t span_start(const tr::SpanStart& s) override {
        SpanData span;
        span.name = std::string(s.name);
        span.target = std::string(s.target);
        span.start_unix_nano = unix_nano();
        span.attributes.reserve(s.fields.size());
        for (const auto& f : s.fields) span.attributes.push_back({std::string(f.name), to_attribute(f.value)});
        ids_.fill(span.span_id);
        // Numbering starts at 1 because 0 means "no parent span" in events and span starts.
        const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard g(m_);
        // A parent that is no longer in live_, for instance one opened before a fork, counts as
        // none: the span then becomes the root of a new trace.
        auto parent = s.parent_span ? live_.find(s.parent_span) : live_.end();
        if (parent != live_.end()) {
            span.trace_id = parent->second.trace_id;
            span.parent_span_id = parent->second.span_id;
        } else {
            ids_.fill(span.trace_id);
        }
        live_.emplace(id, std::move(span));
        return id;
    }

    void span_end(std::uint64_t id) override {
        SpanData span;
        {
            std::lock_guard g(m_);
            auto it = live_.find(id);
            if (it == live_.end()) return;
            span = std::move(it->second);
            live_.erase(it);
        }
        // Runs after the lock is released, since a simple processor waits for the export inside
        // on_end and would otherwise stall other threads that start or end spans.
        span.end_unix_nano = unix_nano();
        if (auto provider = global_tracer_provider()) provider->on_end(std::move(span));
    }

private:
    LogFilter filter_;
    IdSource ids_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex m_;
    std::unordered_map<std::uint64_t, SpanData> live_;
    // Every span start and end takes m_; the spans open at a fork are the parent's to end.
    rt::ForkHook fork_hook_{[this] {
        new (&m_) std::mutex;
        // The old map is overwritten without being destroyed, as the fork may have caught it
        // halfway through a change.
        new (&live_) std::unordered_map<std::uint64_t, SpanData>;
    }};
};

}  // namespace

std::shared_ptr<core::trace::Subscriber> make_export_subscriber(LogFilter filter) {
    return std::make_shared<ExportSubscriber>(std::move(filter));
}

}  // namespace corvane::observability
