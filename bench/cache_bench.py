"""Cache hits beside their plain-Python equivalents, per call, on 1 and 8 threads.

1. OpenAIChat.invoke answered by MemoryCache, beside a Python read-through cache: the key as
   blake3 over json.dumps of (model, messages, options), then a dict lookup.
2. OpenAIChat.invoke answered by SqliteCache (a WAL file), beside sqlite3 SELECT of the row and
   json.loads of the stored response.
3. RedisCache.get beside redis-py GET and json.loads of the same response (a redis-server of our own
   on 127.0.0.1).
4. Key computation alone: the native key (bench/cache_bench.cpp, when built) beside json.dumps +
   blake3 in Python.

The model points at a closed port: a miss would fail, so every measured call is a hit.
Figures are microseconds per call (on 8 threads: wall time / calls); ratio = peer / corvane.

Run: .venv/bin/python bench/cache_bench.py
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import blake3
import redis

from corvane import cache, providers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from cache_support import llm_key, stored_response  # noqa: E402
from redis_support import RedisServer  # noqa: E402

MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Say hello to the benchmark."}]
OPTIONS = {"temperature": 0.7, "max_tokens": 256}
RESPONSE = {"text": "Hello, benchmark!", "finish_reason": "stop",
            "usage": {"prompt": 12, "completion": 4, "total": 16, "cache_creation": 0, "cache_read": 0},
            "model": "gpt-4o"}
N = 20000


def per_call_us(fn, threads):
    """Best of 3 rounds of N calls spread over `threads` threads: wall time per call."""
    for _ in range(200):
        fn()
    best = float("inf")
    for _ in range(3):
        barrier = threading.Barrier(threads + 1)

        def run():
            barrier.wait()
            for _ in range(N // threads):
                fn()

        ts = [threading.Thread(target=run) for _ in range(threads)]
        for t in ts:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        for t in ts:
            t.join()
        best = min(best, (time.perf_counter() - start) / N * 1e6)
    return best


def py_key():
    text = json.dumps({"model": "gpt-4o", "messages": MESSAGES, "options": OPTIONS}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=False)
    return blake3.blake3(text.encode()).hexdigest()


def row(name, ours, peer):
    print(f"{name:<44} {ours:9.2f} {peer:9.2f} {peer / ours:8.2f}x")


def main():
    print(f"{'':<44} {'corvane':>9} {'peer':>9} {'ratio':>9}")
    key = llm_key("gpt-4o", MESSAGES, **OPTIONS)

    # 1. MemoryCache hits. The seed row goes into a SQLite file; a model with the memory cache in
    # front of that file fills the memory cache on its first call, and hits it from then on.
    tmp = tempfile.mkdtemp()
    seed_path = os.path.join(tmp, "seed.db")
    with sqlite3.connect(seed_path) as db:
        db.execute("CREATE TABLE llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)")
        db.execute("INSERT INTO llm_cache VALUES (?, ?, 0)",
                   (key, stored_response(RESPONSE["text"], "gpt-4o", usage=(12, 4, 16, 0, 0))))
    memo_model = providers.OpenAIChat("sk-bench", "gpt-4o", base_url="http://127.0.0.1:9/v1")
    memo_model.with_cache(cache.SqliteCache(seed_path))
    memo_model.with_cache(cache.MemoryCache())
    assert memo_model.invoke(MESSAGES, **OPTIONS)["text"] == RESPONSE["text"]

    store = {py_key(): RESPONSE}
    for threads in (1, 8):
        ours = per_call_us(lambda: memo_model.invoke(MESSAGES, **OPTIONS), threads)
        peer = per_call_us(lambda: store[py_key()], threads)
        row(f"MemoryCache hit, invoke ({threads} thread{'s' if threads > 1 else ''})", ours, peer)

    # 2. SqliteCache hits
    sq_model = providers.OpenAIChat("sk-bench", "gpt-4o", base_url="http://127.0.0.1:9/v1")
    sq_model.with_cache(cache.SqliteCache(seed_path))
    peer_path = os.path.join(tmp, "peer.db")
    with sqlite3.connect(peer_path) as db:
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)")
        db.execute("INSERT INTO llm_cache VALUES (?, ?, 0)", (py_key(), json.dumps(RESPONSE).encode()))
    local = threading.local()

    def peer_sqlite():
        conn = getattr(local, "conn", None)
        if conn is None:
            conn = local.conn = sqlite3.connect(peer_path, check_same_thread=False)
        (value,) = conn.execute("SELECT value FROM llm_cache WHERE key = ?", (py_key(),)).fetchone()
        return json.loads(value)

    for threads in (1, 8):
        ours = per_call_us(lambda: sq_model.invoke(MESSAGES, **OPTIONS), threads)
        peer = per_call_us(peer_sqlite, threads)
        row(f"SqliteCache hit, invoke ({threads} thread{'s' if threads > 1 else ''})", ours, peer)

    # 3. Redis
    with RedisServer() as server:
        r = redis.Redis(port=server.port)
        r.set(b"corvane:cache:" + key.encode(), stored_response(RESPONSE["text"], "gpt-4o", usage=(12, 4, 16, 0, 0)))
        r.set(b"peer:" + key.encode(), json.dumps(RESPONSE).encode())
        rc = cache.RedisCache.connect(server.url)
        pool = redis.ConnectionPool(port=server.port, max_connections=16)
        peer_client = redis.Redis(connection_pool=pool)
        peer_key = b"peer:" + key.encode()
        for threads in (1, 8):
            ours = per_call_us(lambda: rc.get(key), threads)
            peer = per_call_us(lambda: json.loads(peer_client.get(peer_key)), threads)
            row(f"RedisCache.get ({threads} thread{'s' if threads > 1 else ''})", ours, peer)

    # 4. Key computation
    exe = os.path.join(ROOT, "build", "wheel", "bench", "cache_bench")
    peer = per_call_us(py_key, 1)
    if os.path.exists(exe):
        out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
        ours = float(out.split()[1])
        row("key computation (native beside json.dumps+blake3)", ours, peer)
    else:
        print(f"key computation: peer {peer:.2f} us; build bench/cache_bench for the native figure")


if __name__ == "__main__":
    main()
