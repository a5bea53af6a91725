"""Best-first selections over similarity scores when some vectors (or weights) hold NaN: the vector
stores, MMR, the ensemble's fusion, the example selector and the semantic cache keep the best match
first and rank the NaN scores last; an infinite score ranks by its value (+inf is the highest there
is). Each case runs in a child process."""

import pytest

from child_support import in_child
from corvane import cache, embeddings, prompts, providers
from corvane import retrieval as R
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

NAN = float("nan")
INF = float("inf")
QUERY = [1.0, 0.0, 0.0]


def corpus():
    """NaN vectors on both sides of the exact match, and finite ones below it."""
    docs, vectors = [], []
    for i in range(30):
        docs.append({"content": f"nan {i}", "id": f"n{i}"})
        vectors.append([NAN, 0.0, 0.0])
    for name, v in (("exact", QUERY), ("near", [0.9, 0.1, 0.0]), ("far", [0.0, 1.0, 0.0])):
        docs.append({"content": name, "id": name})
        vectors.append(v)
    for i in range(30):
        docs.append({"content": f"nan b{i}", "id": f"m{i}"})
        vectors.append([NAN, 1.0, 0.0])
    return docs, vectors


def embedder(table):
    return embeddings.FunctionEmbeddings(lambda texts: [table.get(t, QUERY) for t in texts], 3)


def best_two(kind):
    docs, vectors = corpus()
    if kind in ("MemoryVectorStore", "HnswVectorStore"):
        store = getattr(R, kind)()
        store.add(docs, vectors)
        return [d["content"] for d in store.similarity_search(QUERY, 2)]
    if kind == "mmr_select":
        return [d["content"] for d in R.mmr_select(QUERY, docs, vectors, 2, 1.0)]
    if kind == "SemanticSimilarityExampleSelector":
        table = {d["content"]: v for d, v in zip(docs, vectors)}
        selector = prompts.SemanticSimilarityExampleSelector([{"input": d["content"]} for d in docs], embedder(table))
        return [e["input"] for e in selector.select("q", 2)]
    if kind == "EnsembleRetriever":
        # A child weighted NaN: its documents rank after every one with a number.
        def child(names):
            store = R.MemoryVectorStore()
            store.add([{"content": n, "id": n} for n in names], [[1.0, float(i), 0.0] for i in range(len(names))])
            return R.VectorRetriever(embedder({}), store)

        ensemble = R.EnsembleRetriever([child([f"a{i}" for i in range(10)]), child(["exact", "near"])], [NAN, 1.0])
        return [d["content"] for d in ensemble.retrieve("q", 2)]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["MemoryVectorStore", "HnswVectorStore", "mmr_select",
                                  "SemanticSimilarityExampleSelector", "EnsembleRetriever"])
def test_nan_never_hides_the_best_match(kind):
    assert in_child(best_two, kind) == ["exact", "near"]


def fused_top_two(kind):
    """Two children of five documents each, fused so that the scores include +inf (and NaN)."""
    def child(prefix):
        store = R.MemoryVectorStore()
        store.add([{"content": f"{prefix}{i}", "id": f"{prefix}{i}"} for i in range(5)],
                  [[1.0, float(i), 0.0] for i in range(5)])
        return R.VectorRetriever(embedder({}), store)

    fused = {
        # Every document of the first child scores +inf.
        "weights inf": lambda: R.EnsembleRetriever([child("a"), child("b")], weights=[INF, 1.0]),
        "weights inf, NaN": lambda: R.EnsembleRetriever([child("a"), child("b")], weights=[NAN, INF]),
        # The first document of each child scores weight / (k + 1) = +inf.
        "rrf_k -1": lambda: R.HybridRetriever([child("a"), child("b")], rrf_k=-1),
        "ensemble rrf_k -1": lambda: R.EnsembleRetriever([child("a"), child("b")], weights=[1.0, 2.0], rrf_k=-1),
    }[kind]()
    return [(d["content"], d["score"]) for d in fused.retrieve("q", 2)]


@pytest.mark.parametrize("kind, want", [
    ("weights inf", ["a0", "a1"]),
    ("weights inf, NaN", ["b0", "b1"]),
    ("rrf_k -1", ["a0", "b0"]),
    ("ensemble rrf_k -1", ["a0", "b0"]),
])
def test_an_infinite_fused_score_ranks_first(kind, want):
    got = in_child(fused_top_two, kind)
    assert [c for c, _ in got] == want
    assert all(score == INF for _, score in got)


def semantic_cache_hit(base_url):
    table = {"good": [1.0, 0.0, 0.0], "bad": [NAN, 0.0, 0.0], "query": [1.0, 0.0, 0.0]}
    store = cache.SemanticCache(embedder(table), threshold=0.99)
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    model.with_semantic_cache(store)
    answers = [model.invoke([{"role": "user", "content": t}]) for t in ("good", "bad", "query")]
    return [len(store)] + [a["text"] for a in answers]


def test_semantic_cache_hit_beside_a_nan_entry(openai_fake):
    for text in ("for good", "for bad", "fresh"):
        openai_fake.script(Reply.json(F.chat_completion(text)))
    assert in_child(semantic_cache_hit, openai_fake.base_url) == [2, "for good", "for bad", "for good"]
    assert len(openai_fake.requests) == 2  # the query was a hit on "good"
