// The sitemap and S3 loaders' diagnostic events, and what they must never carry: credentials.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../net/fake_process.hpp"
#include "core/trace.hpp"
#include "loaders/s3.hpp"
#include "loaders/web.hpp"

namespace corvane::loaders {
namespace {

using core::trace::Level;

// Every event at every level: its level, target, message and fields as "name=value" texts.
struct Recorder : core::trace::Subscriber {
    // The S3 test waits for a Debug event and searches every recorded text, so the recorder asks
    // for the most verbose level.
    Level max_level() const noexcept override { return Level::Trace; }
    void event(const core::trace::Event& e) override {
        std::string fields;
        for (const auto& f : e.fields) {
            fields += std::string(f.name) + "=";
            std::visit(
                [&](const auto& v) {
                    // The branch has to be chosen at compile time, since std::to_string takes no
                    // string_view. A key and a numeric status come out as
                    // "key=denied.md;status=403;", the form the tests compare with.
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) fields += std::string(v);
                    else fields += std::to_string(v);
                },
                f.value);
            fields += ";";
        }
        // Only the append needs the lock; the field text is built in a local first. Target and
        // message are copied into strings so that they can be read after the event call has ended.
        std::lock_guard lock(mu);
        events.push_back({e.level, std::string(e.target), std::string(e.message), fields});
    }
    struct Seen {
        Level level;
        std::string target, message, fields;
    };
    std::mutex mu;
    std::vector<Seen> events;
};

// No caller passes a type, so the HTML page and the Markdown object are served as application/xml
// too.
std::string reply(int status, const std::string& body, const char* type = "application/xml") {
    return nlohmann::json{{"status", status}, {"headers", {{"Content-Type", type}}}, {"body", body}}.dump();
}
void route(const testing::FakeProcess& fake, const std::string& path, int status, const std::string& body) {
    // The reply text is parsed again so that it nests as a JSON object; put in as it is, it would
    // become one quoted string.
    fake.route(nlohmann::json{{"method", "GET"}, {"path", path}, {"reply", nlohmann::json::parse(reply(status, body))}}.dump());
}

// One child sitemap works, one answers 500, and one loads but lists a page that cannot be fetched.
// Both failures must be skipped, leaving one document and two warnings.
TEST(SitemapLoader, SkippedChildrenAndPagesAreWarnings) {
    testing::FakeProcess web("web");
    const std::string urlset1 = "<urlset><url><loc>" + web.url("/a") + "</loc></url></urlset>";
    const std::string urlset3 = "<urlset><url><loc>http://127.0.0.1:1/gone</loc></url></urlset>";
    route(web, "/index.xml", 200,
          "<sitemapindex><sitemap><loc>" + web.url("/one.xml") + "</loc></sitemap><sitemap><loc>" + web.url("/two.xml") +
              "</loc></sitemap><sitemap><loc>" + web.url("/three.xml") + "</loc></sitemap></sitemapindex>");
    route(web, "/one.xml", 200, urlset1);
    route(web, "/two.xml", 500, "boom");
    route(web, "/three.xml", 200, urlset3);
    route(web, "/a", 200, "<p>a</p>");

    auto rec = std::make_shared<Recorder>();
    core::trace::ScopedSubscriber scope(rec);
    SitemapLoaderConfig config;
    config.sitemap_url = web.url("/index.xml");
    auto docs = load_sitemap(config);
    ASSERT_TRUE(docs) << docs.error().to_string();
    ASSERT_EQ(docs->size(), 1u);
    // The source is the configured index, not the child sitemap that listed the page.
    EXPECT_EQ((*docs)[0].metadata->at("sitemap_source"), config.sitemap_url);

    std::vector<std::string> warnings;
    for (const auto& e : rec->events)
        if (e.target == "corvane_loaders::sitemap") {
            EXPECT_EQ(e.level, Level::Warn);
            // The message is the event's only field, so the failing URL and the cause must be in
            // its text.
            EXPECT_EQ(e.fields, "message=" + e.message + ";");
            warnings.push_back(e.message);
        }
    // The checks go by position: the child's failure has to be reported before the page's.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "sitemap child fetch failed: " + web.url("/two.xml") + ": sitemap " + web.url("/two.xml") +
                               " 500 Internal Server Error: boom");
    // Only the start is compared, as the rest is the transport's own wording.
    EXPECT_TRUE(warnings[1].starts_with("sitemap page fetch failed: http://127.0.0.1:1/gone: http: ")) << warnings[1];
}

TEST(S3Loader, EventsAndErrorsNeverCarryCredentials) {
    testing::FakeProcess s3("s3");
    // The listing is complete in one page. Its ETag arrives as an escaped, quoted value, and the
    // metadata must hold plain e1.
    const std::string list =
        "<ListBucketResult><IsTruncated>false</IsTruncated>"
        "<Contents><Key>denied.md</Key><Size>3</Size></Contents>"
        "<Contents><Key>bin.md</Key><Size>2</Size></Contents>"
        "<Contents><Key>ok.md</Key><Size>2</Size><ETag>&quot;e1&quot;</ETag></Contents></ListBucketResult>";
    route(s3, "/bk", 200, list);
    route(s3, "/bk/denied.md", 403, "<Error><Code>AccessDenied</Code></Error>");
    // Bytes that are not UTF-8 cannot stand in a JSON string, so this body is given in base64 and
    // bypasses the route helper.
    s3.route(nlohmann::json{{"method", "GET"}, {"path", "/bk/bin.md"},
                            {"reply", {{"status", 200}, {"chunks_b64", {"//4="}}}}}.dump());
    route(s3, "/bk/ok.md", 200, "ok");

    S3LoaderConfig config;
    config.access_key_id = "AKIDSEEN";
    config.secret_access_key = "SECRET-never-shown";
    config.session_token = "TOKEN-never-shown";
    config.region = "eu-west-1";
    config.bucket = "bk";
    config.base_url = s3.url();

    auto rec = std::make_shared<Recorder>();
    core::trace::ScopedSubscriber scope(rec);
    auto docs = load_s3(config);
    ASSERT_TRUE(docs) << docs.error().to_string();
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].metadata->at("etag"), "e1");

    bool warned = false, debugged = false;
    for (const auto& e : rec->events) {
        // This search comes before the target filter, so events from other layers are covered as
        // well. "Signature=" is how a signed AWS request's Authorization header introduces its
        // signature.
        for (const std::string* text : {&e.message, &e.fields}) {
            EXPECT_EQ(text->find("SECRET-never-shown"), std::string::npos) << *text;
            EXPECT_EQ(text->find("TOKEN-never-shown"), std::string::npos) << *text;
            EXPECT_EQ(text->find("Signature="), std::string::npos) << *text;
        }
        if (e.target != "corvane_loaders::s3") continue;
        if (e.message == "s3 get failed; skipping") {
            EXPECT_EQ(e.level, Level::Warn);
            EXPECT_EQ(e.fields, "key=denied.md;status=403;");
            warned = true;
        }
        if (e.message == "s3: non-UTF-8 object, skipping") {
            EXPECT_EQ(e.level, Level::Debug);
            EXPECT_EQ(e.fields, "key=bin.md;");
            debugged = true;
        }
    }
    // Without these flags the checks in the loop would pass unnoticed if an event never came.
    EXPECT_TRUE(warned);
    EXPECT_TRUE(debugged);

    // A refused listing and an unreachable server: the texts name the failure, never the secrets.
    route(s3, "/bk", 403, "<Error><Code>SignatureDoesNotMatch</Code></Error>");
    // The new /bk route must take the place of the 200 listing. Unlike a refused object, a refused
    // listing fails the whole load.
    auto refused = load_s3(config);
    ASSERT_FALSE(refused);
    // Comparing the whole text leaves no room for a secret, so no search follows here.
    EXPECT_EQ(refused.error().to_string(), "s3 list 403: <Error><Code>SignatureDoesNotMatch</Code></Error>");
    config.base_url = "http://127.0.0.1:1";
    auto unreachable = load_s3(config);
    ASSERT_FALSE(unreachable);
    const std::string text = unreachable.error().to_string();
    EXPECT_TRUE(text.starts_with("s3 list send: ")) << text;
    for (const char* secret : {"SECRET-never-shown", "TOKEN-never-shown", "Signature="})
        EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace corvane::loaders
