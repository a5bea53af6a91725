"""The calls whose tables hold outside keys (words, ids, addresses, JSON keys), on ordinary (random)
keys, this build beside another one (the build before a change), in alternating processes.

Each case is one call on fresh objects; its figure is the best processor time of several calls.
Small vectors (2 floats) keep the stores' own tables the largest share of an `add`.

1. Bm25Index.add: 20,000 documents of 20-80 Zipf-distributed words (bm25_bench's corpus), and one
   document of 40,000 distinct 48-byte words.
2. MemoryVectorStore.add and HnswVectorStore.add: 40,000 documents with ids of 36 characters.
3. ParentDocumentRetriever.index_documents: 20,000 parents with ids, one child each.
4. HybridRetriever.retrieve over two Bm25Index of 40,000 documents, all results.
5. TimeWeightedRetriever.add_documents: 40,000 ids; evaluate_retrieval with 40,000 relevant ids.
6. SitemapLoader.load on a 40,000-address sitemap from the web fake on 127.0.0.1, include pattern
   matching none of them.
7. parsers.parse_partial_json of an object of 40,000 keys, whole and cut short.
8. evaluators.jaccard_similarity of two texts of 40,000 words.
9. tokenizers.count_tokens("gpt-4o", ...) of about 1 MB of words.
10. ReactAgent, TextReActAgent and tool_dispatch_concurrent (one call of a name none has) on 40,000
    tools that McpClient.tools() read from the MCP fake on 127.0.0.1, names of 48 bytes.
11. CachedEmbeddings.embed_documents on a MemoryEmbeddingCache: 40,000 texts on a fresh cache, and
    again (all hits); a chat model's MemoryCache: 10,000 invokes, all hits (the OpenAI fake fills it).

Run: .venv/bin/python bench/keyed_tables_bench.py [--baseline DIR] [--rounds 5] [--only TEXT ...]
DIR holds the other build's corvane (copy it aside before rebuilding, or name the site-packages of
another tree's .venv); without it, this build alone is timed.
"""

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
N = 40_000


def ids(n, seed, length=36):
    rng = random.Random(seed)
    return ["".join(rng.choices("0123456789abcdef-", k=length)) for _ in range(n)]


def words(n, seed, length=48):
    rng = random.Random(seed)
    return ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789_", k=length)) for _ in range(n)]


def zipf_corpus(n, seed=11):
    rnd = random.Random(seed)
    vocab = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(30000)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    return [{"content": " ".join(rnd.choices(vocab, weights, k=rnd.randint(20, 80)))} for _ in range(n)]


def cases():
    """name -> a call without arguments; inputs are built here, outside the timed calls."""
    from corvane import embeddings as E, evaluators as V, loaders as L, parsers as P, retrieval as R
    from corvane import splitters as S, tokenizers as T
    from corvane import cache as C, providers as PR
    from corvane.agents import ReactAgent, TextReActAgent, tool_dispatch_concurrent
    from corvane.mcp import McpClient
    from tests.fakes.base import Reply
    from tests.fakes.mcp_http import McpHttpService
    from tests.fakes.openai import OpenAIService
    from tests.fakes.web import WebService

    embed = E.FunctionEmbeddings(lambda ts: [[1.0, 0.0]] * len(ts), 2)
    corpus = zipf_corpus(20_000)
    page = [{"content": " ".join(words(N, 1))}]
    docs = [{"content": "x", "id": k} for k in ids(N, 2)]
    vecs = [[1.0, 0.0]] * N
    parents = docs[: N // 2]
    first, second = R.Bm25Index(), R.Bm25Index()
    first.add(docs)
    second.add(docs[::-1])
    hybrid = R.HybridRetriever([first, second])
    small = R.MemoryVectorStore()
    small.add([{"content": "x", "id": "only"}], [[1.0, 0.0]])
    one = R.VectorRetriever(embed, small)
    dataset = [{"query": "q", "relevant_ids": ids(N, 3)}]
    web = WebService().start()
    sitemap = web.sitemap("/s.xml", [f"http://127.0.0.1:1/{w}" for w in words(N, 4, 45)])
    body = json.dumps({k: i for i, k in enumerate(words(N, 5, 12))})
    cut = body[: len(body) * 3 // 4]
    vocab = words(60_000, 6, 10)
    rng = random.Random(7)
    text_a, text_b = " ".join(rng.sample(vocab, N)), " ".join(rng.sample(vocab, N))
    prose = " ".join(rng.choices(words(20_000, 8, 7), k=130_000))

    listed = [{"name": w, "description": "d", "inputSchema": {"type": "object"}} for w in words(N, 9)]
    mcp = McpHttpService().start()
    mcp.route("POST", "/mcp", lambda r: Reply.json({"jsonrpc": "2.0", "id": r.json()["id"], "result": {"tools": listed}})
              if r.json().get("method") == "tools/list" else None)
    tools = McpClient.connect_http(f"{mcp.url}/mcp").tools()
    unasked = PR.OpenAIChat("sk-test", "gpt-4o", base_url="http://127.0.0.1:9/v1")
    texts = [f"chunk {n}" for n in rng.sample(range(10**9, 10**10), N)]
    hits = C.CachedEmbeddings(embed, C.MemoryEmbeddingCache())
    hits.embed_documents(texts)
    openai = OpenAIService().start()
    chat = PR.OpenAIChat("sk-test", "gpt-4o", base_url=openai.base_url)
    chat.with_cache(C.MemoryCache())
    asked = [[{"role": "user", "content": t}] for t in texts[: N // 4]]
    for m in asked:
        chat.invoke(m)

    def invoke_all():
        for m in asked:
            chat.invoke(m)

    return {
        "Bm25Index.add, 20k Zipf documents": lambda: R.Bm25Index().add(corpus),
        "Bm25Index.add, one document of 40k words": lambda: R.Bm25Index().add(page),
        "MemoryVectorStore.add, 40k ids": lambda: R.MemoryVectorStore().add(docs, vecs),
        "HnswVectorStore.add, 40k ids": lambda: R.HnswVectorStore().add(docs, vecs),
        "ParentDocumentRetriever.index_documents, 20k parents": lambda: R.ParentDocumentRetriever(
            S.RecursiveCharacterSplitter(10, 0), R.MemoryVectorStore(), embed, R.MemoryDocStore()
        ).index_documents(parents),
        "HybridRetriever.retrieve, 40k results": lambda: hybrid.retrieve("x", N),
        "TimeWeightedRetriever.add_documents, 40k ids": lambda: R.TimeWeightedRetriever(
            embed, R.HnswVectorStore()).add_documents(docs, vecs),
        "evaluate_retrieval, 40k relevant ids": lambda: R.evaluate_retrieval(one, dataset, k=10, max_concurrency=1),
        "SitemapLoader.load, 40k addresses": lambda: L.SitemapLoader(sitemap, max_urls=N,
                                                                     include_pattern="^never$").load(),
        "parse_partial_json, 40k keys, whole and cut": lambda: (P.parse_partial_json(body), P.parse_partial_json(cut)),
        "jaccard_similarity, 40k words each": lambda: V.jaccard_similarity(text_a, text_b),
        "count_tokens, 1 MB of words": lambda: T.count_tokens("gpt-4o", prose),
        "ReactAgent, 40k MCP tools": lambda: ReactAgent(unasked, tools),
        "TextReActAgent, 40k MCP tools": lambda: TextReActAgent(unasked, tools),
        "tool_dispatch_concurrent, 40k MCP tools": lambda: tool_dispatch_concurrent(tools, [("none", {})]),
        "CachedEmbeddings, 40k texts, fresh cache": lambda: C.CachedEmbeddings(
            embed, C.MemoryEmbeddingCache()).embed_documents(texts),
        "CachedEmbeddings, 40k texts, all hits": lambda: hits.embed_documents(texts),
        "MemoryCache, 10k chat invokes, all hits": invoke_all,
    }


def measure(calls, only):
    """Best processor seconds of each case over `calls` calls (after one warm-up call)."""
    out = {}
    for name, call in cases().items():
        if only and not any(o in name for o in only):
            continue
        call()
        best = float("inf")
        for _ in range(calls):
            t = time.process_time()
            call()
            best = min(best, time.process_time() - t)
        out[name] = best
    return out


def run_child(so_dir, calls, only):
    env = dict(os.environ)
    if so_dir:
        env["PYTHONPATH"] = os.pathsep.join([so_dir, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, __file__, "--child", str(calls), *(f"--only={o}" for o in only)], env=env, cwd=ROOT,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="directory holding the other build's corvane.abi3.so")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=3)
    ap.add_argument("--only", action="append", default=[], help="time only the cases whose names hold this")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        sys.path.insert(0, str(ROOT))
        print(json.dumps(measure(args.child, args.only)))
        return
    builds = {"this": None}
    if args.baseline:
        builds = {"before": os.path.abspath(args.baseline), "this": None}
    best = {b: {} for b in builds}
    for _ in range(args.rounds):  # the builds take turns, so that both see the same load
        for b, so_dir in builds.items():
            for name, s in run_child(so_dir, args.calls, args.only).items():
                best[b][name] = min(best[b].get(name, float("inf")), s)
    names = list(best["this"])
    width = max(map(len, names))
    print(f"{'case':<{width}}  " + "  ".join(f"{b:>9}" for b in builds) + ("   this/before" if args.baseline else ""))
    for name in names:
        row = "  ".join(f"{best[b][name] * 1e3:7.2f}ms" for b in builds)
        ratio = f"   {best['this'][name] / best['before'][name]:11.3f}" if args.baseline else ""
        print(f"{name:<{width}}  {row}{ratio}")


if __name__ == "__main__":
    main()
