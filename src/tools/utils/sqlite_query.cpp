/*
 * Answers one SQL query against a SQLite file as JSON columns and rows. A call first passes the
 * text through `sql_gate`, then hands a copy of it to a blocking task, where `run_query` opens a
 * connection of its own, installs the authorizer and progress handler, compiles, binds the
 * parameters and steps through the rows. Stepping ends at the last row, at an error or at the
 * first row beyond the row or byte cap. Calls share just the constant `State` and the compiled
 * patterns, so no connection or statement is used by two calls.
 */
#include "tools/utils/sqlite_query.hpp"

#include <climits>
#include <map>
#include <cmath>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <sqlite3.h>

#include <fmt/core.h>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

using core::Error;
using core::fail;

namespace {

// The patterns use Unicode white space and word characters; RE2 (linear time on any input) has
// ASCII `\s`, `\w` and `\b`, so they are written out, and the word boundaries checked by hand.
#define CV_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// Includes connector punctuation (`\p{Pc}`), hence the underscore: `from_date` is a single word
// and does not count as the keyword `FROM`.
#define CV_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}"

// `statement` skips leading white space and comments and captures the first run of letters as its
// second group. `table` skips an optional schema prefix, so `FROM main.Users` captures `Users`.
// Boundaries are not part of `table` and `write`; `for_each_bounded` adds them.
struct Patterns {
    RE2 statement{"^[" CV_WS "]*((?:--[^\\n]*\\n|/\\*(?s:.)*?\\*/|[" CV_WS "])*)[" CV_WS "]*([A-Za-z]+)"};
    RE2 table{"(?i)(?:FROM|JOIN)[" CV_WS "]+(?:[" CV_WORD "]+\\.)?([A-Za-z_][" CV_WORD "]*)"};
    RE2 write{"(?i)(INSERT|UPDATE|DELETE|REPLACE)"};
    RE2 word_char{"[" CV_WORD "]"};
};

// The first caller compiles the patterns under C++'s thread-safe static initialization. The object
// is never deleted, so a task still running at process exit can keep using it.
const Patterns& patterns() {
    static const Patterns* p = [] {
        auto* ps = new Patterns();
        if (!ps->statement.ok() || !ps->table.ok() || !ps->write.ok() || !ps->word_char.ok())
            throw std::logic_error("sqlite_query: a fixed pattern does not compile");
        return ps;
    }();
    return *p;
}

// Whether the character that ends just before `pos` (or starts at `pos`) is a word character.
bool word_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return false;
    // Steps back over UTF-8 continuation bytes (`10xxxxxx`) to the lead byte, so a multi-byte
    // letter is tested whole. For `é`, bytes C3 A9, the scan moves from A9 to C3 and tests both
    // bytes together.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return RE2::FullMatch(s.substr(start, pos - start), patterns().word_char);
}
bool word_at(std::string_view s, std::size_t pos) {
    // The end of the text counts as a boundary, as position 0 does in `word_before`.
    if (pos >= s.size()) return false;
    std::size_t end = pos + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return RE2::FullMatch(s.substr(pos, end - pos), patterns().word_char);
}

// Each match of `re` in `s` from left to right whose start is at a word boundary (and, with
// `boundary_after`, whose end is too); `on(match, groups)`.
template <class F>
void for_each_bounded(const RE2& re, std::string_view s, bool boundary_after, F&& on) {
    // `g[0]` receives the whole match and the following entries the capture groups, hence one
    // element more than the number of groups. All of them point into `s` and are overwritten by
    // the next match.
    const int ngroups = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> g(std::size_t(ngroups) + 1);
    std::size_t from = 0;
    while (from <= s.size()) {
        if (!re.Match(re2::StringPiece(s.data(), s.size()), from, s.size(), RE2::UNANCHORED, g.data(), ngroups + 1))
            break;
        const std::size_t start = std::size_t(g[0].data() - s.data());
        const std::size_t end = start + g[0].size();
        const bool ok = !word_before(s, start) && (!boundary_after || !word_at(s, end));
        if (!ok) {
            // A rejected match resumes one character after its start, not at its end, because a
            // valid match may begin inside it. In `xfrom join t` the candidate `from join` is
            // rejected for the `x` before it, and the retry then finds `join t`.
            from = start + 1;
            while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
            continue;
        }
        on(g);
        // Moving at least one byte past an empty match keeps the loop from finding the same place
        // forever.
        from = end > start ? end : end + 1;
    }
}

// Changes ASCII letters only and leaves other bytes alone, independent of the locale. Allowlist
// entries and looked-up names must both go through it, or the set lookups would miss.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// Standard padded base64. Three bytes become four characters; one leftover byte gives two
// characters and `==`, two give three and `=`. The byte 0x4D makes v = 0x4D0000, whose top two
// six-bit groups are 19 and 16, so the output is `TQ==`. With `n` zero `p` is never read, which
// matters because SQLite returns a null pointer for an empty blob.
std::string base64(const unsigned char* p, std::size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (n - i == 1) {
        const unsigned v = unsigned(p[i]) << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// --------------------------------------------------------------------------- the database run

struct Authorizer {
    // Borrowed, not owned: the set must outlive the statement, since SQLite can call the
    // authorizer again if it recompiles during a step. The names in it are already lower case.
    const std::set<std::string>* allowed_lower;
};

bool is_internal_table(const char* name) { return name && ascii_lower(name).rfind("sqlite_", 0) == 0; }

// SQLite calls this while compiling, once for each access the statement needs; SQLITE_DENY makes
// the compilation fail. What `a3` and `a4` mean depends on the action: for SQLITE_READ `a3` is the
// table, for SQLITE_FUNCTION `a4` is the function name.
int authorize(void* ctx, int action, const char* a3, const char* a4, const char* db, const char* accessor) {
    const auto& allowed = *static_cast<Authorizer*>(ctx)->allowed_lower;
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            // fts3_tokenizer(name) returns a tokenizer's native address and the two-argument form
            // installs a caller-given pointer; both are denied even when the name arrives as a
            // bound parameter, which the connection setting alone lets through.
            return a4 && ascii_lower(a4) == "fts3_tokenizer" ? SQLITE_DENY : SQLITE_OK;
        case SQLITE_READ:
            // `sqlite_` tables pass here just as `sql_gate` leaves them out of its check, so both
            // gates agree on schema queries.
            if (!a3 || is_internal_table(a3) || allowed.contains(ascii_lower(a3))) return SQLITE_OK;
            // `accessor` names the innermost view or trigger responsible for the access and is
            // null for access straight from the statement text.
            if (accessor && allowed.contains(ascii_lower(accessor))) return SQLITE_OK;  // through an allowed view
            return SQLITE_DENY;
        default:
            return SQLITE_OK;
    }
}

// A nonzero return makes SQLite abandon the running step with SQLITE_INTERRUPT, which `run_query`
// then turns into a timeout or cancellation error.
int on_progress(void* ctx) { return static_cast<const rt::CancelToken*>(ctx)->cancelled() ? 1 : 0; }

// SQLite usually hands back a handle even when opening fails, and that handle must be closed too.
// Closing null does nothing, so the destructor covers both cases.
struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close_v2(db); }
};
// Declared after `Db` in `run_query`, so it is destroyed first and the statement is gone before
// its connection closes. Finalizing null does nothing.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};

std::string db_message(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// A lower bound of the compact JSON size of the current row, taken without reading any text or
// blob: sizes come from the column metadata (a zeroblob is not even materialized for it).
std::uint64_t least_row_size(sqlite3_stmt* st, const std::vector<std::string>& names, const std::vector<int>& key_order) {
    // For a single integer column `id` holding 7 the sum is 2 + (2 + 3) + 1 = 8, exactly the
    // length of `{"id":7}`. Longer numbers and escaped characters only add to the real size, so a
    // row refused on this bound could not have fitted.
    std::uint64_t n = 2;  // {}
    for (std::size_t k = 0; k < key_order.size(); ++k) {
        const int c = key_order[k];
        // The three extra bytes are two quotes and a colon; each member after the first also needs
        // a comma.
        n += (k ? 1 : 0) + names[std::size_t(c)].size() + 3;  // ,"name":
        switch (sqlite3_column_type(st, c)) {
            case SQLITE_TEXT:
                n += std::uint64_t(sqlite3_column_bytes(st, c)) + 2;
                break;
            case SQLITE_BLOB:
                // The padded base64 length plus two quotes: 4 bytes give (4 + 2) / 3 * 4 = 8
                // characters, 10 with the quotes.
                n += (std::uint64_t(sqlite3_column_bytes(st, c)) + 2) / 3 * 4 + 2;
                break;
            case SQLITE_NULL:
                n += 4;
                break;
            default:
                // Numbers take at least one digit. A non-finite float is written as `null`, which
                // is longer, so the bound still holds.
                n += 1;
        }
    }
    return n;
}

core::Result<json> run_query(const SqliteQueryConfig& config, const std::set<std::string>& allowed_lower,
                             const std::string& sql, const json& params, const rt::CancelToken& token) {
    Db db;
    // SQLITE_OPEN_NOMUTEX drops the connection's own lock, which suits a connection that stays
    // inside this one call. Neither flag set includes SQLITE_OPEN_CREATE, so a missing file is an
    // error and not a new empty database.
    const int flags = (config.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (config.db_path.find('\0') != std::string::npos)
        return fail(Error::other("sqlite open: path contains a NUL byte"));
    if (sqlite3_open_v2(config.db_path.c_str(), &db.db, flags, nullptr) != SQLITE_OK)
        return fail(Error::other("sqlite open: " + db_message(db.db)));
    // A lock held by another connection is waited for up to five seconds before SQLite reports the
    // database as busy.
    sqlite3_busy_timeout(db.db, 5000);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    Authorizer auth{&allowed_lower};
    // Must come before the prepare below, because table access is judged during compilation.
    // `auth` is declared before `stmt` and so outlives it.
    sqlite3_set_authorizer(db.db, &authorize, &auth);
    // The handler runs about once per 1000 virtual machine instructions, so even a long scan that
    // yields no row notices the token. The cast only fits the C signature; `on_progress` reads the
    // token and never changes it.
    sqlite3_progress_handler(db.db, 1000, &on_progress, const_cast<rt::CancelToken*>(&token));

    // The length is passed as an `int` below; a larger size would not survive the conversion.
    if (sql.size() >= std::size_t(INT_MAX))
        return fail(Error::invalid_input("sqlite prepare: statement too long"));
    Stmt stmt;
    // Compiles just the first statement of the text; with a null tail pointer, whatever follows it
    // is neither compiled nor run.
    if (sqlite3_prepare_v2(db.db, sql.data(), int(sql.size()), &stmt.st, nullptr) != SQLITE_OK)
        return fail(Error::invalid_input("sqlite prepare: " + db_message(db.db)));
    // Text that holds only white space or comments compiles without an error but yields a null
    // statement.
    if (!stmt.st) return fail(Error::invalid_input("sqlite prepare: not an SQL statement"));

    const int needed = sqlite3_bind_parameter_count(stmt.st);
    // Checked up front because SQLite treats an unbound parameter as NULL, so a short list would
    // quietly change the query's meaning. The count is the highest parameter index: `?3` alone
    // needs three values.
    if (params.size() != std::size_t(needed)) {
        return fail(Error::invalid_input(fmt::format(
            "sqlite query: Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed)));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const json& v = params[i];
        // SQLite numbers parameters from 1, the JSON array from 0.
        const int at = int(i) + 1;
        int rc;
        if (v.is_null()) {
            rc = sqlite3_bind_null(stmt.st, at);
        } else if (v.is_boolean()) {
            rc = sqlite3_bind_int64(stmt.st, at, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_unsigned()) {
            // Unsigned is tested before integer because the JSON library reports unsigned values
            // as integers too. SQLite integers are signed 64-bit, so 9223372036854775807 is bound
            // exactly while 9223372036854775808 goes in as a double.
            const auto u = v.get<std::uint64_t>();
            rc = u <= std::uint64_t(INT64_MAX) ? sqlite3_bind_int64(stmt.st, at, sqlite3_int64(u))
                                                : sqlite3_bind_double(stmt.st, at, double(u));
        } else if (v.is_number_integer()) {
            rc = sqlite3_bind_int64(stmt.st, at, v.get<std::int64_t>());
        } else if (v.is_number_float()) {
            rc = sqlite3_bind_double(stmt.st, at, v.get<double>());
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the bytes. The branch below depends on it, since
            // its `text` is destroyed before the statement runs.
            rc = sqlite3_bind_text64(stmt.st, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            // Arrays and objects have no SQLite type and are bound as their JSON text.
            const std::string text = core::json_dump(v);
            rc = sqlite3_bind_text64(stmt.st, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return fail(Error::invalid_input("sqlite query: " + db_message(db.db)));
    }

    const int ncols = sqlite3_column_count(stmt.st);
    std::vector<std::string> names;
    names.reserve(std::size_t(ncols));
    json columns = json::array();
    for (int c = 0; c < ncols; ++c) {
        const char* n = sqlite3_column_name(stmt.st, c);
        names.emplace_back(n ? n : "");
        columns.push_back(names.back());
    }

    // Columns in the order of their names, each name once (its last column).
    std::vector<int> key_order;
    {
        // Later columns overwrite earlier ones of the same name. Columns `id, name, id` give `id`
        // → 2 and `name` → 1, so `key_order` is {2, 1}, while `columns` still lists all three. The
        // keys are views into `names`, which must not change while this map lives.
        std::map<std::string_view, int> last;
        for (int c = 0; c < ncols; ++c) last[names[std::size_t(c)]] = c;
        for (const auto& [name, c] : last) key_order.push_back(c);
    }
    json rows = json::array();
    // Reserves for at most 4096 rows, so a very large `max_rows` does not allocate memory before a
    // row exists.
    rows.get_ref<json::array_t&>().reserve(std::size_t(std::min<std::uint64_t>(config.max_rows, 4096)));
    // The answer is the longest run of leading rows whose compact array fits max_output_bytes, so
    // reading stops at the first row that does not fit: nothing past the cap is ever converted.
    std::uint64_t total = 2;  // "[]"
    bool truncated_rows = false;
    bool truncated_bytes = false;
    for (;;) {
        const int rc = sqlite3_step(stmt.st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            // Without the token check, an interrupt from another cause would be reported as a
            // cancellation. Any error here fails the whole call; rows already read are dropped.
            if (rc == SQLITE_INTERRUPT && token.cancelled())
                return fail(token.status() == rt::Status::deadline ? Error::timeout() : Error::cancelled());
            return fail(Error::other("sqlite row: " + db_message(db.db)));
        }
        // Tested after a step has produced another row, so a result of exactly `max_rows` rows
        // ends with SQLITE_DONE and is not marked truncated.
        if (rows.size() >= config.max_rows) {
            truncated_rows = true;
            break;
        }
        const std::uint64_t comma = rows.empty() ? 0 : 1;
        if (total + comma + least_row_size(stmt.st, names, key_order) > config.max_output_bytes) {
            truncated_bytes = true;  // the row cannot fit: its cells are not even read
            break;
        }
        // Members are placed in key order (the later of two equal names wins), so each insert
        // lands at the end of the object.
        json row = json::object();
        auto& members = row.get_ref<json::object_t&>();
        for (std::size_t k = 0; k < key_order.size(); ++k) {
            const int c = key_order[k];
            json value;
            switch (sqlite3_column_type(stmt.st, c)) {
                case SQLITE_INTEGER:
                    value = std::int64_t(sqlite3_column_int64(stmt.st, c));
                    break;
                case SQLITE_FLOAT: {
                    const double d = sqlite3_column_double(stmt.st, c);
                    // JSON has no infinity, so a non-finite value leaves the cell null.
                    if (std::isfinite(d)) value = d;
                    break;
                }
                case SQLITE_TEXT: {
                    // The text is fetched before its byte count: the fetch may convert the value,
                    // and the count has to describe the converted form.
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.st, c));
                    std::string_view text(p ? p : "", std::size_t(sqlite3_column_bytes(stmt.st, c)));
                    if (!is_valid_utf8(text))
                        return fail(Error::other(fmt::format("sqlite row: column `{}` holds text that is not valid UTF-8",
                                                             names[std::size_t(c)])));
                    value = std::string(text);
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.st, c));
                    value = base64(p, std::size_t(sqlite3_column_bytes(stmt.st, c)));
                    break;
                }
                default:
                    break;
            }
            members.emplace_hint(members.end(), names[std::size_t(c)], std::move(value));
        }
        // The earlier check used a lower bound; this one uses the finished row, whose escapes and
        // long numbers may push it over the cap.
        const std::uint64_t size = compact_json_size(row);
        if (total + comma + size > config.max_output_bytes) {
            truncated_bytes = true;
            break;
        }
        // Two rows of 8 bytes bring the total from 2 to 10 and then, with the comma, to 19, the
        // length of `[{"id":7},{"id":7}]`.
        total += comma + size;
        rows.push_back(std::move(row));
    }

    static constexpr std::string_view kTarget = "corvane_tools::sqlite_query";
    if (core::trace::enabled(core::trace::Level::Debug, kTarget)) {
        core::trace::event(core::trace::Level::Debug, kTarget, "sqlite query done",
                           {{"row_count", std::uint64_t(rows.size())},
                            {"truncated_rows", truncated_rows},
                            {"truncated_bytes", truncated_bytes}});
    }
    // Taken before `rows` is moved into the answer, after which its size would no longer be the
    // row count.
    const std::size_t count = rows.size();
    return json{{"columns", std::move(columns)},
                {"rows", std::move(rows)},
                {"row_count", count},
                {"truncated", truncated_rows || truncated_bytes}};
}

}  // namespace

// Judges the text alone, in order: the first keyword, then write words in a `WITH` statement, then
// table names. The first failure decides the message. `allowed_lower` must hold lower-case names,
// because the names found are lowered before the lookup.
std::optional<std::string> sql_gate(std::string_view sql, const std::set<std::string>& allowed_lower, bool allow_pragma) {
    const Patterns& p = patterns();
    re2::StringPiece keyword;
    if (!RE2::PartialMatch(re2::StringPiece(sql.data(), sql.size()), p.statement, nullptr, &keyword))
        return "sql: empty / unparseable";
    const std::string kw = ascii_upper(std::string_view(keyword.data(), keyword.size()));
    if (kw == "WITH") {
        bool write = false;
        // Both ends need a word boundary, so a column called `updated_at` does not count as
        // `UPDATE`.
        for_each_bounded(p.write, sql, true, [&](auto&) { write = true; });
        if (write) return "sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)";
    } else if (kw == "SELECT" || (kw == "PRAGMA" && allow_pragma)) {
    } else {
        return fmt::format("sql: only SELECT (and WITH) statements are allowed; got `{}`", kw);
    }
    // A sorted set removes repeats and makes the message predictable: with several refused tables,
    // the alphabetically first is named.
    std::set<std::string> referenced;
    // No boundary is required at the end, since the name pattern already takes as many word
    // characters as it can.
    for_each_bounded(p.table, sql, false, [&](auto& g) {
        std::string name = ascii_lower(std::string_view(g[1].data(), g[1].size()));
        if (name.rfind("sqlite_", 0) != 0) referenced.insert(std::move(name));
    });
    for (const std::string& name : referenced) {
        if (!allowed_lower.contains(name)) {
            std::string allowed;
            for (const std::string& a : allowed_lower) {
                if (!allowed.empty()) allowed += ", ";
                allowed += a;
            }
            return fmt::format("sql: table `{}` is not in the allowlist (allowed: {})", name, allowed);
        }
    }
    return std::nullopt;
}

// The lower-case copy is built before `config` is moved away. `State` becomes constant once
// stored, so concurrent calls can read it without a lock. Fetching the patterns here makes a
// broken one fail at construction and not during a query.
SqliteQueryTool::SqliteQueryTool(SqliteQueryConfig config) {
    auto state = std::make_shared<State>();
    for (const std::string& t : config.allowed_tables) state->allowed_lower.insert(ascii_lower(t));
    state->config = std::move(config);
    state_ = std::move(state);
    (void)patterns();  // compiled once per process
}

core::ToolSchema SqliteQueryTool::schema() const {
    std::string tables;
    const SqliteQueryConfig& c = state_->config;
    // Lists the names as configured, with their original case; the lowered set serves only the
    // comparisons.
    for (const std::string& t : c.allowed_tables) {
        if (!tables.empty()) tables += ", ";
        tables += t;
    }
    if (tables.empty()) tables = "(none \u2014 all queries refused)";
    return core::ToolSchema{
        "sqlite_query",
        fmt::format("Run a parameterized SELECT against a SQLite database. Read-only{}. Allowed tables: {}. Use ? for "
                    "parameters and pass values in the params array.",
                    c.read_only ? "" : " (writes enabled)", tables),
        json{{"type", "object"},
             {"properties",
              {{"sql",
                {{"type", "string"}, {"description", "SQL SELECT statement. Use `?` placeholders for any literal values."}}},
               {"params",
                {{"type", "array"},
                 {"description", "Values bound to `?` placeholders. Each element may be a string, number, bool, or null."},
                 {"items", json::object()}}}}},
             {"required", {"sql"}}}};
}

core::Result<json> SqliteQueryTool::call(json arguments, const rt::CancelToken& token) {
    // Points into `arguments`. Moving `params` out later leaves the `sql` member untouched, so the
    // pointer is still good when the lambda copies the string.
    const std::string* sql = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find("sql");
        if (it != arguments.end() && it->is_string()) sql = it->get_ptr<const std::string*>();
    }
    if (!sql) return fail(Error::invalid_input("sqlite_query: missing `sql`"));
    if (auto refused = sql_gate(*sql, state_->allowed_lower, state_->config.allow_pragma))
        return fail(Error::invalid_input(*refused));
    json params = json::array();
    // A missing or non-array `params` counts as an empty list; a statement with placeholders then
    // fails the parameter count check.
    if (auto it = arguments.find("params"); it != arguments.end() && it->is_array()) params = std::move(*it);
    // The lambda owns everything it uses: copies of the state pointer and the text, and the moved
    // parameters. It does not capture `this`, so the task does not depend on the tool object
    // staying alive.
    return on_blocking_thread(
        [state = state_, sql = *sql, params = std::move(params)](const rt::CancelToken& t) {
            return run_query(state->config, state->allowed_lower, sql, params, t);
        },
        token);
}

}  // namespace corvane::tools
