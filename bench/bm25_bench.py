"""Bm25Index beside bm25s and rank_bm25.

1. End to end: add 100,000 synthetic documents, then 1,000 queries at k 10, beside bm25s (method
   "lucene", k1 1.5, b 0.75, fed the same whitespace tokens, indexing plus retrieval), as one ratio.
2. Per query beside rank_bm25 (BM25Okapi over the same tokens) on a query subset: rank_bm25 scores
   every document in Python, so it is timed on a smaller corpus and reported per query.
3. search from 1, 4 and 8 Python threads on one index (queries per second, and the ratio to one
   thread).

The corpus is lowercase ASCII words, so whitespace tokens equal the index's own tokens.
Run: .venv/bin/python bench/bm25_bench.py [--docs 100000] [--queries 1000]
"""

import argparse
import random
import threading
import time

from corvane.retrieval import Bm25Index


def corpus(n, seed=11):
    rnd = random.Random(seed)
    vocab = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(30000)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]  # Zipf-like
    docs = [" ".join(rnd.choices(vocab, weights, k=rnd.randint(20, 80))) for _ in range(n)]
    queries = [" ".join(rnd.choices(vocab, weights, k=rnd.randint(2, 5))) for _ in range(2000)]
    return docs, queries


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def ours_end_to_end(docs, queries, k):
    index = Bm25Index()
    index.add([{"content": d, "id": str(i)} for i, d in enumerate(docs)])
    return index, [index.search(q, k) for q in queries]


def bm25s_end_to_end(docs, queries, k):
    import bm25s
    r = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    r.index([d.split() for d in docs], show_progress=False)
    return [r.get_scores(q.split()) for q in queries]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rank-docs", type=int, default=10_000)
    ap.add_argument("--rank-queries", type=int, default=50)
    args = ap.parse_args()
    docs, queries = corpus(args.docs)
    queries = queries[: args.queries]

    t_ours, (index, _) = timed(lambda: ours_end_to_end(docs, queries, 10))
    try:
        import bm25s  # noqa: F401
        # bm25s returns all scores; a top-10 selection over its score vector is the fair finish.
        import numpy as np

        def peer():
            scores = bm25s_end_to_end(docs, queries, 10)
            return [np.argpartition(-s, 10)[:10] for s in scores]

        t_peer, _ = timed(peer)
        print(f"end to end ({args.docs} docs + {len(queries)} queries): corvane {t_ours:.2f}s, "
              f"bm25s {t_peer:.2f}s -> {t_peer / t_ours:.1f}x")
    except ImportError:
        print(f"end to end: corvane {t_ours:.2f}s (bm25s not installed)")

    try:
        from rank_bm25 import BM25Okapi
        small = docs[: args.rank_docs]
        sub = queries[: args.rank_queries]
        okapi = BM25Okapi([d.split() for d in small], k1=1.5, b=0.75)
        small_index = Bm25Index()
        small_index.add([{"content": d} for d in small])
        t_rank, _ = timed(lambda: [okapi.get_top_n(q.split(), small, n=10) for q in sub])
        t_mine, _ = timed(lambda: [small_index.search(q, 10) for q in sub])
        print(f"per query over {args.rank_docs} docs: corvane {t_mine / len(sub) * 1e3:.3f} ms, "
              f"rank_bm25 {t_rank / len(sub) * 1e3:.3f} ms -> {t_rank / t_mine:.0f}x")
    except ImportError:
        print("rank_bm25 not installed")

    base = None
    for threads in (1, 4, 8):
        per = max(len(queries) // threads, 1)
        barrier = threading.Barrier(threads + 1)

        def work(i):
            barrier.wait()
            for q in queries[i * per:(i + 1) * per]:
                index.search(q, 10)

        ts = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for t in ts:
            t.start()
        start = time.perf_counter()
        barrier.wait()
        for t in ts:
            t.join()
        qps = per * threads / (time.perf_counter() - start)
        base = base or qps
        print(f"search from {threads} thread(s): {qps:,.0f} queries/s ({qps / base:.1f}x of one thread)")


if __name__ == "__main__":
    main()
