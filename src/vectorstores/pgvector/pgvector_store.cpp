/*
 * Turns documents, embeddings and filters into text parameters, runs SQL over pooled connections
 * and turns the result rows back into documents. Each database operation prepares its input first,
 * then hands PgPool::run a lambda that acquires a connection and sends the statements, returning
 * early on the first error. Because the table name is formatted into the SQL text, connect
 * validates it before it builds a store. The width given at construction is the shared rule: add
 * and similarity_search refuse vectors of another size before they ask for a connection.
 */
#include "vectorstores/pgvector/pgvector_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/wait_error.hpp"
#include "core/trace.hpp"
#include "core/uuid.hpp"

namespace corvane::vectorstores {

using json = nlohmann::json;

// Fixed notation keeps exponents out: 1e10f is written "10000000000", and 0.5f is written "0.5".
// NaN and the infinities leave early so that their spelling is set here and not by to_chars.
void append_f32_plain(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];  // the longest plain f32 (about 1e-45 or 3.4e38) fits
  // With no precision argument, to_chars writes the fewest digits that read back as the same
  // float. It adds no terminator, so r.ptr marks the end of the text.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string vector_literal(std::span<const float> v) {
  std::string out;
  // Twelve bytes per component is only an estimate; longer components make the string grow. The
  // values {1, 0.5} give "[1,0.5]", and an empty span gives "[]".
  out.reserve(2 + v.size() * 12);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    append_f32_plain(out, v[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

// Length of one identifier at the start of `s`, or 0 when none is there.
std::size_t identifier_length(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '"') {
    std::size_t i = 1;
    while (i < s.size()) {
      if (s[i] == '"') {
        // A doubled quote belongs to the name, so both characters are skipped; a single one closes
        // it. For `"a""b".t` the scan jumps from index 2 to 4, finds the closing quote at 5 and
        // returns 6.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          i += 2;
          continue;
        }
        return i == 1 ? 0 : i + 1;  // "" names nothing
      }
      // connect passes its statement on through c_str(), where a zero byte would end the text
      // early, so a name holding one is refused.
      if (s[i] == '\0') return 0;
      ++i;
    }
    // The closing quote was never found.
    return 0;
  }
  // Written-out ASCII ranges keep the answer independent of the locale, which std::isalpha would
  // not.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return 0;
  // Digits and `$` count only after the first character. The scan stops at the first character
  // that cannot belong to the name, and the caller decides whether that one may follow.
  std::size_t i = 1;
  while (i < s.size() && (letter(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '$')) ++i;
  return i;
}

// Keeps only the text of the incoming error; the result is an Other error whatever kind came in.
core::Error pg_error(const core::Error& e) { return core::Error::other(fmt::format("pgvector: {}", e.text())); }

// A PostgreSQL array literal of texts: every element double-quoted, `"` and `\` escaped.
std::string text_array(std::span<const std::string> items) {
  // Since each element is quoted, commas, braces and the word NULL inside an id stay plain text.
  // The items `a"b` and `c,d` become {"a\"b","c,d"}; no items give {}.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace

bool valid_table_name(std::string_view name) {
  std::size_t n = identifier_length(name);
  if (n == 0) return false;
  // This has to come before name[n] is read, because n may equal the length of the name.
  if (n == name.size()) return true;
  if (name[n] != '.') return false;
  std::string_view rest = name.substr(n + 1);
  // In "public.docs" the rest is "docs", 4 of 4 characters, so it passes; in "a.b.c" the rest is
  // "b.c", of which only 1 of 3 is an identifier. The empty test is needed for "docs.", where both
  // lengths would be 0 and compare equal.
  return identifier_length(rest) == rest.size() && !rest.empty();
}

core::Result<std::shared_ptr<PgVectorStore>> PgVectorStore::connect(std::string dsn, std::string table,
                                                                    std::uint64_t dim, const rt::CancelToken& token) {
  // Nothing may be formatted with the name before this check, as no later step quotes or escapes
  // it.
  if (!valid_table_name(table))
    return core::fail(core::Error::other(fmt::format("pgvector: invalid table name: {}", table)));
  auto pool = pg::PgPool::create(std::move(dsn));
  if (!pool) return core::fail(core::Error::other(fmt::format("pg pool: {}", pool.error().text())));
  // `table` and `dsn` have been moved from after this line, so the statement below reads the name
  // from the store.
  auto store = std::make_shared<PgVectorStore>(std::move(table), std::move(*pool), dim);
  auto done = pg::PgPool::run(
      [&]() -> core::Result<void> {
        auto conn = store->pool_->acquire();
        if (!conn) return core::fail(pg_error(conn.error()));
        // The doubled braces come out of fmt as '{}', the empty JSON object. A table that already
        // exists is left as it is, so `dim` has to agree with the width it was created with.
        const std::string ddl = fmt::format(
            "\n            CREATE TABLE IF NOT EXISTS {} (\n"
            "                id        TEXT   PRIMARY KEY,\n"
            "                content   TEXT   NOT NULL,\n"
            "                metadata  JSONB  NOT NULL DEFAULT '{{}}'::jsonb,\n"
            "                embedding vector({}) NOT NULL\n"
            "            );\n            ",
            store->table_, dim);
        auto r = conn->exec_script(ddl.c_str());
        if (!r) return core::fail(pg_error(r.error()));
        if (core::trace::enabled(core::trace::Level::Debug, kTraceTarget))
          core::trace::event(core::trace::Level::Debug, kTraceTarget, "pgvector schema ready",
                             {{"table", store->table_}, {"dim", dim}});
        return {};
      },
      token);
  if (!done) return core::fail(std::move(done.error()));
  return store;
}

core::Result<std::vector<std::string>> PgVectorStore::add(std::vector<core::Document> documents,
                                                          std::vector<core::Vector> embeddings,
                                                          const rt::CancelToken& token) {
  if (documents.size() != embeddings.size())
    return core::fail(core::Error::invalid_input(
        fmt::format("len mismatch: docs={} embs={}", documents.size(), embeddings.size())));
  // Every document is checked before the first row is written, and the rows go in one transaction:
  // a batch that fails leaves no row behind under an id the caller never received.
  for (const auto& e : embeddings)
    if (e.size() != dim_)
      return core::fail(
          core::Error::invalid_input(fmt::format("embedding dim mismatch: expected {}, got {}", dim_, e.size())));
  // The content is pointed to and not copied; `documents` belongs to this call and is not changed
  // while the rows are in use.
  struct Row {
    std::string id, meta, vec;
    const std::string* content;
  };
  std::vector<Row> rows;
  rows.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const core::Document& d = documents[i];
    const json& meta = d.metadata.get();
    // A document without an id gets a random UUID here, before sorting, so new ids take part in
    // the ordering too. Metadata that is not a JSON object, null for instance, is stored as {}.
    rows.push_back({d.id ? *d.id : core::uuid_v4_text(), meta.is_object() ? core::json_dump(meta) : std::string("{}"),
                    vector_literal(embeddings[i]), &d.content});
  }
  // Rows are written in id order so that concurrent batches lock shared ids in the same order and
  // never deadlock; the sort is stable, so of two rows with one id the later still wins.
  std::vector<std::size_t> order(rows.size());
  // Sorting indices leaves `rows` in input order for the returned ids. Ids {b, a, b} give the
  // order {1, 0, 2}: "a" is written first, then both "b" rows, the second replacing the first.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a].id < rows[b].id; });
  return pg::PgPool::run(
      [&]() -> core::Result<std::vector<std::string>> {
        auto conn = pool_->acquire();
        if (!conn) return core::fail(pg_error(conn.error()));
        // Opened before the statement is prepared: a simple query drops the unnamed statement.
        // Leaving without COMMIT, the pool rolls the transaction back before the connection is reused.
        if (!rows.empty())
          if (auto r = conn->exec_script("START TRANSACTION"); !r) return core::fail(pg_error(r.error()));
        // An id already in the table has its content, metadata and embedding all replaced. The
        // casts turn the text parameters into jsonb and vector on the server.
        auto prepared = conn->prepare(fmt::format(
            "INSERT INTO {} (id, content, metadata, embedding) VALUES ($1, $2, $3::jsonb, $4::vector) "
            "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
            "embedding = EXCLUDED.embedding",
            table_));
        if (!prepared) return core::fail(pg_error(prepared.error()));
        // An empty batch still reports a failure to get a connection or prepare the statement, but
        // it opens no transaction and so needs no COMMIT.
        if (rows.empty()) return std::vector<std::string>{};
        for (std::size_t i : order) {
          // Checked before each row, so a long batch can stop midway; returning here leaves the
          // transaction uncommitted.
          if (token.cancelled()) return core::fail(core::wait_error(token.status(), "postgres"));
          const Row& row = rows[i];
          const pg::Param params[] = {row.id, *row.content, row.meta, row.vec};
          auto r = conn->exec_prepared(params);
          if (!r) return core::fail(pg_error(r.error()));
        }
        if (auto r = conn->exec_script("COMMIT"); !r) return core::fail(pg_error(r.error()));
        // Ids are handed out only after COMMIT has succeeded, in the order of the documents and
        // not in the order of writing.
        std::vector<std::string> ids;
        ids.reserve(rows.size());
        for (auto& row : rows) ids.push_back(std::move(row.id));
        return ids;
      },
      token);
}

core::Result<std::vector<core::Document>> PgVectorStore::similarity_search(std::span<const float> query_embedding,
                                                                           std::size_t k,
                                                                           const retrieval::MetadataFilter* filter,
                                                                           const rt::CancelToken& token) {
  if (query_embedding.size() != dim_)
    return core::fail(core::Error::invalid_input(
        fmt::format("query dim mismatch: expected {}, got {}", dim_, query_embedding.size())));
  // Every filter key and value is a parameter: keys may come from anyone, a model included.
  std::vector<std::string> texts;
  // The position in `texts` fixes the parameter number: the vector is $1, the limit $2, and filter
  // keys and values follow in pairs.
  texts.push_back(vector_literal(query_embedding));
  // LIMIT is cast to bigint, which is signed, so a larger k is cut to 9223372036854775807. With k
  // = 0 the query returns no rows.
  const std::uint64_t limit = std::min<std::uint64_t>(k, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  texts.push_back(std::to_string(limit));
  std::string where;
  if (filter && filter->is_object() && !filter->empty()) {
    for (const auto& [key, value] : filter->items()) {
      if (!where.empty()) where += " AND ";
      // Parameter numbers start at 1. With two texts present the first filter entry gives n = 3
      // and uses $3 and $4, the second $5 and $6.
      const std::size_t n = texts.size() + 1;
      where += fmt::format("metadata->>${}::text = ${}", n, n + 1);
      texts.push_back(key);
      // `->>` yields text, so the value must be text as well: a string goes in without quotes,
      // while 3 becomes "3" and true becomes "true".
      texts.push_back(value.is_string() ? value.get<std::string>() : core::json_dump(value));
    }
  } else {
    where = "TRUE";
  }
  // Sorting by the distance expression itself, ascending, puts the highest score first and is the
  // form a pgvector index can serve.
  const std::string sql = fmt::format(
      "SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM {} WHERE {} "
      "ORDER BY embedding <=> $1::vector ASC LIMIT $2::bigint",
      table_, where);
  return pg::PgPool::run(
      [&]() -> core::Result<std::vector<core::Document>> {
        auto conn = pool_->acquire();
        if (!conn) return core::fail(pg_error(conn.error()));
        std::vector<pg::Param> params(texts.begin(), texts.end());
        auto r = conn->exec(sql, std::span<const pg::Param>(params));
        if (!r) return core::fail(pg_error(r.error()));
        std::vector<core::Document> out;
        out.reserve(std::size_t(r->rows()));
        for (int row = 0; row < r->rows(); ++row) {
          // The column count is tested first, since the null tests and the reads below assume that
          // the columns exist.
          if (r->columns() < 4 || r->is_null(row, 0) || r->is_null(row, 1))
            return core::fail(core::Error::other("pgvector: unreadable row"));
          core::Document d;
          d.id = std::string(r->text(row, 0));
          d.content = std::string(r->text(row, 1));
          // Metadata that cannot be parsed or is not an object becomes {}; unlike a bad id or
          // score, it does not fail the search.
          auto meta = core::json_parse(r->text(row, 2));
          d.metadata = (meta && meta->is_object()) ? std::move(*meta) : json::object();
          const std::string_view s = r->text(row, 3);
          double score = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), score);
          // The whole text must be consumed, so a number with trailing characters is refused.
          // "NaN" is accepted as a score, since cosine distance is undefined for a zero vector.
          if (ec != std::errc() || p != s.data() + s.size()) {
            if (s == "NaN") score = std::numeric_limits<double>::quiet_NaN();
            else return core::fail(core::Error::other(fmt::format("pgvector: unreadable score: {}", s)));
          }
          d.score = float(score);
          out.push_back(std::move(d));
        }
        return out;
      },
      token);
}

core::Result<void> PgVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) {
  // Nothing to delete is a success and takes no connection.
  if (ids.empty()) return {};
  const std::string array = text_array(ids);
  return pg::PgPool::run(
      [&]() -> core::Result<void> {
        auto conn = pool_->acquire();
        if (!conn) return core::fail(pg_error(conn.error()));
        // One statement with one array parameter serves any number of ids, and ids without a row
        // are simply not matched.
        auto r = conn->exec(fmt::format("DELETE FROM {} WHERE id = ANY($1::text[])", table_), {array});
        if (!r) return core::fail(pg_error(r.error()));
        return {};
      },
      token);
}

// Errors inside the lambda carry no "pgvector" prefix because their text is dropped: each failure
// ends as 0. A result of 0 therefore does not prove that the table is empty.
std::size_t PgVectorStore::len(const rt::CancelToken& token) {
  auto n = pg::PgPool::run(
      [&]() -> core::Result<std::size_t> {
        auto conn = pool_->acquire();
        if (!conn) return core::fail(std::move(conn.error()));
        auto r = conn->exec(fmt::format("SELECT COUNT(*)::bigint AS n FROM {}", table_));
        if (!r) return core::fail(std::move(r.error()));
        if (r->rows() != 1 || r->columns() < 1 || r->is_null(0, 0)) return core::fail(core::Error::other("no row"));
        const std::string_view s = r->text(0, 0);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size()) return core::fail(core::Error::other("unreadable count"));
        return std::size_t(v);
      },
      token);
  return n ? *n : 0;
}

}  // namespace corvane::vectorstores
