"""PgVectorStore against the tests' PostgreSQL 16 server with pgvector: table set-up, the shared
store methods, filters as text, and the safe forms (bound filter keys, checked table names,
NUL bytes refused)."""

import math
import threading
import uuid

import psycopg
import pytest

from corvane.retrieval import PgVectorStore
from pg_support import pg_server_url, pg_url  # noqa: F401


@pytest.fixture()
def vec_url(pg_url):
    with psycopg.connect(pg_url, autocommit=True) as c:
        c.execute("CREATE EXTENSION vector")
    return pg_url


def rows(url, table="docs"):
    with psycopg.connect(url) as c:
        return sorted(c.execute(f"SELECT id, content, metadata::text, embedding::text FROM {table}").fetchall())


def unreachable_url():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"postgresql://postgres@127.0.0.1:{port}/postgres?connect_timeout=2"


def test_connect_creates_the_table_once_and_gives_separate_pools(vec_url):
    a = PgVectorStore.connect(vec_url, "docs", 3)
    b = PgVectorStore.connect(vec_url, "docs", 3)  # the statement is idempotent
    with psycopg.connect(vec_url) as c:
        cols = c.execute("SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
                         "WHERE table_name = 'docs' ORDER BY ordinal_position").fetchall()
        fmt = c.execute("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = 'docs'::regclass AND attname = 'embedding'").fetchone()[0]
        pk = c.execute("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                       "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'docs'::regclass AND i.indisprimary").fetchall()
        n_idx = c.execute("SELECT count(*) FROM pg_indexes WHERE tablename = 'docs'").fetchone()[0]
    assert [(n, t, nl) for n, t, nl, _ in cols] == [("id", "text", "NO"), ("content", "text", "NO"),
                                                     ("metadata", "jsonb", "NO"), ("embedding", "USER-DEFINED", "NO")]
    assert cols[2][3] == "'{}'::jsonb"
    assert fmt == "vector(3)" and pk == [("id",)] and n_idx == 1  # only the primary key: no ANN index made
    assert a.add([{"content": "x", "id": "1"}], [[1, 0, 0]]) == ["1"]
    assert [d["id"] for d in b.similarity_search([1, 0, 0])] == ["1"]
    assert type(a).__doc__.startswith("Postgres + pgvector-backed remote VectorStore.")


def test_connect_schema_qualified_and_quoted_names(vec_url):
    with psycopg.connect(vec_url, autocommit=True) as c:
        c.execute("CREATE SCHEMA s1")
    for table, check in [("public.docs", "public.docs"), ("s1.items", "s1.items"),
                         ('"My ""Docs"""', '"My ""Docs"""'), ('s1."x.y"', 's1."x.y"'), ("t$1", "t$1")]:
        store = PgVectorStore.connect(vec_url, table, 2)
        store.add([{"content": table, "id": "a"}], [[0.5, 0.5]])
        assert rows(vec_url, check)[0][:2] == ("a", table)


@pytest.mark.parametrize("table", [
    "docs; DROP TABLE x", "a.b.c", "1docs", '""', '"open', "docs--", "", "a.", ".a", "d ocs", 'a"b"', "ta\u00e9",
])
def test_connect_refuses_invalid_table_names_before_connecting(table):
    # The URL leads nowhere: the refusal comes before any connection is tried.
    with pytest.raises(RuntimeError) as e:
        PgVectorStore.connect(unreachable_url(), table, 3)
    assert str(e.value) == f"other: pgvector: invalid table name: {table}"


@pytest.mark.parametrize("dsn,text", [
    ("postgresql://[bad", "other: pg pool: "),
    ("host=127.0.0.1 port=notaport? = =", "other: pg pool: "),
    ("nonsense_key=1", "other: pg pool: "),
])
def test_connect_bad_dsn(dsn, text):
    with pytest.raises(RuntimeError) as e:
        PgVectorStore.connect(dsn, "docs", 3)
    assert str(e.value).startswith(text)


def test_connect_failures_from_the_server(pg_url):
    # No vector extension in this database.
    with pytest.raises(RuntimeError, match=r"^other: pgvector: .*vector"):
        PgVectorStore.connect(pg_url, "docs", 3)
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        PgVectorStore.connect(unreachable_url(), "docs", 3)
    # The test server offers no TLS: a DSN that requires it cannot connect.
    sep = "&" if "?" in pg_url else "?"
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        PgVectorStore.connect(pg_url + sep + "sslmode=require", "docs", 3)
    # A secret in the DSN never reaches the error text.
    with pytest.raises(RuntimeError) as e:
        PgVectorStore.connect(unreachable_url().replace("postgres@", "postgres:s3cret-pw@"), "docs", 3)
    assert "s3cret-pw" not in str(e.value)


def test_argument_errors_and_class_shape(vec_url):
    with pytest.raises(TypeError, match="No constructor defined for PgVectorStore"):
        PgVectorStore()
    with pytest.raises(OverflowError):
        PgVectorStore.connect(vec_url, "docs", -1)
    with pytest.raises(TypeError):
        PgVectorStore.connect(vec_url, "docs", 3.0)
    with pytest.raises(TypeError):
        PgVectorStore.connect(vec_url, 5, 3)
    with psycopg.connect(vec_url) as c:  # nothing reached the database
        assert c.execute("SELECT to_regclass('docs')").fetchone()[0] is None
    store = PgVectorStore.connect(vec_url, "docs", 3)
    with pytest.raises(TypeError):
        len(store)
    assert PgVectorStore.connect.__text_signature__ == "(dsn, table, dim)"


def test_store_errors(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 3)
    cases = [
        (lambda: store.add([{"content": "a"}], []), "invalid input: len mismatch: docs=1 embs=0"),
        (lambda: store.add([], [[1, 2, 3]]), "invalid input: len mismatch: docs=0 embs=1"),
        (lambda: store.similarity_search([1, 2]), "invalid input: query dim mismatch: expected 3, got 2"),
        (lambda: store.add([{"content": "a", "id": "a"}, {"content": "b", "id": "b"}, {"content": "c", "id": "c"}],
                           [[1, 0, 0], [1, 0], [0, 1, 0]]),
         "invalid input: embedding dim mismatch: expected 3, got 2"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    # Every document is checked before any row is written: the batch leaves nothing behind.
    assert rows(vec_url) == []


@pytest.mark.parametrize("bad", [
    ({"content": "b", "id": "b"}, [1, 0]),                          # refused before anything is sent
    ({"content": "b", "id": "b"}, [float("nan"), 1, 0]),            # refused by the server
    ({"content": "b\x00", "id": "b"}, [0, 1, 0]),                   # refused by the client library
    ({"content": "b", "id": "b", "metadata": {"k": "\x00"}}, [0, 1, 0]),  # refused by jsonb
])
def test_a_batch_with_one_bad_document_writes_nothing(vec_url, bad):
    store = PgVectorStore.connect(vec_url, "docs", 3)
    store.add([{"content": "old", "id": "a"}], [[0, 0, 1]])
    doc, emb = bad
    with pytest.raises(RuntimeError, match=r"^(invalid input|other): "):
        store.add([{"content": "new", "id": "a"}, {"content": "fresh"}, doc, {"content": "d", "id": "d"}],
                  [[1, 0, 0], [0, 1, 0], emb, [1, 1, 0]])
    assert rows(vec_url) == [("a", "old", "{}", "[0,0,1]")]
    # The connection went back clean: the next batch commits.
    assert store.add([{"content": "d", "id": "d"}, {"content": "c", "id": "c"}], [[1, 1, 0], [0, 1, 1]]) == ["d", "c"]
    assert [r[0] for r in rows(vec_url)] == ["a", "c", "d"]


def test_add_upserts_and_search_scores(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 3)
    ids = store.add([{"content": "no id"}, {"content": "one", "id": "1", "metadata": {"k": "v"}}, {"content": "empty", "id": ""}],
                    [[0, 1, 0], [1, 0, 0], [0.25, -0.0, 1e-7]])
    assert ids[1:] == ["1", ""]
    assert str(uuid.UUID(ids[0])) == ids[0] and uuid.UUID(ids[0]).version == 4
    # Same id again: the row is replaced, not doubled.
    store.add([{"content": "uno", "id": "1"}], [[1, 1, 0]])
    got = dict((r[0], r[1:]) for r in rows(vec_url))
    assert len(got) == 3
    assert got["1"] == ("uno", "{}", "[1,1,0]")
    assert got[""][2] == "[0.25,-0,1e-07]"
    hits = store.similarity_search([1, 0, 0], k=2)
    assert [h["id"] for h in hits] == ["", "1"]
    assert hits[0]["score"] == pytest.approx(1.0, abs=1e-6)
    assert hits[1]["score"] == pytest.approx(1 / math.sqrt(2), abs=1e-6)  # 1 - cosine distance
    assert hits[1]["content"] == "uno" and hits[1]["metadata"] == {}
    assert store.similarity_search([1, 0, 0], k=0) == []
    assert len(store.similarity_search([1, 0, 0], k=2**64 - 1)) == 3  # past i64: i64's maximum
    store.delete(["1", "missing"])
    assert sorted(r[0] for r in rows(vec_url)) == sorted([ids[0], ""])


def test_filters_compare_text(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 2)
    store.add([{"content": "a", "id": "a", "metadata": {"year": 2024, "cat": "news"}},
               {"content": "b", "id": "b", "metadata": {"year": True, "cat": "news"}},
               {"content": "c", "id": "c", "metadata": {"year": "2024", "cat": "blog", "o'brien": "x"}}],
              [[1, 0], [0, 1], [1, 1]])
    with psycopg.connect(vec_url, autocommit=True) as c:  # values stored by other writers: JSON null, arrays
        c.execute("""INSERT INTO docs VALUES ('d', 'd', '{"n": null, "arr": [1, 2], "cat": "news"}', '[1,0]')""")

    def ids(f):
        return sorted(h["id"] for h in store.similarity_search([1, 0], k=10, filter=f))

    cases = [
        ({}, ["a", "b", "c", "d"]),
        ({"year": 2024}, ["a", "c"]),
        ({"year": "2024"}, ["a", "c"]),
        ({"year": True}, ["b"]),
        ({"cat": "news", "year": 2024}, ["a"]),
        ({"o'brien": "x"}, ["c"]),
        ({"n": None}, []),          # JSON null reads as SQL NULL: never equal
        ({"missing": "x"}, []),
        ({"x') OR TRUE --": "1"}, []),
        ({"cat' OR '1'='1": "news"}, []),
    ]
    for f, want in cases:
        assert ids(f) == want, f
    # A filter key written as SQL runs as nothing: the table is intact.
    assert ids({"x'; DROP TABLE docs; --": "1"}) == []
    assert len(rows(vec_url)) == 4
    # Arrays compare as the database renders them.
    assert sorted(h["id"] for h in store.similarity_search([1, 0], k=10, filter={"arr": "[1, 2]"})) == ["d"]


def test_nan_and_nul_bytes_refused_and_nothing_stored(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 2)
    for docs, embs in [
        ([{"content": "n", "id": "n"}], [[float("nan"), 1]]),
        ([{"content": "n", "id": "n"}], [[float("inf"), 1]]),
        ([{"content": "cut\x00here", "id": "z"}], [[1, 0]]),
        ([{"content": "z", "id": "z\x00y"}], [[1, 0]]),
        ([{"content": "z", "id": "z", "metadata": {"k": "a\x00b"}}], [[1, 0]]),
    ]:
        with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
            store.add(docs, embs)
    assert rows(vec_url) == []
    for f in [{"k\x00": "v"}, {"k": "v\x00"}]:
        with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
            store.similarity_search([1, 0], filter=f)
    with pytest.raises(RuntimeError, match=r"^other: pgvector: "):
        store.delete(["a\x00b"])


def test_empty_add_takes_a_connection_empty_delete_none(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 2)
    assert store.add([], []) == []
    store.delete([])
    with psycopg.connect(vec_url, autocommit=True) as c:
        c.execute("DROP TABLE docs")
    with pytest.raises(RuntimeError, match=r'^other: pgvector: .*"docs" does not exist'):
        store.add([], [])  # prepares its statement even for no documents
    store.delete([])  # sends nothing


def test_delete_ids_with_quotes_and_braces(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 2)
    odd = ['a"b', "c\\d", "{e,f}", "g h", "NULL", ""]
    store.add([{"content": i, "id": i} for i in odd] + [{"content": "keep", "id": "keep"}], [[1, 0]] * 7)
    store.delete(odd)
    assert [r[0] for r in rows(vec_url)] == ["keep"]


def test_threads_mixing_calls_on_one_object(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 4)
    errors = []

    def work(t):
        try:
            for i in range(15):
                store.add([{"content": f"{t}-{i}", "id": f"{t}-{i}", "metadata": {"t": t}}], [[t + 1, i, 1, 0]])
                hits = store.similarity_search([t + 1, i, 1, 0], k=3, filter={"t": t})
                assert hits and all(h["metadata"]["t"] == str(t) for h in hits)
                if i % 3 == 0:
                    store.delete([f"{t}-{i}"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(rows(vec_url)) == 8 * 10


def test_concurrent_batches_over_the_same_ids_in_opposite_orders(vec_url):
    store = PgVectorStore.connect(vec_url, "docs", 2)
    ids = [f"k{i}" for i in range(6)]
    errors = []

    def work(t):
        order = ids if t % 2 else ids[::-1]
        try:
            for n in range(10):
                store.add([{"content": f"{t}-{n}", "id": i} for i in order], [[1, t]] * len(order))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert [r[0] for r in rows(vec_url)] == sorted(ids)
