"""The durable chat histories: SqliteChatHistory on temp files and in memory, PostgresChatHistory
on the tests' own PostgreSQL server (a fresh database per test). Behaviour the two share runs as
one table against both; each store's own rules and its concurrency follow."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import psycopg
import pytest

from corvane.memory import PostgresChatHistory, SqliteChatHistory
from pg_support import pg_server_url, pg_url  # noqa: F401


def u(text, **extra):
    return {"role": "user", "content": text, **extra}


def a(text):
    return {"role": "assistant", "content": text}


SYS = {"role": "system", "content": "be brief"}


@pytest.fixture(params=["sqlite", "postgres"])
def make(request, tmp_path):
    """make(session_id) -> a history of the parametrised kind on one database for the test."""
    if request.param == "sqlite":
        path = str(tmp_path / "h.db")
        return lambda sid: SqliteChatHistory.open(path, sid)
    url = request.getfixturevalue("pg_url")
    return lambda sid: PostgresChatHistory.connect(url, sid)


# -- shared behaviour -------------------------------------------------------------------------

def test_pin_history_count_clear_delete(make):
    h = make("s1")
    assert h.messages() == [] and h.message_count() == 0
    h.set_system(SYS)
    h.append(u("hi"))
    h.append(a("hello"))
    assert h.messages() == [SYS, u("hi"), a("hello")]
    assert h.message_count() == 2
    h.clear()
    assert h.messages() == [SYS] and h.message_count() == 0
    h.append(u("again"))  # numbering restarts at 0 after clear
    h.delete_session()
    assert h.messages() == [] and h.message_count() == 0


def test_pin_is_replaced_and_removed(make):
    h = make("s")
    h.set_system()  # no pin yet: removing succeeds
    h.set_system(SYS)
    h.set_system({"role": "user", "content": "any role pins"})
    assert h.messages() == [{"role": "user", "content": "any role pins"}]
    h.set_system(None)
    assert h.messages() == []
    h.set_system(SYS)
    h.set_system(message=None)
    assert h.messages() == []


def test_append_all_in_order_after_existing(make):
    h = make("s")
    for i in range(5):
        h.append(u(f"m{i}"))
    h.append_all([u("m5"), a("m6"), u("m7")])
    assert [m["content"] for m in h.messages()] == [f"m{i}" for i in range(8)]
    assert h.append_all([]) is None
    assert h.message_count() == 8


def test_sessions_share_the_store_and_stay_apart(make):
    h = make("a")
    other = h.session("b")
    assert (h.session_id, other.session_id) == ("a", "b")
    assert h.session("a") is not h
    h.append(u("for a"))
    other.append(u("for b"))
    assert h.messages() == [u("for a")] and other.messages() == [u("for b")]
    assert sorted(h.list_sessions()) == ["a", "b"] == sorted(other.list_sessions())
    # a second connection to the same database sees the same sessions
    again = make("a")
    assert again.messages() == [u("for a")]


MESSAGES_IN_OUT = [
    # (appended, read back)
    (u("x", cache=True), u("x", cache=True)),
    (u("x", cache=1), u("x")),
    (u("x", cache="yes"), u("x")),
    ({"role": "tool", "content": "r", "tool_call_id": "call_1"}, {"role": "tool", "content": "r"}),
    ({"role": "system", "content": "not a pin"}, {"role": "system", "content": "not a pin"}),
    ({"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}, u("ab")),
    ({"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://x/y.png"}}]}, u("")),
    (u("ünïcode \u2014 \U0001F600 'quotes' \"dq\" \\ ; DROP TABLE x"),
     u("ünïcode \u2014 \U0001F600 'quotes' \"dq\" \\ ; DROP TABLE x")),
    (u("nul\x00inside"), u("nul\x00inside")),
]


@pytest.mark.parametrize("given,back", MESSAGES_IN_OUT)
def test_message_dicts_in_and_out(make, given, back):
    h = make("s")
    h.append(given)
    h.append_all([given])
    assert h.messages() == [back, back]
    assert h.message_count() == 2


ARGUMENT_ERRORS = [
    # (call, exception, pattern of the whole text)
    (lambda h: h.append(5), ValueError, "message must be dict"),
    (lambda h: h.append({"role": "bot", "content": "x"}), ValueError, "bad role: bot"),
    (lambda h: h.append({"content": "x"}), ValueError, "missing 'role'"),
    (lambda h: h.append({"role": "user"}), ValueError, "missing 'content'"),
    (lambda h: h.append_all((u("x"),)), TypeError, "argument 'messages': .*tuple.*"),
    (lambda h: h.append_all([u("x"), 5]), ValueError, "message must be dict"),
    (lambda h: h.set_system(7), ValueError, "message must be dict"),
    (lambda h: h.session(3), TypeError, "argument 'session_id': .*int.*"),
    (lambda h: h.append(), TypeError, ".*message.*"),
    (lambda h: h.append(u("x"), message=u("y")), TypeError, ".*message.*"),
    (lambda h: h.append(u("x"), extra=1), TypeError, ".*extra.*"),
]


@pytest.mark.parametrize("call,exc,text", ARGUMENT_ERRORS)
def test_argument_errors_write_nothing(make, call, exc, text):
    h = make("s")
    with pytest.raises(exc) as info:
        call(h)
    assert re.fullmatch(text, str(info.value))
    assert h.messages() == []


def test_classes_have_no_constructor_and_read_only_session_id(make):
    h = make("it's")
    cls = type(h)
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    assert repr(h) == str(h) == f"{cls.__name__}(session='it's')"
    with pytest.raises(AttributeError):
        h.session_id = "x"
    assert make("").session_id == ""


# -- SQLite ----------------------------------------------------------------------------------

def test_sqlite_in_memory_databases_are_private():
    one = SqliteChatHistory.in_memory("s")
    two = SqliteChatHistory.in_memory("s")
    one.append(u("only in one"))
    assert two.messages() == []
    assert one.session("t").list_sessions() == ["s"]


def test_sqlite_list_sessions_union_in_byte_order(tmp_path):
    h = SqliteChatHistory.open(str(tmp_path / "x.db"), "b")
    h.append(u("1"))
    h.session("a").set_system(SYS)  # a pin alone lists the session
    h.session("B").append(u("2"))
    h.session("b").set_system(SYS)  # in both tables: listed once
    assert h.list_sessions() == ["B", "a", "b"]


def test_sqlite_open_errors_and_schema(tmp_path):
    with pytest.raises(RuntimeError, match="^other: sqlite_chat open: "):
        SqliteChatHistory.open(str(tmp_path / "missing" / "x.db"), "s")
    with pytest.raises(RuntimeError, match="^other: sqlite_chat open: "):
        SqliteChatHistory.open(str(tmp_path / "nul\x00.db"), "s")
    bad = tmp_path / "not-a-db"
    bad.write_bytes(b"definitely not sqlite" * 100)
    with pytest.raises(RuntimeError, match="^other: sqlite_chat schema: "):
        SqliteChatHistory.open(str(bad), "s")
    path = str(tmp_path / "h.db")
    SqliteChatHistory.open(path, "s").append(u("kept"))
    assert SqliteChatHistory.open(path, "s").messages() == [u("kept")]  # reopening keeps data
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    cols = [r[1] for r in con.execute("PRAGMA table_info(messages)")]
    assert cols == ["session_id", "seq", "message_json", "ts_ms"]


def test_sqlite_rows_seq_and_one_timestamp_per_batch(tmp_path):
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "s")
    h.append(u("0"))
    h.append_all([u("1"), u("2"), u("3")])
    other = SqliteChatHistory.open(path, "s")  # a second handle continues the numbering
    other.append(u("4"))
    rows = sqlite3.connect(path).execute("SELECT seq, message_json, ts_ms FROM messages ORDER BY seq").fetchall()
    assert [r[0] for r in rows] == [0, 1, 2, 3, 4]
    assert rows[0][1] == '{"role":"user","content":[{"type":"text","text":"0"}]}'
    assert rows[1][2] == rows[2][2] == rows[3][2] > 1_600_000_000_000


def test_sqlite_trigger_rolls_batch_back_and_handle_stays_usable(tmp_path):
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "s")
    h.append(u("before"))
    con = sqlite3.connect(path)
    con.execute("""CREATE TRIGGER no_boom BEFORE INSERT ON messages WHEN NEW.message_json LIKE '%boom%'
                   BEGIN SELECT RAISE(ABORT, 'boom refused'); END""")
    con.commit()
    with pytest.raises(RuntimeError, match="^other: sqlite_chat append_all: boom refused$"):
        h.append_all([u("ok1"), u("boom"), u("ok2")])
    with pytest.raises(RuntimeError, match="^other: sqlite_chat append: boom refused$"):
        h.append(u("boom"))
    h.append_all([u("after1"), u("after2")])
    assert [m["content"] for m in h.messages()] == ["before", "after1", "after2"]


def test_sqlite_corrupt_row_fails_messages_but_counts(tmp_path):
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "s")
    h.append(u("fine"))
    con = sqlite3.connect(path)
    con.execute("INSERT INTO messages VALUES ('s', 1, '{\"role\":\"user\"', 0)")
    con.execute("INSERT INTO system_pins VALUES ('p', 'nope', 0)")
    con.commit()
    with pytest.raises(RuntimeError, match="^other: message parse: "):
        h.messages()
    assert h.message_count() == 2
    with pytest.raises(RuntimeError, match="^other: system pin parse: "):
        h.session("p").messages()


def test_sqlite_rows_that_are_not_utf8_are_ordinary_errors(tmp_path):
    # Another program wrote bytes where text belongs: a session id and a message.
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "s")
    h.append(u("fine"))
    con = sqlite3.connect(path)
    con.execute("INSERT INTO messages VALUES (?, 0, ?, 0)", (b"bad\xff-id", '{"role":"user","content":"x"}'))
    con.execute("INSERT INTO messages VALUES ('s', 1, CAST(? AS TEXT), 0)",
                (b'{"role":"user","content":"caf\xe9"}',))
    con.commit()
    with pytest.raises(ValueError, match=r"^session id is not valid UTF-8 \(byte 0xff at offset 3\)$"):
        h.list_sessions()
    with pytest.raises(RuntimeError, match="^other: message parse: "):
        h.messages()
    assert h.message_count() == 2


def test_sqlite_failing_pin_query_is_an_error(tmp_path):
    # Returning the history without its system prompt would hide the failure.
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "s")
    h.append(u("x"))
    con = sqlite3.connect(path)
    con.execute("DROP TABLE system_pins")
    con.commit()
    with pytest.raises(RuntimeError, match="^other: sqlite_chat pin: no such table: system_pins$"):
        h.messages()
    with pytest.raises(RuntimeError, match="^other: sqlite_chat delete pin: "):
        h.delete_session()
    assert h.message_count() == 0  # the messages were deleted by the first statement


WRITER = textwrap.dedent("""
    import sys
    from corvane.memory import SqliteChatHistory
    path, tag, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    h = SqliteChatHistory.open(path, "shared")
    for r in range(rounds if rounds >= 0 else 10**9):
        if r % 2:
            h.append_all([{"role": "user", "content": f"{tag}:{r}:{i}"} for i in range(3)])
        else:
            h.append({"role": "user", "content": f"{tag}:{r}:0"})
        print(r, flush=True)
""")


def check_contiguous(path, expect_writers=None):
    rows = sqlite3.connect(path).execute(
        "SELECT seq, message_json FROM messages WHERE session_id = 'shared' ORDER BY seq").fetchall()
    assert [r[0] for r in rows] == list(range(len(rows)))
    history = SqliteChatHistory.open(path, "shared").messages()
    contents = [m["content"] for m in history]
    i = 0
    while i < len(contents):  # every batch is contiguous and in order
        tag, rnd, k = contents[i].split(":")
        assert k == "0"
        size = 3 if int(rnd) % 2 else 1
        assert contents[i:i + size] == [f"{tag}:{rnd}:{j}" for j in range(size)]
        i += size
    return contents


def test_sqlite_threads_and_processes_append_to_one_session(tmp_path):
    path = str(tmp_path / "h.db")
    h = SqliteChatHistory.open(path, "shared")
    # Enough rounds that batches of different processes overlap: a batch that began its
    # transaction deferred would fail at once when another process committed after its read.
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, path, f"p{k}", "150"], stdout=subprocess.DEVNULL)
             for k in range(4)]
    errors = []

    def thread_writer(tag):
        try:
            for r in range(30):
                if r % 2:
                    h.append_all([u(f"{tag}:{r}:{i}") for i in range(3)])
                else:
                    h.append(u(f"{tag}:{r}:0"))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=thread_writer, args=(f"t{k}",)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [p.wait(timeout=60) for p in procs] == [0, 0, 0, 0]
    assert errors == []
    contents = check_contiguous(path)
    assert len(contents) == 4 * (75 + 75 * 3) + 8 * (15 + 15 * 3)


def test_sqlite_killed_writer_loses_nothing_it_returned(tmp_path):
    path = str(tmp_path / "h.db")
    SqliteChatHistory.open(path, "shared")
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, "k", "-1"], stdout=subprocess.PIPE, text=True)
    done = []
    for line in child.stdout:
        done.append(int(line))
        if len(done) == 200:
            break
    child.send_signal(signal.SIGKILL)
    child.wait()
    contents = check_contiguous(path)
    rounds = {int(c.split(":")[1]) for c in contents}
    assert set(done) <= rounds


# -- PostgreSQL ------------------------------------------------------------------------------

def test_pg_tables_and_rows(pg_url):
    h = PostgresChatHistory.connect(pg_url, "s")
    h.append_all([u("0"), u("1"), u("2")])
    h.session("pin-only").set_system(SYS)
    with psycopg.connect(pg_url) as c:
        rows = c.execute("SELECT seq, message_json, ts_ms FROM corvane_messages ORDER BY seq").fetchall()
        idx = c.execute("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_corvane_messages_session'").fetchone()
    assert [r[0] for r in rows] == [0, 1, 2] and len({r[2] for r in rows}) == 1
    assert rows[0][1] == '{"role":"user","content":[{"type":"text","text":"0"}]}'
    assert "(session_id, seq)" in idx[0]
    assert h.list_sessions() == ["s"]  # pin-only sessions are not listed


def test_pg_failed_insert_rolls_the_batch_back(pg_url):
    h = PostgresChatHistory.connect(pg_url, "s")
    h.append(u("before"))
    with psycopg.connect(pg_url, autocommit=True) as c:
        c.execute("ALTER TABLE corvane_messages ADD CONSTRAINT no_boom CHECK (message_json NOT LIKE '%boom%')")
    with pytest.raises(RuntimeError, match='^other: pg_chat append_all: .*no_boom'):
        h.append_all([u("ok1"), u("boom"), u("ok2")])
    with pytest.raises(RuntimeError, match="^other: pg_chat append: "):
        h.append(u("boom"))
    h.append_all([u("after")])  # the connection carries no open transaction
    assert [m["content"] for m in h.messages()] == ["before", "after"]
    # a large batch is sent in pipelined chunks: a failure late in it still undoes every row
    batch = [u(f"n{i}") for i in range(700)]
    batch[600] = u("boom")
    with pytest.raises(RuntimeError, match='^other: pg_chat append_all: .*no_boom'):
        h.append_all(batch)
    assert h.message_count() == 2
    batch[600] = u("fine")
    h.append_all(batch)
    got = h.messages()
    assert len(got) == 702 and got[2] == u("n0") and got[-1] == u("n699")


def test_pg_delete_session_is_one_transaction(pg_url):
    h = PostgresChatHistory.connect(pg_url, "s")
    h.set_system(SYS)
    h.append(u("x"))
    with psycopg.connect(pg_url, autocommit=True) as c:
        c.execute("""CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS
                     $$ BEGIN RAISE EXCEPTION 'pins are forever'; END $$""")
        c.execute("CREATE TRIGGER keep BEFORE DELETE ON corvane_system_pins FOR EACH ROW EXECUTE FUNCTION refuse()")
    with pytest.raises(RuntimeError, match="^other: pg_chat delete pin: .*pins are forever"):
        h.delete_session()
    assert h.messages() == [SYS, u("x")]  # both kept: rolled back


def test_pg_corrupt_rows_and_nul_session(pg_url):
    h = PostgresChatHistory.connect(pg_url, "s")
    h.append(u("fine"))
    with psycopg.connect(pg_url, autocommit=True) as c:
        c.execute("INSERT INTO corvane_messages VALUES ('s', 1, 'not json', 0)")
        c.execute("INSERT INTO corvane_system_pins VALUES ('p', '[]', 0)")
    with pytest.raises(RuntimeError, match="^other: pg_chat msg parse: "):
        h.messages()
    assert h.message_count() == 2
    with pytest.raises(RuntimeError, match="^other: pg_chat pin parse: "):
        h.session("p").messages()
    cut = h.session("s\x00tail")  # must never reach session "s"
    for call, text in [(lambda: cut.append(u("x")), "pg_chat append"),
                       (lambda: cut.append_all([u("x")]), "pg_chat append_all"),
                       (cut.messages, "pg_chat pin"), (cut.clear, "pg_chat clear"),
                       (cut.message_count, "pg_chat count"), (cut.delete_session, "pg_chat delete msgs"),
                       (lambda: cut.set_system(SYS), "pg_chat set_system")]:
        with pytest.raises(RuntimeError, match=f"^other: {text}: session id holds a NUL byte$"):
            call()
    assert h.message_count() == 2


def test_pg_bytes_in_a_sql_ascii_database_are_ordinary_errors(pg_server_url):
    # A SQL_ASCII database stores whatever bytes another program sends; the server checks nothing.
    from pg_support import database_url

    name = "t_ascii_" + os.urandom(6).hex()
    with psycopg.connect(pg_server_url, autocommit=True) as c:
        c.execute(f"CREATE DATABASE {name} ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
    try:
        url = database_url(pg_server_url, name)
        h = PostgresChatHistory.connect(url, "s")
        h.append(u("fine"))
        with psycopg.connect(url, autocommit=True) as c:
            c.execute("INSERT INTO corvane_messages VALUES (E'bad\\xff', 0, '{\"role\":\"user\",\"content\":\"x\"}', 0)")
            c.execute("INSERT INTO corvane_messages VALUES ('s', 1, E'{\"role\":\"user\",\"content\":\"caf\\xe9\"}', 0)")
        with pytest.raises(ValueError, match=r"^session id is not valid UTF-8 \(byte 0xff at offset 3\)$"):
            h.list_sessions()
        with pytest.raises(RuntimeError, match="^other: pg_chat msg parse: "):
            h.messages()
    finally:
        with psycopg.connect(pg_server_url, autocommit=True) as c:
            c.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def test_pg_connect_errors(pg_url):
    with pytest.raises(RuntimeError, match="^other: pg_chat pool: "):
        PostgresChatHistory.connect(pg_url + "?sslmode=require", "s")
    with pytest.raises(RuntimeError, match="^other: pg_chat pool: "):
        PostgresChatHistory.connect("postgresql://[bad", "s")
    with pytest.raises(RuntimeError, match="^other: pg_chat pool: ") as info:
        PostgresChatHistory.connect(pg_url.replace("postgres@", "postgres:s3cret-pw@").rsplit("/", 1)[0]
                                    + "/no_such_db", "s")
    assert "s3cret-pw" not in str(info.value)
    unreachable = PostgresChatHistory.connect(pg_url, "s")
    assert unreachable.append_all([]) is None


def test_pg_killed_backend_is_replaced(pg_url):
    h = PostgresChatHistory.connect(pg_url, "s")
    h.append(u("one"))
    with psycopg.connect(pg_url, autocommit=True) as c:
        pids = [r[0] for r in c.execute("SELECT pid FROM pg_stat_activity "
                                        "WHERE datname = current_database() AND pid <> pg_backend_pid()")]
        # the 5 s argument waits until each backend has exited
        assert pids and all(c.execute("SELECT pg_terminate_backend(%s, 5000)", (p,)).fetchone()[0] for p in pids)
    h.append(u("two"))  # the closed connection is found when taken and replaced
    assert [m["content"] for m in h.messages()] == ["one", "two"]


def test_pg_more_threads_than_connections(pg_url):
    h = PostgresChatHistory.connect(pg_url, "base")
    n = 2 * (os.cpu_count() or 1) * 3
    errors = []

    def work(k):
        try:
            s = h.session(f"t{k}")
            for r in range(5):
                s.append_all([u(f"{k}:{r}:{i}") for i in range(3)])
                s.append(u(f"{k}:{r}:x"))
            assert s.message_count() == 20
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(h.list_sessions()) == sorted(f"t{k}" for k in range(n))
    with psycopg.connect(pg_url) as c:
        open_conns = c.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()").fetchone()[0]
    assert open_conns <= 2 * (os.cpu_count() or 1) + 1
    assert [m["content"] for m in h.session("t0").messages()][:4] == ["0:0:0", "0:0:1", "0:0:2", "0:0:x"]
