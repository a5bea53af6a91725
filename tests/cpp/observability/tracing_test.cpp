// Trace export set-up without Python: LangSmith's headers (endpoint pointed at a local listener),
// the level filter's directives, and the batch processor's drop accounting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/trace.hpp"
#include "observability/log_filter.hpp"
#include "observability/span_export.hpp"
#include "observability/tracing_setup.hpp"
#include "rt/runtime.hpp"

namespace obs = corvane::observability;
namespace tr = corvane::core::trace;
using namespace std::chrono_literals;

namespace {

// Accepts one connection on 127.0.0.1, reads one request (head and Content-Length body) and
// answers 200 with an empty body. Returns the request head.
class OneShotListener {
public:
    // The address is zeroed, so the port asked for is 0 and the system picks a free one. That
    // keeps parallel test runs from colliding on a fixed port.
    OneShotListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        // Reads back the port the system chose; it arrives in network byte order, hence ntohs.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() needs the listening socket. The task uses this object from
        // another thread, so the listener must stay in place until the task ends.
        head_ = std::async(std::launch::async, [this] { return serve(); });
    }
    // Runs before head_ is destroyed. A future from std::async blocks in its destructor until the
    // task returns, so a serve() still waiting in accept has to be woken here first.
    ~OneShotListener() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
        ::close(fd_);
    }
    int port() const { return port_; }
    // Call once: get() empties the future, and a second wait on it would be invalid. The 10 s
    // limit turns a request that never comes into a failed expectation instead of a hang.
    std::string head() {
        if (head_.wait_for(10s) != std::future_status::ready) return "<timed out>";
        return head_.get();
    }

private:
    std::string serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return "";
        std::string data;
        char buf[4096];
        // head_end stays npos until the blank line after the headers has been seen; body_len stays
        // 0 if there is no Content-Length.
        std::size_t body_len = 0, head_end = std::string::npos;
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, std::size_t(n));
            // Searches all the data so far, not just the last chunk, since the four separator
            // bytes may be split between two reads.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                // Header names are case-insensitive, so the search uses a lower-cased copy. The
                // returned head keeps its case. The 15 below is the length of "content-length:".
                std::string lower = data.substr(0, head_end);
                for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                const auto p = lower.find("content-length:");
                if (p != std::string::npos) body_len = std::stoul(lower.substr(p + 15));
            }
            // The 4 is the blank-line separator: a 200-byte head with a 50-byte body is complete
            // at 254 bytes. Closing with part of the body unread could reset the connection before
            // the client sees the reply.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + body_len) break;
        }
        // The send below uses sizeof minus 1 to leave out the terminating zero byte.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/x-protobuf\r\n\r\n";
        ::send(c, reply, sizeof reply - 1, 0);
        ::close(c);
        return head_end == std::string::npos ? data : data.substr(0, head_end);
    }
    int fd_ = -1;
    int port_ = 0;
    std::future<std::string> head_;
};

}  // namespace

TEST(Tracing, LangsmithSendsTheKeyAndProjectHeadersToItsEndpoint) {
    OneShotListener listener;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.port()) + "/otel/v1/traces";
    auto guard = obs::init_langsmith("ls-key-123", "my-project", endpoint);
    ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
    // Straight to the provider: another test of this binary may own the process-wide subscriber.
    obs::SpanData span;
    // OpenTelemetry treats all-zero trace and span ids as invalid, so one byte of each is set.
    span.name = "work";
    span.trace_id[0] = 1;
    span.span_id[0] = 1;
    guard->provider()->on_end(std::move(span));
    obs::shutdown_tracer_provider(*guard);  // flushes the one span
    const std::string head = listener.head();
    EXPECT_NE(head.find("POST /otel/v1/traces HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("x-api-key: ls-key-123"), std::string::npos) << head;
    EXPECT_NE(head.find("Langsmith-Project: my-project"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/x-protobuf"), std::string::npos) << head;
    // Shutting down an already shut guard must be harmless, and the guard must then report itself
    // empty.
    obs::shutdown_tracer_provider(*guard);  // a second time: nothing
    EXPECT_TRUE(guard->empty());
}

TEST(Tracing, TheLangsmithDefaultEndpointIsTheTracesPathOverHttps) {
    EXPECT_TRUE(obs::kLangsmithEndpoint.starts_with("https://"));
    EXPECT_TRUE(obs::kLangsmithEndpoint.ends_with("/otel/v1/traces"));
}

TEST(Tracing, InitErrorTexts) {
    using K = obs::TracingInitError::Kind;
    EXPECT_EQ((obs::TracingInitError{K::Exporter, "x"}).to_string(), "otlp exporter build: x");
    EXPECT_EQ((obs::TracingInitError{K::Provider, "x"}).to_string(), "tracer provider build: x");
    EXPECT_EQ((obs::TracingInitError{K::Subscriber, "x"}).to_string(), "subscriber init: x");
    // A scheme without a host gives no usable endpoint, so the failure comes from building the
    // exporter.
    auto bad = obs::init_otlp("http://", "svc");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, K::Exporter);
}

// A directive for a target also covers its submodules after "::", and the more specific directive
// wins. A bare level applies to targets that no directive names.
TEST(LogFilter, Directives) {
    using L = tr::Level;
    struct Case {
        const char* directives;
        L level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"info", L::Info, "corvane_graph::scheduler", true},
        {"info", L::Debug, "corvane_graph::scheduler", false},
        {"INFO", L::Warn, "x", true},
        {"warn,corvane_graph=debug", L::Debug, "corvane_graph", true},
        {"warn,corvane_graph=debug", L::Debug, "corvane_graph::scheduler", true},
        {"warn,corvane_graph=debug", L::Debug, "corvane_graphs", false},  // not a module boundary
        {"warn,corvane_graph=debug", L::Info, "corvane_core", false},
        {"corvane_graph=trace,corvane_graph::scheduler=off", L::Error, "corvane_graph::scheduler", false},
        {"corvane_graph=trace,corvane_graph::scheduler=off", L::Trace, "corvane_graph::run", true},
        {"corvane_graph=trace", L::Error, "corvane_core", false},  // no bare level: the rest is off
        {" debug , a=error ", L::Debug, "b", true},
    };
    for (const auto& c : cases) {
        auto f = obs::LogFilter::parse(c.directives);
        ASSERT_TRUE(f.has_value()) << c.directives;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
    }
    // Rejected are an empty text, an unknown level with or without a target, an empty target and a
    // blank inside a target.
    for (const char* bad : {"", "loud", "a=loud", "=info", "a b=info"}) {
        EXPECT_FALSE(obs::LogFilter::parse(bad).has_value()) << bad;
    }
    // The maximum is the most verbose level of any directive, so "a=trace" outweighs the bare
    // "warn".
    EXPECT_EQ(obs::LogFilter::parse("warn,a=trace")->max_level(), L::Trace);
}

namespace {
// Holds every export until released, counting the spans it saw.
struct GateExporter : obs::SpanExporter {
    // Must be declared before gate, whose initialiser takes the future from this promise.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<std::size_t> exported{0};
    std::expected<void, std::string> export_spans(std::span<const obs::SpanData> spans, const obs::Resource&,
                                                  const corvane::rt::CancelToken& token) override {
        // Polls in 1 ms steps rather than blocking on the gate, so a cancelled token is noticed
        // while the gate is shut. That path returns an error and leaves exported unchanged.
        while (gate.wait_for(1ms) != std::future_status::ready)
            if (token.cancelled()) return std::unexpected(std::string("cancelled at shutdown"));
        exported += spans.size();
        return {};
    }
    std::chrono::nanoseconds timeout() const override { return 300ms; }
};
}  // namespace

TEST(BatchProcessor, AFullQueueDropsAndCountsWithoutWaitingAndShutdownIsBounded) {
    auto exporter = std::make_shared<GateExporter>();
    obs::BatchSettings settings;
    settings.max_queue = 8;
    settings.max_export_batch = 4;
    auto p = obs::make_batch_processor(exporter, {}, settings);
    // The drop counter is shared by the whole process, so the test compares a difference, not an
    // absolute value.
    const auto before = obs::dropped_span_count();
    const auto t0 = std::chrono::steady_clock::now();
    // 4 go out at once and block in the exporter; 8 more fill the queue; the rest are dropped.
    for (int i = 0; i < 40; ++i) {
        // The first 4 spans make one full batch. Without the pause after them, they might still
        // occupy half of the 8 queue places, and the split below would change.
        p->on_end(obs::SpanData{});
        if (i == 3) std::this_thread::sleep_for(20ms);  // let the first batch leave the queue
    }
    // 200 ms leaves room for the 20 ms pause but is shorter than the exporter's 300 ms timeout, so
    // a call that waited for the stuck export would show.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // ending spans never waited
    p->shutdown();                                            // the gate stays shut: bounded by 300 ms
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(exporter->exported.load(), 0u);
    // Spans lost at shutdown count as dropped too, which makes the sum all 40.
    EXPECT_EQ(obs::dropped_span_count() - before, 40u);  // 28 full-queue + 4 in flight + 8 queued
    // Opened only after the checks, so that no export can succeed while they are made.
    exporter->open.set_value();
}
