#include <gtest/gtest.h>

#include <type_traits>

#include "core/error.hpp"

namespace corvane::core {
namespace {

static_assert(!std::is_copy_constructible_v<Error>);
static_assert(std::is_nothrow_move_constructible_v<Error>);

TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({Error::provider(""), "provider error: "});
  cases.push_back({Error::provider("  spaced  "), "provider error:   spaced  "});
  cases.push_back({Error::rate_limited(1500), "rate limited (retry after 1500ms)"});
  cases.push_back({Error::rate_limited(), "rate limited"});
  cases.push_back({Error::timeout(), "request timed out"});
  cases.push_back({Error::invalid_input("JaccardScorer requires `expected`"),
                   "invalid input: JaccardScorer requires `expected`"});
  cases.push_back({Error::tool_not_found("web_search"), "tool `web_search` not found"});
  cases.push_back({Error::parse("x"), "parse error: x"});
  cases.push_back({Error::cancelled(), "cancelled"});
  cases.push_back({Error::other("{}"), "other: {}"});
  cases.push_back({Error::tool_failed("calculator", Error::parse("bad {")),
                   "tool `calculator` failed: parse error: bad {"});
  cases.push_back({Error(JsonError{"expected value", 1, 5}), "serialization error: expected value at line 1 column 5"});
  cases.push_back({Error(JsonError{"missing field `role`"}), "serialization error: missing field `role`"});
  cases.push_back({Error(TemplateError{"undefined value"}), "template error: undefined value"});
  cases.push_back({Error(TemplateError{"syntax error", "unexpected `}`", "greeting", 3}),
                   "template error: syntax error: unexpected `}` (in greeting:3)"});
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
  EXPECT_EQ(fmt::format("<{}>", Error::timeout()), "<request timed out>");
}

TEST(Error, PayloadAccessAndMove) {
  Error e = Error::tool_failed("t", Error::rate_limited(7));
  EXPECT_EQ(e.kind(), Error::Kind::ToolFailed);
  EXPECT_EQ(e.text(), "t");
  ASSERT_NE(e.tool_source(), nullptr);
  Error moved = std::move(e);
  EXPECT_EQ(moved.to_string(), "tool `t` failed: rate limited (retry after 7ms)");

  Error s = Error(JsonError{"trailing characters", 2, 9});
  auto j = s.json_error();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->line, 2u);
  EXPECT_EQ(j->column, 9u);
  EXPECT_FALSE(Error::timeout().json_error());
  EXPECT_EQ(Error::rate_limited(3).retry_after_ms(), 3u);

  Result<int> r = fail(Error::other("x"));
  EXPECT_EQ(r.error().kind(), Error::Kind::Other);
}

}  // namespace
}  // namespace corvane::core
