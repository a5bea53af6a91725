"""The SQLite query tool against files made with Python's sqlite3: the keyword and table gates with
their texts, the authorizer behind them, binding, value conversion and the two caps."""

import json
import math
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from corvane.tools import SqliteQueryTool
from tool_support import call, error


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    # Shared by the module: no test can change it (the tool opens it read-only).
    path = tmp_path_factory.mktemp("sqlite") / "t.db"
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE users (id INTEGER, name TEXT);
        INSERT INTO users VALUES (1, 'ann'), (2, 'bob'), (3, 'cy');
        CREATE TABLE secret (k TEXT);
        INSERT INTO secret VALUES ('hunter2');
        CREATE TABLE misc (b BLOB, r REAL, t TEXT);
        INSERT INTO misc VALUES (x'00ff10', 1e999, 'é');
        CREATE VIEW user_names AS SELECT name FROM users;
        CREATE VIEW leak AS SELECT k FROM secret;
    """)
    con.commit()
    con.close()
    return str(path)


def q(db, sql, params=None, **kw):
    tool = SqliteQueryTool(db, kw.pop("tables", ["users", "misc", "user_names", "leak"]), **kw)
    args = {"sql": sql}
    if params is not None:
        args["params"] = params
    return call(tool, args)


def refused(db, sql, params=None, **kw):
    out = q(db, sql, params, **kw)
    assert list(out) == ["error"], out
    return out["error"]


def test_select_result_shape(db):
    assert q(db, "select id, name from users where id > ? order by id", [1]) == {
        "columns": ["id", "name"], "row_count": 2, "truncated": False,
        "rows": [{"id": 2, "name": "bob"}, {"id": 3, "name": "cy"}]}
    assert q(db, "select 1", tables=[]) == {"columns": ["1"], "rows": [{"1": 1}], "row_count": 1, "truncated": False}
    assert q(db, "SELECT 1 AS a, 2 AS a")["rows"] == [{"a": 2}]
    assert q(db, "select b, r, t from misc")["rows"] == [{"b": "AP8Q", "r": None, "t": "é"}]


@pytest.mark.parametrize("sql, text", [
    ("-- no line break", "sql: empty / unparseable"),
    ("(select 1)", "sql: empty / unparseable"),
    ("1", "sql: empty / unparseable"),
    ("", "sql: empty / unparseable"),
    ("EXPLAIN SELECT 1", "sql: only SELECT (and WITH) statements are allowed; got `EXPLAIN`"),
    ("pragma table_info(users)", "sql: only SELECT (and WITH) statements are allowed; got `PRAGMA`"),
    ("INSERT INTO users VALUES (9, 'x')", "sql: only SELECT (and WITH) statements are allowed; got `INSERT`"),
    ("with x as (select 1) select replace('a','a','b') from x",
     "sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)"),
    ("select * from secret", "sql: table `secret` is not in the allowlist (allowed: leak, misc, user_names, users)"),
    ("select * from users join Secret on 1", "sql: table `secret` is not in the allowlist (allowed: leak, misc, user_names, users)"),
    ("select 'from secret'", "sql: table `secret` is not in the allowlist (allowed: leak, misc, user_names, users)"),
])
def test_gate_refusals(db, sql, text):
    assert refused(db, sql) == "invalid input: " + text


@pytest.mark.parametrize("sql", [
    "-- note\nSELECT 1",
    "/* note */ SELECT 1",
    "select replace('a', 'a', 'b')",
    "SELECT * FROM main.Users",
    "SELECT name FROM sqlite_master",
    "SELECT 1; DELETE FROM users",
    "select * from (select id from users)",
])
def test_gate_passes(db, sql):
    assert "error" not in q(db, sql)
    assert q(db, "select count(*) as n from users")["rows"] == [{"n": 3}]  # the DELETE never ran


def test_pragma_and_writes_when_enabled(db):
    assert q(db, "PRAGMA table_info(users)", allow_pragma=True)["row_count"] == 2
    assert refused(db, "INSERT INTO users VALUES (9, 'x')", read_only=False).endswith("got `INSERT`")
    assert q(db, "select 1", tables=["USERS"], read_only=False) == q(db, "select 1")


@pytest.mark.parametrize("sql", [
    'SELECT * FROM "secret"',              # a quoted name
    "SELECT * FROM users, secret",         # a comma join
    "SELECT * FROM/**/secret",             # a comment standing for a space
    "SELECT (SELECT k FROM [secret])",     # brackets
    "SELECT count(*) FROM users, `secret`",
])
def test_bypasses_are_refused_by_the_authorizer(db, sql):
    text = refused(db, sql)
    assert text.startswith("invalid input: sqlite prepare: "), text
    assert "hunter2" not in text


def test_views_attach_and_internal_tables(db, tmp_path):
    # Reads through an allowlisted view stay allowed, whatever it reads.
    assert q(db, "select * from leak")["rows"] == [{"k": "hunter2"}]
    assert q(db, "select * from user_names order by name")["row_count"] == 3
    other = tmp_path / "other.db"
    sqlite3.connect(other).close()
    assert refused(db, f"ATTACH '{other}' AS o").endswith("got `ATTACH`")


def test_params_binding_and_count_errors(db):
    assert q(db, "select ? as a, ? as b, ? as c, ? as d, ? as e, ? as f",
             [None, True, 2**63 + 5, -3, 1.5, {"x": [1]}])["rows"] == [
        {"a": None, "b": 1, "c": 9.223372036854776e18, "d": -3, "e": 1.5, "f": '{"x":[1]}'}]
    assert q(db, "select 1 as a", params="not a list")["rows"] == [{"a": 1}]
    assert refused(db, "select ? as a", [1, 2]) == (
        "invalid input: sqlite query: Wrong number of parameters passed to query. Got 2, needed 1")
    assert refused(db, "select ? as a", []) == (
        "invalid input: sqlite query: Wrong number of parameters passed to query. Got 0, needed 1")


def test_caps(db):
    assert q(db, "select id from users limit 2", max_rows=2)["truncated"] is False
    capped = q(db, "select id from users order by id", max_rows=2)
    assert (capped["rows"], capped["row_count"], capped["truncated"]) == ([{"id": 1}, {"id": 2}], 2, True)
    # [{"id":1},{"id":2}] is 19 bytes.
    by_bytes = q(db, "select id from users order by id", max_output_bytes=19)
    assert (by_bytes["rows"], by_bytes["truncated"]) == ([{"id": 1}, {"id": 2}], True)
    nothing = q(db, "select id from users", max_output_bytes=3)
    assert (nothing["rows"], nothing["row_count"], nothing["truncated"]) == ([], 0, True)


def test_open_and_prepare_failures(db, tmp_path):
    assert refused(db, "select * from users where") .startswith("invalid input: sqlite prepare: ")
    assert refused(db, "select nope from users").startswith("invalid input: sqlite prepare: no such column")
    gone = tmp_path / "gone.db"
    sqlite3.connect(gone).close()
    tool = SqliteQueryTool(str(gone), [])
    gone.unlink()
    assert error(tool, {"sql": "select 1"}).startswith("other: sqlite open: unable to open database file")
    assert not gone.exists()  # never created


def test_missing_sql_and_schema_texts(db):
    assert refused(db, None) == "invalid input: sqlite_query: missing `sql`"
    with pytest.raises(RuntimeError, match=r"^other: SqliteQueryTool: db_path /nonexistent/x.db does not exist$"):
        SqliteQueryTool("/nonexistent/x.db", [])


def test_gate_is_linear_on_a_megabyte_of_comments(db):
    sql = "/* c */ " * 130_000 + "SELECT 1"
    assert q(db, sql, tables=[])["rows"] == [{"1": 1}]
    unterminated = "/* c */ " * 130_000 + "/* SELECT 1"
    assert refused(db, unterminated, tables=[]) == "invalid input: sql: empty / unparseable"


def test_rows_past_the_output_cap_are_never_read(tmp_path):
    # 80 blobs of 20 MB against a 1,000-byte cap: the first row does not fit, so nothing is read;
    # converting every row before trimming would take 2 GB.
    path = tmp_path / "big.db"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (n INTEGER)")
    con.executemany("INSERT INTO t VALUES (?)", [(i,) for i in range(80)])
    con.commit()
    con.close()
    code = textwrap.dedent("""
        import json, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from corvane.tools import SqliteQueryTool
        from tool_support import call
        tool = SqliteQueryTool(sys.argv[1], ["t"], max_output_bytes=1000)
        big = call(tool, {"sql": "select n, zeroblob(20000000) as b from t"})
        small = call(tool, {"sql": "select zeroblob(300) as b from t"})
        # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec.
        print(json.dumps([big, small, next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))]))
    """)
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(__file__))
    assert proc.returncode == 0, proc.stderr[-2000:]
    big, small, max_rss_kib = json.loads(proc.stdout)
    assert (big["rows"], big["row_count"], big["truncated"]) == ([], 0, True)
    # {"b":"<400 characters>"} is 408 bytes: two rows and a comma fit in 1,000, three do not.
    assert (small["rows"], small["truncated"]) == ([{"b": "A" * 400}] * 2, True)
    assert max_rss_kib < 500 * 1024


FTS3_CHILD = textwrap.dedent("""
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    from corvane.tools import SqliteQueryTool
    from tool_support import call
    path, read_only, args = sys.argv[1], sys.argv[2] == "ro", json.loads(sys.argv[3])
    print(json.dumps(call(SqliteQueryTool(path, ["users", "x"], read_only=read_only), args)))
""")


@pytest.mark.parametrize("sql, params", [
    ("select fts3_tokenizer('simple') as p", None),
    ("select fts3_tokenizer(?) as p", ["simple"]),           # a bound name passes the connection setting
    ("SELECT FTS3_Tokenizer('porter') AS p FROM users", None),
    ("select fts3_tokenizer('simple', ?) as p", ["AAAAAAAA"]),  # installs a pointer of the caller's
    ("with x as (select fts3_tokenizer('simple') as p) select p from x", None),
])
@pytest.mark.parametrize("mode", ["ro", "rw"])
def test_fts3_tokenizer_is_denied(tmp_path, sql, params, mode):
    # The function hands back a native address (defeating address randomisation) or takes one; each
    # call runs in a child so a pointer it managed to install cannot harm the test process.
    path = tmp_path / "f.db"
    con = sqlite3.connect(path)
    con.executescript("CREATE TABLE users (id INTEGER); INSERT INTO users VALUES (1);")
    con.close()
    args = {"sql": sql} if params is None else {"sql": sql, "params": params}
    proc = subprocess.run([sys.executable, "-c", FTS3_CHILD, str(path), mode, json.dumps(args)], capture_output=True,
                          text=True, timeout=120, cwd=os.path.dirname(__file__))
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout)
    assert list(out) == ["error"] and out["error"].lower() == (
        "invalid input: sqlite prepare: not authorized to use function: fts3_tokenizer"), out
