// The provider exchange conventions over the HTTP client: how each outcome of one exchange becomes
// a core::Error, checked against the scripted fake.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/fake_process.hpp"
#include "providers/exchange.hpp"

namespace corvane::providers {
namespace {

using corvane::testing::FakeProcess;
using nlohmann::json;
using namespace std::chrono_literals;

class ExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProcess("scripted"); }
    static void TearDownTestSuite() { delete fake_; }
    void SetUp() override { fake_->reset(); }
    static json requests() { return json::parse(fake_->requests()); }

    static inline FakeProcess* fake_ = nullptr;
};

TEST_F(ExchangeTest, EveryOutcomeHasItsError) {
    fake_->script(R"([
        {"status": 404, "body": "<html><h1>Not Found</h1></html>", "headers": {"Content-Type": "text/html"}},
        {"status": 429, "body": "{\"error\":\"slow\"}", "headers": {"Retry-After": "30"}},
        {"status": 500, "body": "boom"},
        {"status": 200, "body": "this is not json"},
        {"status": 200, "body": "{\"cut\":", "fault": "truncate"},
        {"status": 404, "body": "lost", "fault": "truncate"},
        {"status": 503, "body": "busy"},
        {"status": 200, "json": {"ok": 1}}
    ])");
    auto client = build_client(30s);
    ASSERT_TRUE(client);
    auto call = [&](std::string_view prefix = {}) {
        return send_json(*client, json_post(fake_->url("/v1/x"), json::object(), "k"), {}, prefix);
    };
    struct Expect {
        core::Error::Kind kind;
        std::string text;  // the display text, or its start when it ends in "*"
    };
    const Expect expected[] = {
        {core::Error::Kind::Provider, "provider error: 404 Not Found: <html><h1>Not Found</h1></html>"},
        {core::Error::Kind::RateLimited, ""},
        {core::Error::Kind::Provider, "provider error: 500 Internal Server Error: boom"},
        {core::Error::Kind::Provider, "provider error: decode: *"},
        {core::Error::Kind::Provider, "provider error: decode: *"},
        {core::Error::Kind::Provider, "provider error: 404 Not Found: "},  // unreadable body counts as empty
    };
    for (const Expect& e : expected) {
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), e.kind) << r.error().to_string();
        if (e.kind == core::Error::Kind::RateLimited) {
            EXPECT_EQ(r.error().retry_after_ms(), std::nullopt);  // neither header nor body is read
        } else if (e.text.ends_with("*")) {
            EXPECT_TRUE(r.error().to_string().starts_with(e.text.substr(0, e.text.size() - 1))) << r.error().to_string();
        } else {
            EXPECT_EQ(r.error().to_string(), e.text);
        }
    }
    auto embed = call("embeddings ");
    ASSERT_FALSE(embed);
    EXPECT_EQ(embed.error().text(), "embeddings 503 Service Unavailable: busy");
    auto ok = call();
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], 1);
}

TEST_F(ExchangeTest, TransportFailuresAndTokens) {
    auto client = build_client(30s);
    ASSERT_TRUE(client);
    auto refused = send_json(*client, json_post("http://127.0.0.1:1/v1", json::object(), "k"), {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("send: ")) << refused.error().to_string();

    fake_->script(R"([{"fault": "stall", "before_head": true}, {"fault": "stall", "before_head": true}])");
    rt::CancelSource cancelled;
    std::thread t([&] {
        fake_->wait_for("request");
        cancelled.cancel();
    });
    auto c = send_json(*client, json_post(fake_->url("/slow"), json::object(), "k"), cancelled.token());
    t.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), core::Error::Kind::Cancelled);
    auto deadline = rt::CancelSource::with_timeout(100ms);
    auto d = send_json(*client, json_post(fake_->url("/slow"), json::object(), "k"), deadline.token());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), core::Error::Kind::Timeout);

    auto quick = build_client(200ms);
    fake_->script(R"([{"fault": "stall", "before_head": true}])");
    auto timed_out = send_json(*quick, json_post(fake_->url("/slow"), json::object(), "k"), {});
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().text().starts_with("send: ")) << timed_out.error().to_string();
}

TEST_F(ExchangeTest, TheRequestIsSentAsBuiltAndCallsShareOneClient) {
    // The base URL's trailing "/" gives a doubled slash; an empty key still sends "Bearer ".
    fake_->route(R"({"method": "POST", "path": "/v1//chat/completions",
                     "reply": {"json": {"ok": true}, "wait_requests": 2}})");
    auto client = build_client(30s);
    ASSERT_TRUE(client);
    json body = {{"model", "m"}, {"b", 0.5}, {"a", {1, 2}}};
    core::Result<json> results[2] = {core::fail(core::Error::other("unset")), core::fail(core::Error::other("unset"))};
    std::thread other([&] { results[1] = send_json(*client, json_post(fake_->url("/v1/") + "/chat/completions", body, ""), {}); });
    results[0] = send_json(*client, json_post(fake_->url("/v1/") + "/chat/completions", body, ""), {});
    other.join();
    for (auto& r : results) ASSERT_TRUE(r) << r.error().to_string();  // both in flight at once
    for (const auto& seen : requests()) {
        EXPECT_EQ(seen["path"], "/v1//chat/completions");
        EXPECT_EQ(seen["body"], R"({"a":[1,2],"b":0.5,"model":"m"})");
        json headers = seen["headers"];
        auto has = [&](std::string name, std::string value) {
            for (const auto& h : headers)
                if (h[0] == name && h[1] == value) return true;
            return false;
        };
        EXPECT_TRUE(has("Authorization", "Bearer ")) << headers.dump();
        EXPECT_TRUE(has("Content-Type", "application/json")) << headers.dump();
    }
}

TEST_F(ExchangeTest, AStreamWithAnErrorStatusReadsTheBodyIntoTheError) {
    fake_->script(R"([{"status": 401, "chunks": ["{\"error\":", "\"bad key\"}"]}, {"sse": ["data: x\n\n"]}])");
    auto client = build_client(30s);
    ASSERT_TRUE(client);
    auto bad = send_stream(*client, json_post(fake_->url("/v1/s"), json::object(), "k"), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), R"(401 Unauthorized: {"error":"bad key"})");
    auto good = send_stream(*client, json_post(fake_->url("/v1/s"), json::object(), "k"), {});
    ASSERT_TRUE(good);
    auto body = good->read_all();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "data: x\n\n");
}

}  // namespace
}  // namespace corvane::providers
