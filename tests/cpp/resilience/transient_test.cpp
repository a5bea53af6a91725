#include "resilience/transient.hpp"

#include <gtest/gtest.h>

#include "resilience/retry.hpp"

namespace corvane::resilience {
namespace {

using core::Error;
using namespace std::chrono_literals;

TEST(IsTransient, ClassifiesByKindAndProviderText) {
    struct Case {
        Error error;
        bool want;
    };
    Case cases[] = {
        {Error::rate_limited(), true},
        {Error::rate_limited(60000), true},
        {Error::timeout(), true},
        {Error::provider("503 Service Unavailable: {\"error\":\"busy\"}"), true},
        {Error::provider("500 Internal Server Error: x"), true},
        {Error::provider("400 Bad Request: upstream said 503 once"), true},  // anywhere in the text
        {Error::provider("400 Bad Request: no"), false},
        {Error::provider("status 500"), false},  // the code needs its trailing blank
        {Error::provider("Connection RESET by peer"), true},
        {Error::provider("CONNECTION CLOSED"), true},
        {Error::provider("connect error: refused"), true},
        {Error::provider("send: Couldn't connect to server"), true},
        {Error::provider("SEND: x"), true},
        {Error::provider("send:x"), false},
        {Error::provider("http build: bad"), false},
        {Error::provider("decode: expected value"), false},
        // Non-ASCII capitals are left alone, so this is not "connection reset".
        {Error::provider("CONNECTİON RESET"), false},
        {Error::parse("503 connection reset"), false},
        {Error::invalid_input("503 "), false},
        {Error::other("send: x"), false},
        {Error::cancelled(), false},
        {Error::tool_not_found("send: "), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.want) << c.error.to_string();
}

// Pauses of a policy without jitter, in milliseconds, rounded to whole milliseconds.
std::vector<long> schedule(RetryPolicy p, int n) {
    std::vector<long> out;
    std::optional<Duration> base;
    for (int i = 0; i < n; ++i) {
        base = next_base_pause(p, base);
        out.push_back(long(std::chrono::round<std::chrono::milliseconds>(*base).count()));
    }
    return out;
}

TEST(Backoff, GrowsInSinglePrecisionAndClamps) {
    EXPECT_EQ(schedule({5, 200ms, 30s, 2.0f, false}, 5), (std::vector<long>{200, 400, 800, 1600, 3200}));
    EXPECT_EQ(schedule({5, 100ms, 250ms, 2.0f, false}, 4), (std::vector<long>{100, 200, 250, 250}));
    // The first pause is never clamped.
    EXPECT_EQ(schedule({5, 5s, 1s, 2.0f, false}, 3), (std::vector<long>{5000, 1000, 1000}));
    // Factors below 1 shrink; a factor of 0 gives 0.
    EXPECT_EQ(schedule({5, 1s, 10s, 0.5f, false}, 3), (std::vector<long>{1000, 500, 250}));
    EXPECT_EQ(schedule({5, 1s, 10s, 0.0f, false}, 3), (std::vector<long>{1000, 0, 0}));
    // Odd factors give the largest duration, then the clamp.
    for (float f : {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e38f})
        EXPECT_EQ(schedule({5, 1s, 10s, f, false}, 2), (std::vector<long>{1000, 10000})) << f;
    // Huge settings saturate instead of overflowing.
    RetryPolicy huge{5, from_millis(~0ull), from_millis(~0ull), 2.0f, false};
    EXPECT_EQ(next_base_pause(huge, std::nullopt), kMaxDuration);
    EXPECT_EQ(next_base_pause(huge, kMaxDuration), kMaxDuration);
    EXPECT_EQ(next_base_pause({5, 1s, kMaxDuration, 2.0f, false}, Duration(kMaxDuration.count() / 3 * 2)),
              kMaxDuration);
}

TEST(Backoff, JitterStaysBelowTwiceTheBaseAndSaturates) {
    EXPECT_EQ(jittered_pause(200ms, 0.0), 200ms);
    EXPECT_EQ(jittered_pause(200ms, 0.5), 300ms);
    EXPECT_LT(jittered_pause(200ms, 0x1.fffffffffffffp-1), 400ms);
    EXPECT_EQ(jittered_pause(kMaxDuration, 0.9), kMaxDuration);
    // A negative base (a policy built in C++ may carry one) stays negative and saturates at the
    // bottom; it once overflowed to the largest duration, a pause that never ends.
    EXPECT_EQ(jittered_pause(-200ms, 0.5), -300ms);
    EXPECT_EQ(jittered_pause(Duration::min(), 0.9), Duration::min());
    EXPECT_EQ(saturating_add(Duration(-5), Duration::min()), Duration::min());
    EXPECT_EQ(saturating_add(kMaxDuration, Duration(-5)), kMaxDuration - Duration(5));
    EXPECT_EQ(from_millis(1500), 1500ms);
    EXPECT_EQ(from_millis(~0ull), kMaxDuration);
    EXPECT_EQ(from_seconds(std::numeric_limits<double>::quiet_NaN()), Duration::zero());
    EXPECT_EQ(from_seconds(1e300), kMaxDuration);
    EXPECT_EQ(from_seconds(-3), Duration::zero());
}

}  // namespace
}  // namespace corvane::resilience
