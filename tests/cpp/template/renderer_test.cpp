#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "template/template.hpp"

using corvane::tmpl::Template;
using nlohmann::json;

namespace {

std::string render(std::string_view src, const json& vars = json::object()) {
    auto t = Template::compile(src);
    std::string err;
    if (!t) {
        t.error().display(err);
        return "ERR: " + err;
    }
    auto r = t->render(vars);
    if (!r) {
        r.error().display(err);
        return "ERR: " + err;
    }
    return *r;
}

}  // namespace

TEST(Renderer, Smoke) {
    EXPECT_EQ(render("Hello {{ name }}!", {{"name", "World"}}), "Hello World!");
}

TEST(Renderer, ErrorsNameTheTemplateAndLine) {
    struct Case {
        const char* src;
        const char* expected;
    } cases[] = {
        {"a\nb\n{{ missing }}", "undefined value: 'missing' is undefined (in <string>:3)"},
        {"{% for x in items %}\n{{ x.y.z }}{% endfor %}", "undefined value: 'int' object has no attribute 'y' (in <string>:2)"},
        {"line1\n{% if %}", "syntax error: expected an expression, got 'end of statement block' (in <string>:2)"},
        {"{{ 1 / 0 }}", "invalid value: division by zero (in <string>:1)"},
        {"{% for x in items %}", "syntax error: unexpected end of template, expected 'endfor' or 'else' (in <string>:1)"},
        {"{{ x | nosuch }}", "syntax error: no filter named 'nosuch' (in <string>:1)"},
        {"\n\n{{ 'a' + 1 }}", "invalid operation: unsupported operand type(s) for +: 'str' and 'int' (in <string>:3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.src, {{"items", {1}}}), std::string("ERR: ") + c.expected) << c.src;
}

TEST(Renderer, StrictUndefinedStillAllowsDefinedAndDefault) {
    EXPECT_EQ(render("{% if x is defined %}{{ x }}{% else %}none{% endif %}|{{ x | default('d') }}|{{ y.z is undefined }}",
                     {{"y", json::object()}}),
              "none|d|True");
    // Assigning an undefined value is fine; using it fails.
    EXPECT_EQ(render("{% set a = x %}ok"), "ok");
    EXPECT_EQ(render("{% set a = x %}{{ a }}"), "ERR: undefined value: 'x' is undefined (in <string>:1)");
}

TEST(Renderer, TrailingNewlineAndWhitespaceKept) {
    EXPECT_EQ(render("a\n"), "a");
    EXPECT_EQ(render("a\r\n"), "a");
    EXPECT_EQ(render("a\r"), "a");
    EXPECT_EQ(render("a\n\n"), "a\n");
    // Line endings inside the text are not rewritten, and block tags trim nothing.
    EXPECT_EQ(render("a\r\nb {% if true %}\n  x\n{% endif %}\n"), "a\r\nb \n  x\n");
    EXPECT_EQ(render("<&>{{ '<&>' }}"), "<&><&>");
}

TEST(Renderer, ContextValuesAreReadInPlace) {
    json vars = {{"big", 18446744073709551615ULL}, {"neg", -9223372036854775807LL - 1}, {"f", 0.1}, {"u", "é"}};
    EXPECT_EQ(render("{{ big }} {{ big + 1 }} {{ neg }} {{ f * 3 }} {{ u | upper }} {{ [u] }}", vars),
              "18446744073709551615 18446744073709551616 -9223372036854775808 0.30000000000000004 É ['é']");
}

TEST(Renderer, LimitsStopRunawayTemplates) {
    EXPECT_EQ(render("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"),
              "ERR: limit exceeded: maximum recursion depth exceeded in macro call (in <string>:1)");
    EXPECT_EQ(render("{{ 'x' * 1000000000000 }}"), "ERR: limit exceeded: repeated string is too large (in <string>:1)");
    EXPECT_EQ(render("{{ 10 ** 100 }}"), "ERR: invalid value: integer overflow (in <string>:1)");
    std::string deep(500, '(');
    EXPECT_TRUE(render("{{ " + deep + "1" + std::string(500, ')') + " }}").starts_with("ERR: syntax error: nesting deeper than"));
    auto t = Template::compile("{% for i in range(1000) %}0123456789{% endfor %}");
    ASSERT_TRUE(t);
    auto r = t->render(json::object(), 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "limit exceeded");
}

TEST(Renderer, InvalidUtf8SourceIsRefused) {
    EXPECT_EQ(render("ab\xff"), "ERR: syntax error: template source is not valid UTF-8 (in <string>:1)");
}

TEST(Renderer, CompiledTemplateRendersConcurrently) {
    auto t = Template::compile("{% for d in docs %}{{ loop.index }}:{{ d | upper }};{% endfor %}");
    ASSERT_TRUE(t);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            json vars = {{"docs", {std::to_string(i), "x"}}};
            for (int k = 0; k < 200; ++k) {
                auto r = t->render(vars);
                if (r && *r == "1:" + std::to_string(i) + ";2:X;") ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8 * 200);
}

TEST(Renderer, ObjectsKeptPastTheirBlockFailCleanly) {
    EXPECT_EQ(render("{% set ns = namespace() %}{% for i in [1] %}{% set ns.l = loop %}{% endfor %}{{ ns.l.index }}"),
              "ERR: invalid operation: the loop object is used after its loop ended (in <string>:1)");
    EXPECT_EQ(render("{% set ns = namespace() %}{% macro m() %}{% set ns.c = caller %}{% endmacro %}"
                     "{% call m() %}x{% endcall %}{{ ns.c() }}"),
              "ERR: invalid operation: caller() called after its call block ended (in <string>:1)");
    EXPECT_EQ(render("{% set ns = namespace() %}{% for i in [7] %}{% macro m() %}{{ i }}{% endmacro %}{% set ns.m = m %}"
                     "{% endfor %}{{ ns.m() }}"),
              "7");
}

TEST(Renderer, IntegerEdgesFailInsteadOfWrapping) {
    const std::string min = "(-170141183460469231731687303715884105727 - 1)";
    EXPECT_EQ(render("{{ " + min + " % -1 }}"), "0");
    for (const std::string& expr : std::vector<std::string>{min + " // -1", "-" + min, min + " | abs", "1e300 | int", "'1e300' | int"}) {
        EXPECT_EQ(render("{{ " + expr + " }}"), "ERR: invalid value: integer overflow (in <string>:1)") << expr;
    }
    EXPECT_EQ(render("{{ '%.400f' | format(1.5) | length }} {{ 2.5 | round(320) }}"), "402 2.5");
}
