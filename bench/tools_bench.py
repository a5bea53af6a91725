"""The built-in tools beside the Python libraries a program would otherwise use, side by side in
one process. Every tool call goes through `tool_dispatch_concurrent`, as Python code makes it.

- calculator: 20,000 expressions, CalculatorTool (dispatched in batches) beside simpleeval.
- cache hits: 20,000 hits on CachedTool beside cachetools.TTLCache keyed by
  json.dumps(sort_keys=True).
- sqlite: one 1,000-row query returned as rows beside sqlite3 + dict rows (+ json.dumps); and the
  keyword gate's time on 1 MB and 2 MB of comments (linear: about 2x).
- shell: `true` run 300 times by ShellTool beside subprocess.run.
- function tool: the cost of one FunctionTool call through dispatch over a direct Python call.

Run: .venv/bin/python bench/tools_bench.py
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import cachetools
import simpleeval

from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.tools import CachedTool, CalculatorTool, FunctionTool, ShellTool, SqliteQueryTool

CORES = os.cpu_count() or 2


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def row(label, ours, peer, unit_n, peer_name):
    print(f"{label:<34} ours {ours / unit_n * 1e6:9.2f} µs   {peer_name} {peer / unit_n * 1e6:9.2f} µs"
          f"   ratio {peer / ours:6.1f}x")


def calculator():
    exprs = [f"{i} + 2 * 3 - ({i} % 7) ^ 2 / 5" for i in range(20000)]
    calc = CalculatorTool()
    calls = [("calculator", {"expression": e}) for e in exprs]
    ours = best(lambda: dispatch([calc], calls, max_concurrency=CORES))
    peer = best(lambda: [simpleeval.simple_eval(e.replace("^", "**")) for e in exprs], repeat=3)
    check = dispatch([calc], calls[:3])
    assert [c["result"] for c in check] == [simpleeval.simple_eval(e.replace("^", "**")) for e in exprs[:3]]
    row("calculator (per expression)", ours, peer, len(exprs), "simpleeval")


def cache_hits():
    n = 20000
    args = [{"expression": f"{i} + 1", "tag": {"b": i, "a": [1, 2]}} for i in range(n)]
    cached = CachedTool(CalculatorTool(), ttl_seconds=3600, max_entries=n + 1)
    calls = [("calculator", a) for a in args]
    dispatch([cached], calls, max_concurrency=CORES)  # fill
    assert len(cached) == n
    ours = best(lambda: dispatch([cached], calls, max_concurrency=CORES))

    ttl = cachetools.TTLCache(maxsize=n + 1, ttl=3600)
    for a in args:
        ttl["calculator\0" + json.dumps(a, sort_keys=True)] = {"result": 1}

    def peer_hits():
        for a in args:
            ttl["calculator\0" + json.dumps(a, sort_keys=True)]

    peer = best(peer_hits)
    row("CachedTool hit (per call)", ours, peer, n, "TTLCache")


def sqlite_query():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "b.db")
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE items (id INTEGER, name TEXT, price REAL, note TEXT)")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?)",
                        [(i, f"item {i}", i * 1.25, "lorem ipsum dolor " * 3) for i in range(1000)])
        con.commit()
        con.close()
        tool = SqliteQueryTool(path, ["items"], max_output_bytes=10**9)
        sql = "SELECT id, name, price, note FROM items WHERE id >= ?"
        call = [("sqlite_query", {"sql": sql, "params": [0]})]
        [res] = dispatch([tool], call)
        assert res["row_count"] == 1000
        ours = best(lambda: dispatch([tool], call), repeat=20)

        def peer_rows():
            c = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            cur = c.execute(sql, [0])
            cols = [x[0] for x in cur.description]
            rows = [dict(zip(cols, r)) for r in cur.fetchall()]
            c.close()
            return {"columns": cols, "rows": rows, "row_count": len(rows), "truncated": False}

        def peer_json():
            return json.dumps(peer_rows())

        row("sqlite 1,000 rows (per query)", ours, best(peer_rows, repeat=20), 1, "sqlite3 rows")
        row("sqlite 1,000 rows (per query)", ours, best(peer_json, repeat=20), 1, "sqlite3+json")

        small = SqliteQueryTool(path, [], max_rows=1)
        for mb in (1, 2):
            comments = "/* c */ " * (mb * 131072) + "SELECT 1"
            t = best(lambda: dispatch([small], [("sqlite_query", {"sql": comments})]), repeat=3)
            print(f"{'sqlite gate on ' + str(mb) + ' MB of comments':<34} {t * 1e3:9.1f} ms")


def shell():
    n = 300
    with tempfile.TemporaryDirectory() as d:
        tool = ShellTool(d, ["true"])
        one = [("shell", {"command": "true"})]

        def ours_loop():
            for _ in range(n):
                dispatch([tool], one)

        def peer_loop():
            for _ in range(n):
                subprocess.run(["true"], capture_output=True, cwd=d)

        row("shell `true` (per run, sequential)", best(ours_loop, 3), best(peer_loop, 3), n, "subprocess.run")


def function_tool():
    def f(x=0):
        return x

    tool = FunctionTool("f", "d", {}, f)
    n = 20000
    one = [("f", {"x": 1})]
    many = one * n
    direct = best(lambda: [f(x=1) for _ in range(n)])
    single = best(lambda: [dispatch([tool], one) for _ in range(2000)])
    batched = best(lambda: dispatch([tool], many, max_concurrency=CORES))
    print(f"{'FunctionTool overhead per call':<34} direct {direct / n * 1e6:.2f} µs; through dispatch "
          f"+{(single / 2000 - direct / n) * 1e6:.2f} µs one call per dispatch, "
          f"+{(batched / n - direct / n) * 1e6:.2f} µs in batches of {n}")


if __name__ == "__main__":
    print(f"{CORES} cores, Python {sys.version.split()[0]}")
    calculator()
    cache_hits()
    sqlite_query()
    shell()
    function_tool()
