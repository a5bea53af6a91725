"""Chat histories, memories and stores beside their plain-Python equivalents.

1. SqliteChatHistory `append`, `append_all(100)` and `messages()` on sessions of 1k and 10k messages,
   beside stdlib sqlite3 running the same SQL on a WAL file (json.dumps of the message form,
   json.loads when reading), on 1 thread and 8 threads (one handle / one connection behind a lock).
2. PostgresChatHistory the same, beside psycopg with a psycopg_pool ConnectionPool, on a PostgreSQL
   of our own (tests/python/pg_support.py) unless CORVANE_TEST_POSTGRES_URL names one.
3. VectorStoreMemory.retrieve_for and SemanticStore.search over 10k x 1536 vectors, beside numpy
   (normalised matrix product and argsort).
4. Snapshot bytes of 1k messages (BufferMemory.to_bytes / from_bytes) beside json.dumps / json.loads
   of the same content.

Figures are microseconds per call (8 threads: wall time / calls); ratio = peer / corvane (above 1:
corvane is faster).

Run: .venv/bin/python bench/memory_bench.py [--quick]
"""
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

import numpy as np

from corvane import embeddings
from corvane.memory import BufferMemory, PostgresChatHistory, SqliteChatHistory, VectorStoreMemory
from corvane.store import InMemoryStore, SemanticStore

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
QUICK = "--quick" in sys.argv


def timed(fn, n):
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n * 1e6


def threaded(fn, n_threads, per_thread):
    def body():
        for _ in range(per_thread):
            fn()

    ts = [threading.Thread(target=body) for _ in range(n_threads)]
    t = time.perf_counter()
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    return (time.perf_counter() - t) / (n_threads * per_thread) * 1e6


def row(name, ours, peer):
    print(f"{name:<52} corvane {ours:10.1f} us   peer {peer:10.1f} us   ratio {peer / ours:6.2f}")


MSG = {"role": "user", "content": "The quick brown fox jumps over the lazy dog, again and again."}
MSG_JSON = json.dumps({"role": "user", "content": [{"type": "text", "text": MSG["content"]}]}, separators=(",", ":"))

SQL_APPEND = ("INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 "
              "FROM messages WHERE session_id=?1), 0), ?2, ?3)")
SQL_FIRST = "SELECT COALESCE(MAX(seq), -1) + 1 FROM messages WHERE session_id = ?1"
SQL_INSERT = "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, ?2, ?3, ?4)"
SQL_READ = "SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC"


class SqlitePeer:
    def __init__(self, path):
        self.con = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.lock = threading.Lock()

    def append(self, sid):
        with self.lock:
            self.con.execute(SQL_APPEND, (sid, json.dumps(
                {"role": "user", "content": [{"type": "text", "text": MSG["content"]}]}, separators=(",", ":")),
                int(time.time() * 1000)))

    def append_all(self, sid, n):
        body = [json.dumps({"role": "user", "content": [{"type": "text", "text": MSG["content"]}]},
                           separators=(",", ":")) for _ in range(n)]
        ts = int(time.time() * 1000)
        with self.lock:
            self.con.execute("BEGIN IMMEDIATE")
            first = self.con.execute(SQL_FIRST, (sid,)).fetchone()[0]
            self.con.executemany(SQL_INSERT, [(sid, first + i, j, ts) for i, j in enumerate(body)])
            self.con.execute("COMMIT")

    def messages(self, sid):
        with self.lock:
            rows = self.con.execute(SQL_READ, (sid,)).fetchall()
        return [json.loads(r[0]) for r in rows]


def bench_sqlite():
    print("== SQLite chat history")
    d = tempfile.mkdtemp()
    ours = SqliteChatHistory.open(os.path.join(d, "ours.db"), "s")
    peer = SqlitePeer(os.path.join(d, "ours.db"))  # same schema, same file, own session ids
    n = 300 if QUICK else 2000
    row("append (1 thread)", timed(lambda: ours.session("a1").append(MSG), n), timed(lambda: peer.append("p1"), n))
    row("append (8 threads)", threaded(lambda: ours.session("a8").append(MSG), 8, n // 8),
        threaded(lambda: peer.append("p8"), 8, n // 8))
    batch = [MSG] * 100
    m = 30 if QUICK else 100
    row("append_all(100) (1 thread)", timed(lambda: ours.session("b1").append_all(batch), m),
        timed(lambda: peer.append_all("q1", 100), m))
    row("append_all(100) (8 threads)", threaded(lambda: ours.session("b8").append_all(batch), 8, max(1, m // 8)),
        threaded(lambda: peer.append_all("q8", 100), 8, max(1, m // 8)))
    for size in (1000, 10000):
        ours.session(f"r{size}").append_all([MSG] * size)
        peer.append_all(f"pr{size}", size)
        reps = 5 if QUICK else 20
        h = ours.session(f"r{size}")
        row(f"messages() of {size} (1 thread)", timed(h.messages, reps), timed(lambda: peer.messages(f"pr{size}"), reps))
        row(f"messages() of {size} (8 threads)", threaded(h.messages, 8, max(1, reps // 4)),
            threaded(lambda: peer.messages(f"pr{size}"), 8, max(1, reps // 4)))


def bench_postgres():
    import psycopg
    from psycopg_pool import ConnectionPool

    from pg_support import PgServer

    url = os.environ.get("CORVANE_TEST_POSTGRES_URL")
    server = None
    if not url:
        server = PgServer().start()
        url = server.url
    print("== PostgreSQL chat history")
    try:
        ours = PostgresChatHistory.connect(url, "s")
        pool = ConnectionPool(url, min_size=1, max_size=2 * (os.cpu_count() or 1), open=True)
        pg_append = SQL_APPEND.replace("?1", "%(s)s").replace("?2", "%(j)s").replace("?3", "%(t)s").replace(
            "messages", "corvane_messages")

        def peer_append(sid):
            with pool.connection() as c:
                c.execute(pg_append, {"s": sid, "j": MSG_JSON, "t": int(time.time() * 1000)})

        def peer_append_all(sid, n):
            body = [json.dumps({"role": "user", "content": [{"type": "text", "text": MSG["content"]}]},
                               separators=(",", ":")) for _ in range(n)]
            ts = int(time.time() * 1000)
            with pool.connection() as c:
                with c.transaction():
                    first = c.execute("SELECT COALESCE(MAX(seq), -1) + 1 FROM corvane_messages WHERE session_id = %s",
                                      (sid,)).fetchone()[0]
                    with c.cursor() as cur:
                        cur.executemany("INSERT INTO corvane_messages (session_id, seq, message_json, ts_ms) "
                                        "VALUES (%s, %s, %s, %s)", [(sid, first + i, j, ts) for i, j in enumerate(body)])

        def peer_messages(sid):
            with pool.connection() as c:
                rows = c.execute("SELECT message_json FROM corvane_messages WHERE session_id = %s ORDER BY seq",
                                 (sid,)).fetchall()
            return [json.loads(r[0]) for r in rows]

        n = 200 if QUICK else 1000
        row("append (1 thread)", timed(lambda: ours.session("a1").append(MSG), n), timed(lambda: peer_append("p1"), n))
        row("append (8 threads, one session each)",
            threaded(lambda: ours.session(f"a8-{threading.get_ident()}").append(MSG), 8, n // 8),
            threaded(lambda: peer_append(f"p8-{threading.get_ident()}"), 8, n // 8))
        batch = [MSG] * 100
        m = 20 if QUICK else 60
        row("append_all(100) (1 thread)", timed(lambda: ours.session("b1").append_all(batch), m),
            timed(lambda: peer_append_all("q1", 100), m))
        row("append_all(100) (8 threads, one session each)",
            threaded(lambda: ours.session(f"b8-{threading.get_ident()}").append_all(batch), 8, max(1, m // 8)),
            threaded(lambda: peer_append_all(f"q8-{threading.get_ident()}", 100), 8, max(1, m // 8)))
        for size in (1000, 10000):
            ours.session(f"r{size}").append_all([MSG] * size)
            peer_append_all(f"pr{size}", size)
            reps = 5 if QUICK else 20
            h = ours.session(f"r{size}")
            row(f"messages() of {size} (1 thread)", timed(h.messages, reps),
                timed(lambda: peer_messages(f"pr{size}"), reps))
            row(f"messages() of {size} (8 threads)", threaded(h.messages, 8, max(1, reps // 4)),
                threaded(lambda: peer_messages(f"pr{size}"), 8, max(1, reps // 4)))
        pool.close()
        with psycopg.connect(url, autocommit=True) as c:
            c.execute("DROP TABLE IF EXISTS corvane_messages, corvane_system_pins")
    finally:
        if server:
            server.close()


def bench_vectors():
    print("== retrieval at 10k x 1536")
    rng = np.random.default_rng(7)
    n, dim = 10000, 1536
    mat = rng.standard_normal((n, dim), dtype=np.float32)
    rows = mat.tolist()
    query = rng.standard_normal(dim, dtype=np.float32)
    table = {f"t{i}": rows[i] for i in range(n)}
    table["q"] = query.tolist()

    def embed(texts):
        return [table[t] for t in texts]

    emb = embeddings.FunctionEmbeddings(embed, dim)
    mem = VectorStoreMemory(emb, 5)
    for i in range(n):
        mem.append({"role": "user", "content": f"t{i}"})
    mem.flush()
    norm = mat / np.linalg.norm(mat, axis=1, keepdims=True)

    def numpy_topk():
        q = query / np.linalg.norm(query)
        scores = norm @ q
        idx = np.argpartition(-scores, 5)[:5]
        return idx[np.argsort(-scores[idx], kind="stable")]

    def numpy_raw_topk():
        scores = (mat @ query) / (np.linalg.norm(mat, axis=1) * np.linalg.norm(query))
        return np.argsort(-scores, kind="stable")[:5]

    assert [h["message"]["content"] for h in mem.retrieve_for("q", 5)] == [f"t{i}" for i in numpy_raw_topk()]
    reps = 10 if QUICK else 50
    row("VectorStoreMemory.retrieve_for (k=5)", timed(lambda: mem.retrieve_for("q", 5), reps),
        timed(numpy_raw_topk, reps))
    row("  (peer with norms precomputed)", timed(lambda: mem.retrieve_for("q", 5), reps), timed(numpy_topk, reps))

    store = InMemoryStore()
    sem = SemanticStore(store, emb)
    for i in range(n):
        sem.put("ns", f"k{i}", f"t{i}")
    reps = 3 if QUICK else 10
    row("SemanticStore.search (k=5)", timed(lambda: sem.search("ns", "q", 5), reps), timed(numpy_raw_topk, reps))


def bench_snapshot():
    print("== snapshot bytes of 1k messages")
    m = BufferMemory(2000)
    m.set_system({"role": "system", "content": "You are helpful."})
    for i in range(1000):
        m.append({"role": "user" if i % 2 else "assistant", "content": f"message {i}: " + MSG["content"]})
    data = m.to_bytes()
    doc = json.loads(data)
    reps = 200 if QUICK else 1000
    row("to_bytes", timed(m.to_bytes, reps), timed(lambda: json.dumps(doc, separators=(",", ":")).encode(), reps))
    row("from_bytes(1000, bytes)", timed(lambda: BufferMemory.from_bytes(2000, data), reps),
        timed(lambda: json.loads(data), reps))


if __name__ == "__main__":
    bench_snapshot()
    bench_vectors()
    bench_sqlite()
    bench_postgres()
