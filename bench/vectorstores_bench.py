"""In-process vector stores beside their peers, in one process.

(a) HnswVectorStore beside PyPI hnswlib (space "cosine", M 16, ef_construction 200), on 100k x 384
    float32 vectors from a seeded Gaussian mixture (see `mixture`), normalised: build time, 1,000
    queries with k = 10 at ef_search 64 and 200 (p50/p99 latency from one thread, throughput from 8 threads), recall@10
    against brute force, and the first search after one `add` (a full rebuild by design).
(b) MemoryVectorStore exact search beside numpy (the stored matrix with precomputed norms, one
    matrix-vector product, argpartition), at 10k and 100k x 384, k = 10, from 1 and 8 threads.

Each store gets its natural input: corvane Python lists (what callers hand it), the peers numpy
arrays. Ratios above 1 favour corvane.

numpy's BLAS is held to one thread per call unless OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) is set:
its threaded matrix-vector product is several times slower than one thread on a shared machine
(about 10 ms against 0.7 ms at 10k here), and the fairer peer is its faster form.

Run: .venv/bin/python bench/vectorstores_bench.py [--n 100000] [--skip-hnsw] [--skip-exact]
Needs: pip install numpy hnswlib
"""
import argparse
import os
import statistics
import threading
import time

if "OPENBLAS_NUM_THREADS" not in os.environ and "OMP_NUM_THREADS" not in os.environ:
    os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from corvane.retrieval import HnswVectorStore, MemoryVectorStore  # noqa: E402

DIM = 384
K = 10


def mixture(n, seed, latent=64, centers=256, spread=0.6, noise=0.1):
    """A seeded Gaussian mixture of low intrinsic dimension, as embeddings have: cluster centres and
    spreads in a `latent`-dimensional space, mapped to DIM dimensions by one fixed random matrix,
    plus a little isotropic noise, then normalised. Every call shares the centres and the map."""
    shared = np.random.default_rng(1000)
    c = shared.standard_normal((centers, latent)).astype(np.float32)
    proj = (shared.standard_normal((latent, DIM)) / np.sqrt(latent)).astype(np.float32)
    rng = np.random.default_rng(seed)
    z = c[rng.integers(0, centers, n)] + spread * rng.standard_normal((n, latent)).astype(np.float32)
    x = z @ proj + noise * rng.standard_normal((n, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def latencies(fa, qa, fb, qb):
    """Per-call times of two searches, taking turns query by query so both see the same load."""
    a, b = [], []
    for x, y in zip(qa, qb):
        t = time.perf_counter()
        fa(x)
        a.append(time.perf_counter() - t)
        t = time.perf_counter()
        fb(y)
        b.append(time.perf_counter() - t)
    return a, b


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def throughput(fn, queries, threads=8, repeat=3):
    """Queries per second with `threads` Python threads sharing the query list."""
    best = 0.0
    for _ in range(repeat):
        chunks = [queries[i::threads] for i in range(threads)]
        barrier = threading.Barrier(threads + 1)

        def run(chunk):
            barrier.wait()
            for q in chunk:
                fn(q)

        ts = [threading.Thread(target=run, args=(c,)) for c in chunks]
        for t in ts:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        for t in ts:
            t.join()
        best = max(best, len(queries) / (time.perf_counter() - start))
    return best


def brute_force(data, queries):
    s = queries @ data.T
    idx = np.argpartition(-s, K, axis=1)[:, :K]
    return [set(row) for row in idx]


def recall(found, truth):
    return sum(len(f & t) for f, t in zip(found, truth)) / (K * len(truth))


def line(name, ours, peer, unit, higher_is_better=False):
    ratio = (ours / peer) if higher_is_better else (peer / ours)
    print(f"  {name:<34} corvane {ours:>10.4g} {unit:<6} peer {peer:>10.4g} {unit:<6} ratio {ratio:5.2f}x")


def bench_hnsw(n, nq):
    import hnswlib

    print(f"(a) HNSW, {n} x {DIM}, M 16, ef_construction 200, k {K}, {nq} queries")
    data = mixture(n, seed=1)
    queries = mixture(nq, seed=2)
    truth = brute_force(data, queries)
    rows = data.tolist()
    qlists = queries.tolist()
    docs = [{"content": str(i), "id": str(i)} for i in range(n)]

    builds = {"ours": [], "peer": []}
    for ef in (64, 200):
        print(f" ef_search {ef}")

        def build_peer():
            index = hnswlib.Index(space="cosine", dim=DIM)
            t = time.perf_counter()
            index.init_index(max_elements=n + 1, M=16, ef_construction=200, random_seed=100)
            index.add_items(data, np.arange(n))
            builds["peer"].append(time.perf_counter() - t)
            index.set_ef(ef)
            return index

        def build_ours():
            s = HnswVectorStore(ef_search=ef, ef_construction=200)
            t = time.perf_counter()
            s.add(docs, rows)
            added = time.perf_counter() - t
            s.similarity_search(qlists[0], K)  # builds the index
            builds["ours"].append(time.perf_counter() - t)
            return s, added

        # The two builds take turns going first: the machine's load drifts between them.
        if ef == 64:
            peer = build_peer()
            store, ours_add = build_ours()
        else:
            store, ours_add = build_ours()
            peer = build_peer()
        line("build (add + index)", builds["ours"][-1], builds["peer"][-1], "s")
        print(f"  {'':<34} corvane: add (list conversion) {ours_add:.2f} s")

        peer.set_num_threads(1)
        ours_lat, peer_lat = latencies(lambda q: store.similarity_search(q, K), qlists,
                                       lambda q: peer.knn_query(q, k=K), list(queries))
        line("p50 latency, 1 thread", pct(ours_lat, 50) * 1e6, pct(peer_lat, 50) * 1e6, "us")
        line("p99 latency, 1 thread", pct(ours_lat, 99) * 1e6, pct(peer_lat, 99) * 1e6, "us")
        line("throughput, 8 threads", throughput(lambda q: store.similarity_search(q, K), qlists),
             throughput(lambda q: peer.knn_query(q, k=K), list(queries)), "q/s", higher_is_better=True)
        ours_found = [{int(h["id"]) for h in store.similarity_search(q, K)} for q in qlists]
        peer_found = [set(peer.knn_query(q, k=K)[0][0]) for q in queries]
        print(f"  {'recall@10':<34} corvane {recall(ours_found, truth):.4f}        peer {recall(peer_found, truth):.4f}")

        t = time.perf_counter()
        store.add([{"content": "new"}], [rows[0]])
        store.similarity_search(qlists[0], K)
        first = time.perf_counter() - t
        t = time.perf_counter()
        peer.add_items(data[:1], np.array([n]))
        peer.knn_query(queries[0], k=K)
        peer_first = time.perf_counter() - t
        print(f"  {'first search after one add':<34} corvane {first:.2f} s (full rebuild); peer {peer_first * 1e3:.2f} ms "
              "(incremental insert)")
        del store, peer
    line("build, best of the two", min(builds["ours"]), min(builds["peer"]), "s")


def bench_exact(sizes, nq):
    print(f"(b) exact search, MemoryVectorStore beside numpy, {DIM} dims, k {K}, {nq} queries")
    queries = mixture(nq, seed=4)
    qlists = queries.tolist()
    for n in sizes:
        data = mixture(n, seed=3)
        norms = np.linalg.norm(data, axis=1)
        store = MemoryVectorStore()
        store.add([{"content": str(i), "id": str(i)} for i in range(n)], data.tolist())

        def numpy_search(q):
            s = data @ q / (norms * np.linalg.norm(q))
            idx = np.argpartition(-s, K)[:K]
            return idx[np.argsort(-s[idx])]

        def ours(q):
            return store.similarity_search(q, K)

        # Same answers (ties aside).
        agree = sum({int(h["id"]) for h in ours(a)} == set(numpy_search(b).tolist())
                    for a, b in zip(qlists[:50], queries[:50]))
        print(f" n = {n} (top-10 agreement with numpy on 50 queries: {agree}/50)")
        ours_lat, np_lat = latencies(ours, qlists, numpy_search, list(queries))
        line("mean latency, 1 thread", statistics.fmean(ours_lat) * 1e6, statistics.fmean(np_lat) * 1e6, "us")
        line("p50 latency, 1 thread", pct(ours_lat, 50) * 1e6, pct(np_lat, 50) * 1e6, "us")
        line("throughput, 8 threads", throughput(ours, qlists), throughput(numpy_search, list(queries)), "q/s",
             higher_is_better=True)
        del store


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--skip-hnsw", action="store_true")
    ap.add_argument("--skip-exact", action="store_true")
    args = ap.parse_args()
    if not args.skip_exact:
        bench_exact([10_000, args.n], args.queries)
    if not args.skip_hnsw:
        bench_hnsw(args.n, args.queries)


if __name__ == "__main__":
    main()
