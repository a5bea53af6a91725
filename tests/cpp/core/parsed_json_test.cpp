// Parsed JSON values free themselves without allocating. This binary replaces the global
// allocation functions to count and, on demand, refuse allocations; it holds no other tests.
#include "core/parsed_json.hpp"

#include "core/json_read.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "replaced_new.hpp"

namespace {

std::atomic<long> g_live{0};      // allocations not yet freed
std::atomic<long> g_attempts{0};  // allocations asked for
std::atomic<bool> g_limited{false};
std::atomic<long> g_budget{0};  // with g_limited, allocations still granted

// From here on only `granted` more allocations succeed.
void limit_allocations(long granted) {
  g_budget = granted;
  g_limited = true;
}
void unlimit_allocations() { g_limited = false; }

}  // namespace

void* replaced_allocate(std::size_t size) {
  g_attempts.fetch_add(1);
  if (g_limited.load() && g_budget.fetch_sub(1) <= 0) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(1);
  return p;
}
void replaced_release(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(1);
  std::free(p);
}

namespace corvane::core {
namespace {

using nlohmann::json;

// Many objects holding strings, and a chain of arrays `depth` deep.
std::string big_text(int depth = 200) {
  std::string text = "{\"items\":[";
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string("{\"text\":\"a longer text than any short string\",\"n\":") +
                                          std::to_string(i) + ",\"tags\":[\"x\",\"y\"]}";
  text += "],\"deep\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  return text;
}

TEST(ParsedJson, ParsesAsTheLibraryDoes) {
  for (const char* text : {"{\"b\":1,\"a\":[true,null,-2,18446744073709551615,1.5e3,\"\\u00e9\"],\"b\":{\"c\":[]}}",
                           " [ ] ", "\"s\"", "0", "{\"k\":{\"k\":{\"k\":[[],{}]}}}"}) {
    auto got = ParsedJson::parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(static_cast<const json&>(*got), json::parse(text)) << text;
  }
  for (const char* text : {"", "[1,", "{\"a\":1} x", "{\"a\" 1}", "[01]", "\"\\x\""}) {
    auto got = ParsedJson::parse(text);
    ASSERT_FALSE(got) << text;
    try {
      (void)json::parse(text);
      ADD_FAILURE() << text;
    } catch (const json::exception& e) {
      EXPECT_EQ(got.error(), e.what());
    }
  }
  EXPECT_EQ(ParsedJson::parse(std::string(5000, '[') + std::string(5000, ']')).error(), "nesting deeper than 4096 levels");
}

TEST(ParsedJson, FreesWithoutAllocating) {
  const std::string text = big_text();
  {
    // The library's own destructor gathers children on the heap first: the fault, shown.
    json plain = json::parse(text);
    const long before = g_attempts.load();
    plain = nullptr;
    EXPECT_GT(g_attempts.load(), before);
  }
  const long baseline = g_live.load();
  std::optional<ParsedJson> held(std::move(*ParsedJson::parse(text)));
  ParsedJson other = std::move(*ParsedJson::parse(text));
  ParsedJson null_value;
  const long before = g_attempts.load();
  limit_allocations(0);  // any allocation now fails inside a destructor, which would end the process
  other = std::move(null_value);
  held.reset();
  unlimit_allocations();
  EXPECT_EQ(g_attempts.load(), before);
  EXPECT_EQ(g_live.load(), baseline);
}

TEST(ParsedJson, ParseOutOfMemoryFreesWhatItBuilt) {
  const std::string text = big_text();
  const long live = g_live.load();
  for (long budget : {1L, 10L, 1000L, 50000L, 100000L}) {
    limit_allocations(budget);
    bool threw = false;
    try {
      (void)ParsedJson::parse(text);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    unlimit_allocations();
    EXPECT_TRUE(threw) << budget;
    EXPECT_EQ(g_live.load(), live) << budget;
  }
}

// The pull reader's whole values, which most service answers go through.
TEST(ParsedJson, ReaderOutOfMemoryFreesWhatItBuilt) {
  const std::string text = big_text(100);
  const long live = g_live.load();
  for (long budget : {1L, 1000L, 100000L}) {
    limit_allocations(budget);
    bool threw = false;
    try {
      (void)json_parse(text);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    unlimit_allocations();
    EXPECT_TRUE(threw) << budget;
    EXPECT_EQ(g_live.load(), live) << budget;
  }
  EXPECT_TRUE(json_parse(text));
}

}  // namespace
}  // namespace corvane::core
