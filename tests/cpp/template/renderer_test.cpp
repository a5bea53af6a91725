#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/template/template.hpp"

using corvane::core::Template;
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
