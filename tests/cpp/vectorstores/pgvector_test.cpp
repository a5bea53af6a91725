/*
 * Tests the pgvector store at three levels. The text helpers for vector literals, table names and
 * password masking run against fixed tables of cases. The store's failure paths run against a
 * loopback port with no listener, which unreachable_dsn provides. The last test needs a live
 * server named by CORVANE_TEST_POSTGRES_URL and is skipped without it: a separate libpq connection
 * prepares and cleans up the database, while Recorder captures the trace events the store emits
 * during the scope of its subscriber.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/trace.hpp"
#include "core/uuid.hpp"
#include "vectorstores/pgvector/pgvector_store.hpp"

namespace corvane::vectorstores {
namespace {

// Each number is written with the fewest digits that still identify the float, and never with an
// exponent. So 1.0f/3 needs eight digits, 1e-7f becomes 0.0000001, and 1.4e-45f, the smallest
// subnormal, is told apart by a single digit in the 45th decimal place. Negative zero keeps its
// sign.
TEST(PgVector, VectorLiteralIsShortestPlainF32) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{1.0f, 0.1f, -0.25f}, "[1,0.1,-0.25]"},
      {{1e-7f, -0.0f, 0.0f}, "[0.0000001,-0,0]"},
      {{nan, inf, -inf}, "[NaN,inf,-inf]"},
      // Large values: as many digits as the integer part has, the nearest such text.
      {{16777216.0f, 3.4028235e38f}, "[16777216,340282346638528859811704183484516925440]"},
      {{1.4e-45f}, "[0.000000000000000000000000000000000000000000001]"},
      {{0.3f, 1.0f / 3.0f}, "[0.3,0.33333334]"},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_literal(c.v), c.text);
}

TEST(PgVector, TableNames) {
  // A name has one or two parts joined by a dot. Inside quotes a dot, space or semicolon is plain
  // text and a quote is doubled, so "a;b".c counts as two parts.
  for (const char* ok : {"docs", "_d", "public.docs", "t$1", "\"My \"\"Docs\"\"\"", "s.\"x.y\"", "\"a;b\".c"})
    EXPECT_TRUE(valid_table_name(ok)) << ok;
  // Quotes must enclose a whole, non-empty part: a"b" opens one too late and "x"y goes on after
  // the closing one.
  for (const char* bad : {"", "1d", "a.b.c", "\"\"", "\"open", "a.", ".a", "d ocs", "a\"b\"", "docs;--", "a-b",
                          "\"x\"y"})
    EXPECT_FALSE(valid_table_name(bad)) << bad;
}

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back
// before the socket is closed. The port comes in network byte order, hence ntohs.
std::string unreachable_dsn() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens there now
  return fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres connect_timeout=2", ntohs(addr.sin_port));
}

// Creating the pool succeeds with no server, so connecting is left to first use. len and is_empty
// have no way to report an error and answer as for an empty table, while search and add return the
// failure.
TEST(PgVector, UnreachableServer) {
  auto pool = pg::PgPool::create(unreachable_dsn());
  ASSERT_TRUE(pool);
  PgVectorStore store("docs", *pool, 2);
  EXPECT_EQ(store.len({}), 0u);
  EXPECT_TRUE(store.is_empty({}));
  const std::vector<float> q{1, 0};
  auto hits = store.similarity_search(q, 4, nullptr, {});
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), core::Error::Kind::Other);
  EXPECT_TRUE(hits.error().text().starts_with("pgvector: ")) << hits.error().text();
  auto added = store.add({}, {}, {});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().text().starts_with("pgvector: "));
  const std::vector<std::string> none;
  EXPECT_TRUE(store.delete_ids(none, {}));  // an empty list needs no connection
  EXPECT_EQ((*pool)->open_count(), 0u);
}

TEST(PgVector, ConnectRefusesBadNamesAndDsns) {
  // The server is unreachable here too, so getting the name error shows that the name is refused
  // before a connection failure could be reported.
  auto bad_name = PgVectorStore::connect(unreachable_dsn(), "x; DROP TABLE y", 3);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "other: pgvector: invalid table name: x; DROP TABLE y");
  auto bad_dsn = PgVectorStore::connect("postgresql://[oops", "docs", 3);
  ASSERT_FALSE(bad_dsn);
  EXPECT_TRUE(bad_dsn.error().text().starts_with("pg pool: ")) << bad_dsn.error().text();
}

TEST(PgVector, ConnectionTextsMaskPasswords) {
  struct Case {
    const char* text;
    const char* dsn;
    // Passwords to look for, spelled as in the DSN and, where that differs, also percent-decoded,
    // because libpq may quote either form.
    std::vector<std::string> secrets;
    // When true, a fragment of a secret is masked too: "1,SecretPw9%4Z" never appears whole in the
    // rebuilt host list, yet its tail must go. When false, hosts and ports stay readable.
    bool any_part;
    const char* masked;
  } cases[] = {
      // The whole string, and parts of a string libpq could not read.
      {R"(bad in URI: "postgresql://u:pw"x@[::1/db")", R"(postgresql://u:pw"x@[::1/db)", {}, true,
       R"(bad in URI: "postgresql://***@[::1/db")"},
      {R"(missing "=" after "tail" in connection info string)", "password=pw tail", {}, true,
       R"(missing "=" after "***" in connection info string)"},
      // A part libpq quotes decoded.
      {R"(invalid URI query parameter: "SecretPart9/ /Tail@127.0.0.1:1/db")",
       "postgresql://app:Ab7?SecretPart9/%20/Tail@127.0.0.1:1/db", {"Ab7?SecretPart9/%20/Tail", "Ab7?SecretPart9/ /Tail"}, true,
       R"(invalid URI query parameter: "***")"},
      // A host list libpq rebuilt (its ports taken apart) with a piece of the password in it.
      {R"(invalid percent-encoded token: "myserver,SecretPw9%4Z@127.0.0.1")",
       "postgresql://admin@myserver:1,SecretPw9%4Z@127.0.0.1:1/db", {"1,SecretPw9%4Z"}, true,
       R"(invalid percent-encoded token: "myserver,***@127.0.0.1")"},
      // A connection failure keeps hosts and ports; a short password is masked only where quoted.
      {R"(connection to server at "127.0.0.1", port 5 failed: bad "pw")", "host=127.0.0.1 password=pw", {"pw"}, false,
       R"(connection to server at "127.0.0.1", port 5 failed: bad "***")"},
      {"FATAL: password hunter22 is wrong", "password=hunter22", {"hunter22"}, false, "FATAL: password *** is wrong"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pg::masked_connection_text(c.text, c.dsn, c.secrets, c.any_part), c.masked) << c.text;
}

// Flattens each event into one line of level, message and name=value pairs, so a test can compare
// whole strings. The text is copied, so the log does not depend on the event's views.
struct Recorder : core::trace::Subscriber {
  core::trace::Level max_level() const noexcept override { return core::trace::Level::Debug; }
  // Events of other targets are left out; otherwise the exact log size checked below would depend
  // on them.
  bool enabled(core::trace::Level, std::string_view target) const noexcept override {
    return target == PgVectorStore::kTraceTarget;
  }
  void event(const core::trace::Event& e) override {
    std::string line = fmt::format("{} {}", core::trace::level_name(e.level), e.message);
    for (const auto& f : e.fields) {
      line += fmt::format(" {}=", f.name);
      if (auto* s = std::get_if<std::string_view>(&f.value)) line += *s;
      else if (auto* u = std::get_if<std::uint64_t>(&f.value)) line += std::to_string(*u);
      else line += "?";
    }
    log.push_back(std::move(line));
  }
  std::uint64_t span_start(const core::trace::SpanStart&) override { return 0; }
  void span_end(std::uint64_t) override {}
  std::vector<std::string> log;
};

// Needs the test PostgreSQL server (scripts/test runs this again once the server is up).
TEST(PgVectorServer, ConnectEmitsSchemaReadyAndKeepsOneIdleConnection) {
  const char* url = std::getenv("CORVANE_TEST_POSTGRES_URL");
  if (!url) GTEST_SKIP() << "CORVANE_TEST_POSTGRES_URL is not set";
  PGconn* admin = PQconnectdb(url);
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  // The random suffix keeps runs that share a server apart, and the letter prefix keeps the name a
  // valid unquoted identifier even when the UUID starts with a digit.
  const std::string table = "gt_" + core::uuid_v4_text().substr(0, 8);
  PQclear(PQexec(admin, "CREATE EXTENSION IF NOT EXISTS vector"));
  auto rec = std::make_shared<Recorder>();
  {
    // Declared before the store, so it is destroyed after it and events from the store's
    // destruction would be recorded as well.
    core::trace::ScopedSubscriber scope(rec);
    auto store = PgVectorStore::connect(url, table, 7);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ((*store)->pool()->open_count(), 1u);
    EXPECT_EQ((*store)->len({}), 0u);
    EXPECT_EQ((*store)->pool()->open_count(), 1u);  // reused, not a second one
  }
  // One event in total: connect reports the schema, and the len call adds nothing.
  ASSERT_EQ(rec->log.size(), 1u);
  EXPECT_EQ(rec->log[0], fmt::format("DEBUG pgvector schema ready table={} dim=7", table));
  PQclear(PQexec(admin, ("DROP TABLE " + table).c_str()));
  PQfinish(admin);
}

}  // namespace
}  // namespace corvane::vectorstores
