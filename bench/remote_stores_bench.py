"""The remote vector stores beside the official clients, on the same servers with the same calls.

1. PgVectorStore: upsert of 10k x 384 (one `add` call) and 1,000 searches with k = 10 on 1 and 8
   threads, beside psycopg with a psycopg_pool ConnectionPool running the same statements (one
   INSERT ... ON CONFLICT per row, the same SELECT), on a PostgreSQL of our own
   (tests/python/pg_support.py) unless CORVANE_TEST_POSTGRES_URL names one.
2. ChromaVectorStore the same beside chromadb's HttpClient (run in .venv-chroma, where chromadb
   0.6.3 lives), on a Chroma server of our own (tests/python/chroma_support.py) unless
   CORVANE_TEST_CHROMA_URL names one. Upserts go in batches of 1,000 on both sides.

Figures are microseconds per call (8 threads: wall time / calls); ratio = peer / corvane (above 1:
corvane is faster).

Run: .venv/bin/python bench/remote_stores_bench.py [--quick]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
QUICK = "--quick" in sys.argv
N_DOCS = 2_000 if QUICK else 10_000
N_QUERIES = 200 if QUICK else 1_000
DIM = 384
K = 10


def data(seed=7):
    rnd = random.Random(seed)
    vecs = [[rnd.uniform(-1, 1) for _ in range(DIM)] for _ in range(N_DOCS)]
    queries = [[rnd.uniform(-1, 1) for _ in range(DIM)] for _ in range(N_QUERIES)]
    docs = [{"content": f"doc {i}", "id": f"d{i}", "metadata": {"n": str(i % 10)}} for i in range(N_DOCS)]
    return docs, vecs, queries


def threaded(fn, items, n_threads):
    chunks = [items[i::n_threads] for i in range(n_threads)]

    def body(chunk):
        for q in chunk:
            fn(q)

    ts = [threading.Thread(target=body, args=(c,)) for c in chunks]
    t = time.perf_counter()
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    return (time.perf_counter() - t) / len(items) * 1e6


def row(name, ours, peer):
    print(f"{name:<44} corvane {ours:10.1f} us   peer {peer:10.1f} us   ratio {peer / ours:6.2f}", flush=True)


def literal(v):
    return "[" + ",".join(repr(float(x)) for x in v) + "]"


def bench_pgvector(docs, vecs, queries):
    import psycopg
    from psycopg_pool import ConnectionPool

    from corvane.retrieval import PgVectorStore
    from pg_support import PgServer, database_url

    server = None
    url = os.environ.get("CORVANE_TEST_POSTGRES_URL")
    if not url:
        server = PgServer().start()
        url = server.url
    try:
        name = "bench_" + uuid.uuid4().hex[:8]
        with psycopg.connect(url, autocommit=True) as c:
            c.execute(f'CREATE DATABASE "{name}"')
        db = database_url(url, name)
        with psycopg.connect(db, autocommit=True) as c:
            c.execute("CREATE EXTENSION vector")
        ours = PgVectorStore.connect(db, "ours", DIM)
        t = time.perf_counter()
        ours.add(docs, vecs)
        ours_up = (time.perf_counter() - t) / N_DOCS * 1e6

        pool = ConnectionPool(db, min_size=1, max_size=16, open=True)
        with pool.connection() as c:
            c.execute("CREATE TABLE peer (id TEXT PRIMARY KEY, content TEXT NOT NULL, "
                      "metadata JSONB NOT NULL DEFAULT '{}'::jsonb, embedding vector(%d) NOT NULL)" % DIM)
        insert = ("INSERT INTO peer (id, content, metadata, embedding) VALUES (%s, %s, %s::jsonb, %s::vector) "
                  "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
                  "embedding = EXCLUDED.embedding")
        t = time.perf_counter()
        with pool.connection() as c:
            for d, v in zip(docs, vecs):
                c.execute(insert, (d["id"], d["content"], json.dumps(d["metadata"]), literal(v)))
        peer_up = (time.perf_counter() - t) / N_DOCS * 1e6
        row(f"pgvector upsert {N_DOCS} x {DIM} (per row)", ours_up, peer_up)

        select = ("SELECT id, content, metadata, 1 - (embedding <=> %s::vector) AS score FROM peer WHERE TRUE "
                  "ORDER BY embedding <=> %s::vector ASC LIMIT %s")

        def peer_search(q):
            lit = literal(q)
            with pool.connection() as c:
                c.execute(select, (lit, lit, K)).fetchall()

        for n in (1, 8):
            o = threaded(lambda q: ours.similarity_search(q, K), queries, n)
            p = threaded(peer_search, queries, n)
            row(f"pgvector {N_QUERIES} searches k={K}, {n} thread(s)", o, p)
        pool.close()
        with psycopg.connect(url, autocommit=True) as c:
            del ours
            c.execute(f'DROP DATABASE "{name}" WITH (FORCE)')
    finally:
        if server:
            server.close()


PEER_CHROMA = r'''
import json, sys, threading, time
import chromadb
url, name, n_threads = sys.argv[1], sys.argv[2], None
host, port = url.rsplit(":", 1)
payload = json.load(sys.stdin)
client = chromadb.HttpClient(host=host.split("//")[1], port=int(port))
coll = client.get_or_create_collection(name)
docs, vecs, queries, k = payload["docs"], payload["vecs"], payload["queries"], payload["k"]
t = time.perf_counter()
for i in range(0, len(docs), 1000):
    part = docs[i:i + 1000]
    coll.add(ids=[d["id"] for d in part], documents=[d["content"] for d in part],
             metadatas=[d["metadata"] for d in part], embeddings=vecs[i:i + 1000])
up = (time.perf_counter() - t) / len(docs) * 1e6
out = {"upsert": up}
for n in (1, 8):
    chunks = [queries[i::n] for i in range(n)]
    def body(c):
        for q in c:
            coll.query(query_embeddings=[q], n_results=k, include=["documents", "metadatas", "distances"])
    ts = [threading.Thread(target=body, args=(c,)) for c in chunks]
    t = time.perf_counter()
    for th in ts: th.start()
    for th in ts: th.join()
    out[str(n)] = (time.perf_counter() - t) / len(queries) * 1e6
print(json.dumps(out))
'''


def bench_chroma(docs, vecs, queries):
    from chroma_support import start, stop

    from corvane.retrieval import ChromaVectorStore

    directory = None
    url = os.environ.get("CORVANE_TEST_CHROMA_URL")
    if not url:
        directory = tempfile.mkdtemp()
        url = start(directory)
    try:
        ours = ChromaVectorStore(url, "ours_" + uuid.uuid4().hex[:8])
        t = time.perf_counter()
        for i in range(0, N_DOCS, 1000):
            ours.add(docs[i:i + 1000], vecs[i:i + 1000])
        ours_up = (time.perf_counter() - t) / N_DOCS * 1e6
        results = {n: threaded(lambda q: ours.similarity_search(q, K), queries, n) for n in (1, 8)}
        py = os.path.join(os.path.dirname(__file__), "..", ".venv-chroma", "bin", "python")
        proc = subprocess.run([py, "-c", PEER_CHROMA, url, "peer_" + uuid.uuid4().hex[:8]],
                              input=json.dumps({"docs": docs, "vecs": vecs, "queries": queries, "k": K}),
                              capture_output=True, text=True, check=True,
                              env=dict(os.environ, ANONYMIZED_TELEMETRY="False"))
        peer = json.loads(proc.stdout.strip().splitlines()[-1])
        row(f"chroma add {N_DOCS} x {DIM} (per row)", ours_up, peer["upsert"])
        for n in (1, 8):
            row(f"chroma {N_QUERIES} searches k={K}, {n} thread(s)", results[n], peer[str(n)])
    finally:
        if directory:
            stop(directory)


if __name__ == "__main__":
    docs, vecs, queries = data()
    bench_pgvector(docs, vecs, queries)
    bench_chroma(docs, vecs, queries)
