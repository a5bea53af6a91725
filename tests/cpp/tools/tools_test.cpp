// Native units of the built-in tools: sandbox resolution, the cache's eviction order, the retry
// arithmetic, durations, lossy UTF-8 and the evaluator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tools/utils/cached.hpp"
#include "tools/utils/calculator.hpp"
#include "core/json_write.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/filesystem.hpp"
#include "tools/utils/tool_resilience.hpp"

namespace corvane::tools {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Joining works on the text of the path, with dot segments resolved before the check. Leaving and
// coming back is allowed: ../s/b.txt gives /s/b.txt. The check goes by whole components: ../sx
// gives /sx, which begins with the characters /s but is not beneath that directory.
TEST(SandboxJoin, Table) {
    struct Case {
        std::string path;
        std::string want;  // "!" + message for an error
    } cases[] = {
        {"notes.txt", "/s/notes.txt"},
        {"/notes.txt", "/s/notes.txt"},
        {"//a//b/", "/s/a/b"},
        {"", "/s"},
        {"/", "/s"},
        {"a/../b.txt", "/s/b.txt"},
        {"./a/./b", "/s/a/b"},
        {"../s/b.txt", "/s/b.txt"},
        {"../t", "!path escapes sandbox: /t not under /s"},
        {"../../x", "!path escapes sandbox: /s/../../x not under /s"},
        {"../sx", "!path escapes sandbox: /sx not under /s"},
    };
    for (const Case& c : cases) {
        auto r = sandbox_join("/s", c.path);
        if (c.want[0] == '!') {
            ASSERT_FALSE(r) << c.path;
            // substr(1) drops the marker, and "other: " is the kind that to_string puts in front
            // of the message.
            EXPECT_EQ(r.error().to_string(), "other: " + c.want.substr(1)) << c.path;
        } else {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(*r, c.want) << c.path;
        }
    }
}

// A temporary directory tree: <base>/root is the sandbox, <base>/secret.txt lies outside it.
struct SandboxTree {
    std::string base, root;
    SandboxTree() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane-sandbox-XXXXXX";
        base = ::mkdtemp(tmpl);
        root = base + "/root";
        ::mkdir(root.c_str(), 0755);
        write(base + "/secret.txt", "secret");
        write(root + "/in.txt", "inside");
        ::mkdir((root + "/sub").c_str(), 0755);
        ::symlink("../in.txt", (root + "/sub/rel_in").c_str());
        ::symlink("../secret.txt", (root + "/rel_out").c_str());
        ::symlink((base + "/secret.txt").c_str(), (root + "/abs_out").c_str());
        ::symlink(base.c_str(), (root + "/dir_out").c_str());
    }
    // Removes base and not just root, since secret.txt lies beside root. rm -rf deletes symbolic
    // links without following them, so dir_out, which points back at base, does no harm.
    ~SandboxTree() { std::system(("rm -rf " + base).c_str()); }
    static void write(const std::string& path, const char* text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    }
};

TEST(Sandbox, ResolutionStaysBeneathTheRoot) {
    SandboxTree t;
    auto root = FsRoot::create(t.root);
    ASSERT_TRUE(root);
    ReadFileTool read(*root, 1024);
    WriteFileTool write(*root, false);
    // Built from root->path() and not t.root, so the expected message follows the spelling of the
    // root that FsRoot reports.
    const auto escape = [&](const std::string& p) { return "other: path escapes sandbox: " + root->path() + "/" + p + " not under " + root->path(); };
    // Three ways out: a relative link, an absolute link, and a linked directory in the middle of
    // the path.
    for (const char* p : {"rel_out", "abs_out", "dir_out/secret.txt"}) {
        auto r = read.call(json{{"path", p}}, {});
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().to_string(), escape(p)) << p;
    }
    // The link's target is ../in.txt, which resolves to root/in.txt. Dots in a target are fine as
    // long as the result stays beneath the root.
    auto inside = read.call(json{{"path", "sub/rel_in"}}, {});
    ASSERT_TRUE(inside);
    EXPECT_EQ((*inside)["content"], "inside");

    // The directory new does not exist yet, so the write has to find the escape before it creates
    // parents. The access check below would catch a directory made first.
    auto out = write.call(json{{"path", "dir_out/new/x.txt"}, {"content", "x"}}, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), escape("dir_out/new/x.txt"));
    EXPECT_NE(::access((t.base + "/new").c_str(), F_OK), 0);  // no directory made outside
    // A link planted where the file goes is refused, not followed: one leading out escapes, a
    // dangling one inside meets the exclusive creation.
    auto planted = write.call(json{{"path", "rel_out"}, {"content", "x"}}, {});
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().to_string(), escape("rel_out"));
    ::symlink("missing.txt", (t.root + "/dangling").c_str());
    auto dangling = write.call(json{{"path", "dangling"}, {"content", "x"}}, {});
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().to_string(), "invalid input: refusing to overwrite existing file: " + root->path() +
                                                "/dangling (pass overwrite=true)");
    // Creating through the dangling link would have made missing.txt, so its absence shows the
    // link was not followed.
    EXPECT_NE(::access((t.root + "/missing.txt").c_str(), F_OK), 0);
}

// A tool that counts its calls and answers its arguments, or fails on {"fail": true}.
class Echo final : public core::Tool {
public:
    // Atomic because the fork test calls the tool from a second thread.
    std::atomic<int> calls{0};
    core::ToolSchema schema() const override { return {"echo", "", json::object()}; }
    core::Result<json> call(json args, const rt::CancelToken&) override {
        // Counted before the failure check, so failed calls count as well.
        ++calls;
        if (args.contains("fail")) return core::fail(core::Error::provider("down"));
        return args;
    }
};

// The call counter tells hits from misses. A and B miss (2), A hits, C misses (3) and pushes A
// out, B still hits (3), A misses again (4). Eviction by last use would have dropped B instead,
// and the count after the second B would be 4.
TEST(CachedTool, EvictsInStoringOrderNotUse) {
    auto inner = std::make_shared<Echo>();
    CachedTool cache(inner, 1h, 2);
    auto call = [&](json a) { return *cache.call(std::move(a), {}); };
    call({{"k", "A"}});
    call({{"k", "B"}});
    call({{"k", "A"}});  // a hit: does not refresh A
    EXPECT_EQ(inner->calls, 2);
    call({{"k", "C"}});  // evicts A, the first stored
    EXPECT_EQ(cache.len(), 2u);
    call({{"k", "B"}});
    EXPECT_EQ(inner->calls, 3);
    call({{"k", "A"}});
    EXPECT_EQ(inner->calls, 4);
}

// A child made by fork() while another thread stores results (each store gives the first stored up)
// goes on with the cache: the parent's entries are there, its own is stored and served, in a bounded
// time (an alarm ends a child that hangs).
TEST(CachedTool, AForkChildGoesOnWithTheCache) {
    auto inner = std::make_shared<Echo>();
    CachedTool cache(inner, 1h, 256);
    std::atomic<bool> stop{false};
    std::thread storer([&] {
        // With 1000 keys and room for 256, a key has been evicted long before it comes round
        // again, so every call misses and the thread keeps changing the cache while the main
        // thread forks.
        for (int i = 0; !stop; ++i) (void)cache.call({{"k", i % 1000}}, {});
    });
    while (cache.len() < 256) std::this_thread::yield();
    int bad = 0;
    for (int f = 0; f < 30 && bad == 0; ++f) {
        // Only the calling thread exists in the child. A lock the storer held at this moment would
        // have no thread left to release it, which is the hang this test looks for.
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            const bool held = cache.len() == 256;
            // Stable in the child, where no storer runs. The first "mine" must miss and the second
            // must hit, so the count rises by exactly one.
            const int before = inner->calls;
            const bool served = cache.call({{"k", "mine"}}, {}) && cache.call({{"k", "mine"}}, {});
            // _exit skips exit handlers and buffered output inherited from the parent, so the
            // child cannot run the test program's own shutdown.
            _exit(held && served && inner->calls == before + 1 ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by the alarm did not exit normally, so a hang counts as bad just like a
        // nonzero status. No ASSERT is used while storer runs, because returning early would
        // destroy a joinable thread.
        bad += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    stop = true;
    storer.join();
    EXPECT_EQ(bad, 0) << "a child hung or lost the parent's entries";
    EXPECT_EQ(cache.len(), 256u);
}

TEST(CachedTool, KeysAreCanonicalAndKeepNumberKinds) {
    auto inner = std::make_shared<Echo>();
    CachedTool cache(inner, 1h, 16);
    // This and the next call differ only in the order of object keys, at the top and inside the
    // array, so they must share one entry.
    ASSERT_TRUE(cache.call(json::parse(R"({"a": 1, "b": [1, {"y": 2, "x": 1}]})"), {}));
    ASSERT_TRUE(cache.call(json::parse(R"({"b": [1, {"x": 1, "y": 2}], "a": 1})"), {}));
    EXPECT_EQ(inner->calls, 1);
    ASSERT_TRUE(cache.call(json::parse(R"({"x": 1})"), {}));
    // nlohmann compares 1 and 1.0 as equal, but their keys must differ: both calls miss and the
    // count goes from 1 to 3.
    ASSERT_TRUE(cache.call(json::parse(R"({"x": 1.0})"), {}));
    EXPECT_EQ(inner->calls, 3);
    // A key is the tool name, a zero byte, then compact JSON with sorted keys. The length 17 (1 +
    // 1 + 15) must be given, since building a string from the bare literal would stop at the zero
    // byte.
    EXPECT_EQ(CachedTool::cache_key("t", json::parse(R"({"b": 1, "a": "x"})")), std::string("t\0{\"a\":\"x\",\"b\":1}", 17));
}

TEST(CachedTool, ErrorsAreNotStoredZeroTtlNeverHitsZeroMaxActsAsOne) {
    auto inner = std::make_shared<Echo>();
    CachedTool failing(inner, 1h, 4);
    EXPECT_FALSE(failing.call({{"fail", true}}, {}));
    EXPECT_FALSE(failing.call({{"fail", true}}, {}));
    EXPECT_EQ(inner->calls, 2);
    EXPECT_EQ(failing.len(), 0u);

    CachedTool zero_ttl(inner, 0s, 4);
    // Both calls reach the inner tool, taking the shared counter from 2 to 4. The result is stored
    // all the same, and the second store replaces the first under the same key, so len is 1.
    zero_ttl.call({{"k", 1}}, {});
    zero_ttl.call({{"k", 1}}, {});
    EXPECT_EQ(inner->calls, 4);
    EXPECT_EQ(zero_ttl.len(), 1u);

    CachedTool one(inner, 1h, 0);
    one.call({{"k", 1}}, {});
    one.call({{"k", 2}}, {});
    EXPECT_EQ(one.len(), 1u);
    one.clear();
    EXPECT_EQ(one.len(), 0u);
}

// The product is cut to whole milliseconds and held between 0 and max: 3 x 1.5 = 4.5 gives 4, and
// 4000 x 2 = 8000 gives 5000. Negative and NaN factors give 0, and 1e300 must be capped before
// conversion because it does not fit the integer type.
TEST(RetryTool, DelayArithmetic) {
    struct Case {
        long long delay, max;
        double mult;
        long long want;
    } cases[] = {
        {100, 5000, 2.0, 200},  {4000, 5000, 2.0, 5000}, {10000, 5000, 2.0, 5000}, {100, 5000, 0.5, 50},
        {100, 5000, 0.0, 0},    {100, 5000, -3.0, 0},    {100, 5000, NAN, 0},      {3, 5000, 1.5, 4},
        {1, INT64_MAX, 1e300, INT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RetryTool::next_delay(std::chrono::milliseconds(c.delay), c.mult, std::chrono::milliseconds(c.max)).count(),
                  c.want)
            << c.delay << " x " << c.mult;
    }
}

// Fails with the given kinds in turn, then succeeds.
class Flaky final : public core::Tool {
public:
    // Indexed by the number of calls so far; once calls reaches its size, each further call
    // succeeds.
    std::vector<core::Error::Kind> fails;
    int calls = 0;
    core::ToolSchema schema() const override { return {"flaky", "", json::object()}; }
    core::Result<json> call(json, const rt::CancelToken&) override {
        if (std::size_t(calls) < fails.size()) {
            auto k = fails[std::size_t(calls++)];
            if (k == core::Error::Kind::RateLimited) return core::fail(core::Error::rate_limited());
            // The text holds no hint that the failure may pass, so a retry has to be decided by
            // the error kind.
            if (k == core::Error::Kind::Provider) return core::fail(core::Error::provider("no transient words"));
            return core::fail(core::Error::invalid_input("bad"));
        }
        ++calls;
        return json("ok");
    }
};

TEST(RetryTool, RetriesOnlyTransientKindsAndCountsAttempts) {
    using K = core::Error::Kind;
    auto flaky = std::make_shared<Flaky>();
    flaky->fails = {K::RateLimited, K::Provider};
    // Waits start at 1ms, double and stop at 5ms, with three attempts in all. Two failures use up
    // two of them and the third succeeds, so the limit counts attempts and not retries.
    RetryTool retry(flaky, 1ms, 5ms, 2.0, 3);
    auto r = retry.call(json::object(), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(flaky->calls, 3);

    auto bad = std::make_shared<Flaky>();
    bad->fails = {K::InvalidInput};
    // Two attempts are left unused: an invalid input would fail the same way again, so its error
    // is returned at once.
    EXPECT_EQ(RetryTool(bad, 1ms, 5ms, 2.0, 3).call(json::object(), {}).error().kind(), K::InvalidInput);
    EXPECT_EQ(bad->calls, 1);

    auto always = std::make_shared<Flaky>();
    always->fails = {K::Provider, K::Provider, K::Provider, K::Provider};
    // When attempts run out, the caller gets the inner tool's own error and no wrapper around it.
    EXPECT_EQ(RetryTool(always, 0ms, 0ms, 2.0, 1).call(json::object(), {}).error().kind(), K::Provider);
    EXPECT_EQ(always->calls, 1);

    auto never = std::make_shared<Flaky>();
    // With zero attempts there is no inner error to pass on, so the wrapper supplies its own.
    EXPECT_EQ(RetryTool(never, 0ms, 0ms, 2.0, 0).call(json::object(), {}).error().to_string(),
              "other: RetryTool: no attempts ran");
    EXPECT_EQ(never->calls, 0);
}

TEST(CompactJsonSize, MatchesTheWriter) {
    const char* texts[] = {
        R"(null)", R"(true)", R"(false)", R"(0)", R"(-9223372036854775808)", R"(18446744073709551615)",
        R"(1.0)", R"(1e20)", R"(-0.5)", R"("")", R"("a\"b\\c\n\t\u0001é😀")",
        R"([])", R"({})", R"([1,[2,{"k":"v"}],null])", R"({"b":1,"a":{"x\n":[true,1.5]}})",
    };
    for (const char* t : texts) {
        json v = json::parse(t);
        // The size must agree with the writer byte for byte, so the samples include both integer
        // extremes, fractions, escapes, a control character, multi-byte text and nesting.
        EXPECT_EQ(compact_json_size(v), core::json_dump(v).size()) << t;
    }
}

// The unit is the largest one in which the value reaches 1, with a fraction where needed: 2500ms
// becomes 2.5s, while 500ms stays in milliseconds. Zero falls through to nanoseconds.
TEST(Durations, WithUnits) {
    EXPECT_EQ(format_duration(30s), "30s");
    EXPECT_EQ(format_duration(2500ms), "2.5s");
    EXPECT_EQ(format_duration(500ms), "500ms");
    EXPECT_EQ(format_duration(1500us), "1.5ms");
    EXPECT_EQ(format_duration(20us), "20\u00b5s");
    EXPECT_EQ(format_duration(7ns), "7ns");
    EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(LossyUtf8, ReplacesEachBadSequenceOnce) {
    EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");          // a cut 3-byte character
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");      // a cut 4-byte character
    // ED may not be followed by A0 in UTF-8, so no valid prefix forms and each of the three bytes
    // is replaced by itself. The cut characters above are valid prefixes and give one replacement
    // each.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    // Byte 2 falls inside the two-byte character that starts at 1, so the cut moves back to 1.
    EXPECT_EQ(cut_at_char_boundary("a\xC3\xA9", 2), "a");
}

// Some rules the rows fix: division and ^ give floats even for integers; ^ groups to the right, so
// 2 ^ 3 ^ 2 is 2 ^ 9 = 512; it binds tighter than minus, so -2 ^ 2 is -4. Integer overflow and
// integer remainder by zero are errors, while 1 / 0 ends up as null.
TEST(Calculator, Table) {
    struct Case {
        const char* expr;
        const char* want;  // JSON of the result, or "!" + the start of the error
    } cases[] = {
        {"2 + 2 * 3", "8"},
        {"math::sqrt(144)", "12.0"},
        {"7 / 2", "3.5"},
        {"2 ^ 10", "1024.0"},
        {"2 ^ 3 ^ 2", "512.0"},
        {"-2 ^ 2", "-4.0"},
        {"7 % 3", "1"},
        {"7.5 % 2", "1.5"},
        {"1 + 2.5", "3.5"},
        {"(1, 2), 3", "[[1,2],3]"},
        {"1 < 2 && !(2 == 3) || false", "true"},
        {"1 == 1.0", "true"},
        {"\"a\" + \"b\"", "\"ab\""},
        {"min(3, 1.5, 2)", "1.5"},
        {"max(3, 1, 2)", "3"},
        {"math::abs(-4)", "4"},
        {"math::round(2.5)", "3.0"},
        {"1 / 0", "null"},
        {"math::sqrt(-1)", "null"},
        {"", "null"},
        {"()", "null"},
        {"9223372036854775807 + 1", "!integer overflow"},
        {"5 % 0", "!division by zero"},
        {"-9223372036854775807 - 2", "!integer overflow"},
        {"2 +", "!unexpected end"},
        {"x + 1", "!unknown variable `x`"},
        {"foo(1)", "!unknown function `foo`"},
        {"1 && true", "!expected a boolean"},
        {"\"a\" < 1", "!operator `<` cannot compare"},
    };
    for (const Case& c : cases) {
        auto v = expr::evaluate(c.expr);
        if (c.want[0] == '!') {
            ASSERT_FALSE(v) << c.expr;
            // rfind with position 0 can match only at the start, so this is a prefix test. c.want
            // + 1 skips the marker.
            EXPECT_EQ(v.error().rfind(c.want + 1, 0), 0u) << c.expr << " -> " << v.error();
        } else {
            ASSERT_TRUE(v) << c.expr << " -> " << v.error();
            // Compared as text so that 12.0 and 12 stay distinct; as JSON numbers they would be
            // equal.
            EXPECT_EQ(expression_value_to_json(*v).dump(), c.want) << c.expr;
        }
    }
}

TEST(Calculator, NestingAndLengthLimits) {
    std::string ok = std::string(256, '(') + "1" + std::string(256, ')');
    EXPECT_TRUE(expr::evaluate(ok));
    std::string deep = std::string(257, '(') + "1" + std::string(257, ')');
    EXPECT_EQ(expr::evaluate(deep).error(), "expression nested deeper than 256 levels");
    // The chain is 40001 bytes long, below the length limit, and has no parentheses. It must still
    // be refused, as each ^ nests one level deeper on its right side.
    std::string powers = "2";
    for (int i = 0; i < 20000; ++i) powers += "^1";
    EXPECT_FALSE(expr::evaluate(powers));
    // One byte over the limit of 65536.
    std::string long_text(64 * 1024 + 1, ' ');
    EXPECT_EQ(expr::evaluate(long_text).error(), "expression longer than 65536 bytes");
}

}  // namespace
}  // namespace corvane::tools
