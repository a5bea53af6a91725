"""The calls whose tables hold outside keys, on ordinary (random) keys: this build beside another
build of corvane (an older commit's, built in its own tree with its own environment).

Cases (inputs built before the clock starts; each a fresh child process pinned to one processor,
the same one for both builds):
- bm25 add, one document: Bm25Index.add of one document of 40,000 distinct 12-letter words;
- bm25 add, 100-word documents: 4,000 documents of 100 words drawn from 40,000;
- partial JSON: parsers.parse_partial_json of an object of 40,000 keys, whole and cut short;
- memory store add / hnsw store add: 40,000 documents with their own ids;
- parent documents: ParentDocumentRetriever.index_documents of 10,000 documents with ids;
- hybrid retrieve: HybridRetriever of two Bm25Index over 20,000 documents, one query, k 20,000;
- jaccard: evaluators.jaccard_similarity of two texts of 40,000 words;
- count_tokens: tokenizers.count_tokens("gpt-4o", ...) of about 1 MB of words.
The rounds alternate which build goes first; each figure is the median over the rounds of the best
of a few calls in the child, and ratio = this build's over the other's (above 1: this build is
slower).

Run: .venv/bin/python bench/keyed_tables_bench.py OTHER_PYTHON [--rounds R] [--cpu N]
OTHER_PYTHON is OTHER_TREE/.venv/bin/python (a tree that `scripts/example` or `scripts/build` built).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, random, sys, time

case, cpu = sys.argv[1], int(sys.argv[2])
os.sched_setaffinity(0, {cpu})
rng = random.Random(7)
letters = "abcdefghijklmnopqrstuvwxyz"


def words(n, size=12):
    return ["".join(rng.choices(letters, k=size)) for _ in range(n)]


def embed(texts):
    return [[float(len(t) % 7), float(ord(t[0]) % 13), 1.0, 0.5] for t in texts]


def setup():
    from corvane import embeddings as E, evaluators as V, parsers as P, retrieval as R, splitters as S, tokenizers as T
    if case == "bm25 add, one document":
        docs = [{"content": " ".join(words(40_000)), "id": "d"}]
        return lambda: R.Bm25Index().add(docs)
    if case == "bm25 add, 100-word documents":
        vocab = words(40_000)
        docs = [{"content": " ".join(rng.choices(vocab, k=100)), "id": f"doc-{i}"} for i in range(4_000)]
        return lambda: R.Bm25Index().add(docs)
    if case == "partial JSON":
        body = json.dumps({k: i for i, k in enumerate(words(40_000))})
        cut = body[: len(body) * 3 // 4]
        return lambda: (P.parse_partial_json(body), P.parse_partial_json(cut))
    if case == "memory store add":
        ids = words(40_000, 16)
        docs = [{"content": "x", "id": i} for i in ids]
        vectors = [[1.0, float(i % 17), 0.25, float(i % 5)] for i in range(len(ids))]
        return lambda: R.MemoryVectorStore().add(docs, vectors)
    if case == "hnsw store add":
        ids = words(40_000, 16)
        docs = [{"content": "x", "id": i} for i in ids]
        vectors = [[1.0, float(i % 17), 0.25, float(i % 5)] for i in range(len(ids))]
        return lambda: R.HnswVectorStore().add(docs, vectors)
    if case == "parent documents":
        docs = [{"content": f"{w} and more", "id": w} for w in words(10_000, 16)]
        emb = E.FunctionEmbeddings(embed, 4)

        def run():
            r = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(1000, 0), R.MemoryVectorStore(), emb,
                                          R.MemoryDocStore())
            r.index_documents(docs)
        return run
    if case == "hybrid retrieve":
        vocab = words(2_000, 8)
        docs = [{"content": " ".join(rng.choices(vocab, k=20)), "id": f"{w}"} for w in words(20_000, 16)]
        a, b = R.Bm25Index(), R.Bm25Index()
        a.add(docs[:15_000])
        b.add(docs[5_000:])
        hybrid = R.HybridRetriever([a, b])
        query = " ".join(vocab[:40])
        return lambda: hybrid.retrieve(query, 20_000)
    if case == "jaccard":
        vocab = words(60_000, 10)
        x, y = " ".join(rng.sample(vocab, 40_000)), " ".join(rng.sample(vocab, 40_000))
        return lambda: V.jaccard_similarity(x, y)
    if case == "count_tokens":
        text = " ".join(rng.choices(words(20_000, 7), k=130_000))
        T.count_tokens("gpt-4o", "warm the table")
        return lambda: T.count_tokens("gpt-4o", text)
    raise SystemExit(f"unknown case {case}")


run = setup()
run()
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - start)
print(json.dumps(best))
"""

CASES = ["bm25 add, one document", "bm25 add, 100-word documents", "partial JSON", "memory store add",
         "hnsw store add", "parent documents", "hybrid retrieve", "jaccard", "count_tokens"]


def one(python, case, cpu):
    done = subprocess.run([python, "-c", CHILD, case, str(cpu)], capture_output=True, text=True, timeout=600,
                          cwd="/")
    if done.returncode != 0:
        raise SystemExit(f"{python} failed on {case!r}:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("other_python")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=min(os.sched_getaffinity(0)))
    ap.add_argument("--case", action="append", help="only these cases (repeatable)")
    args = ap.parse_args()
    builds = {"this": sys.executable, "other": args.other_python}
    print(f"{'case':34} {'this ms':>9} {'other ms':>9} {'ratio':>6}")
    for case in args.case or CASES:
        times = {name: [] for name in builds}
        for r in range(args.rounds):
            order = list(builds) if r % 2 == 0 else list(builds)[::-1]
            for name in order:
                times[name].append(one(builds[name], case, args.cpu))
        this, other = (statistics.median(times[n]) for n in ("this", "other"))
        print(f"{case:34} {this * 1e3:9.2f} {other * 1e3:9.2f} {this / other:6.3f}", flush=True)


if __name__ == "__main__":
    main()
