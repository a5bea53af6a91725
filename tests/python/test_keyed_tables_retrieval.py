"""Tables of the retrievers, the in-process stores, the sitemap loader and the graphs whose keys come
from outside (the words of a loaded document, document and parent ids, the lines of a model's reply,
the addresses a remote sitemap lists, a graph run's thread id, the names a graph's router returns):
keys chosen to share one std::hash value cost what ordinary keys cost, and what a call returns is the
same in every process, whatever key the process hashes under.

The crafted keys are 48-byte words of [a-z0-9_]: one lowercase word for the word tokenizer, an
ordinary id, a line of a reply. The sitemap's are whole page addresses on an unused port, so the
include pattern (which matches none of them) keeps the loader from fetching them."""

import random

import pytest

from collision_support import SIZES, assert_costs_like_random, colliding_keys, random_keys, same_in_two_processes
from corvane import embeddings as E, loaders as L, providers, retrieval as R, splitters as S
from corvane.graph import END, StateGraph
from tests.fakes import openai as openai_mod
from tests.fakes.base import Reply
from tests.fakes.web import WebService
from tests.python.openai_support import openai_fake  # noqa: F401

COUNT, LENGTH = 40_000, 48
PAGE = "http://127.0.0.1:1/"  # nothing listens there; no page of it is ever fetched


def vectors(texts):
    return [[1.0, 0.0]] * len(texts)


EMBED = E.FunctionEmbeddings(vectors, 2)


def id_docs(keys):
    return [{"content": "x", "id": k} for k in keys]


def _one_document_retriever():
    store = R.MemoryVectorStore()
    store.add([{"content": "x", "id": "only"}], [[1.0, 0.0]])
    return R.VectorRetriever(EMBED, store)


# ------------------------------------------------------------------------- crafted against random
# Each row makes, from the keys, the call to time; its inputs are built beforehand.

def bm25_one_document(keys, request):
    docs = [{"content": " ".join(keys), "id": "page"}]
    return lambda: R.Bm25Index().add(docs)


def bm25_documents_of_100_words(keys, request):
    docs = [{"content": " ".join(keys[i:i + 100])} for i in range(0, len(keys), 100)]
    return lambda: R.Bm25Index().add(docs)


def memory_store_ids(keys, request):
    docs, vecs = id_docs(keys), vectors(keys)
    return lambda: R.MemoryVectorStore().add(docs, vecs)


def hnsw_store_ids(keys, request):
    docs, vecs = id_docs(keys), vectors(keys)
    return lambda: R.HnswVectorStore().add(docs, vecs)


def parent_ids(keys, request):
    docs = id_docs(keys)
    return lambda: R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(10, 0), R.MemoryVectorStore(), EMBED,
                                             R.MemoryDocStore()).index_documents(docs)


def hybrid_many_results(keys, request):
    first, second = R.Bm25Index(), R.Bm25Index()
    first.add(id_docs(keys))
    second.add(id_docs(keys[::-1]))  # the mirror ranking: fused scores tie in pairs
    hybrid = R.HybridRetriever([first, second])
    return lambda: hybrid.retrieve("x", len(keys))


def time_weighted_ids(keys, request):
    docs, vecs = id_docs(keys), vectors(keys)
    return lambda: R.TimeWeightedRetriever(EMBED, R.HnswVectorStore()).add_documents(docs, vecs)


def evaluation_relevant_ids(keys, request):
    retriever, dataset = _one_document_retriever(), [{"query": "q", "relevant_ids": keys}]
    return lambda: R.evaluate_retrieval(retriever, dataset, k=10, max_concurrency=1)


def multi_query_reply_lines(keys, request):
    fake = request.getfixturevalue("openai_fake")
    mq = R.MultiQueryRetriever(_one_document_retriever(),
                               providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url))
    reply = Reply.json(openai_mod.chat_completion("\n".join(keys)))

    def call():
        fake.script(reply)
        assert len(mq.generate_queries("q")) == len(keys)

    return call


def sitemap_addresses(keys, request):
    fake = request.getfixturevalue("web_fake")
    url = fake.sitemap(f"/{keys[0][len(PAGE):]}-{len(keys)}.xml", keys)
    return lambda: L.SitemapLoader(url, max_urls=len(keys), include_pattern="^never$").load()


def graph_thread_ids(keys, request):
    def call():  # a fresh graph each time: its checkpoints are kept per thread id
        g = StateGraph()
        g.add_node("a", lambda state: {"x": 1})
        g.set_entry("a")
        g.add_edge("a", END)
        graph = g.compile()
        for k in keys:
            graph.invoke({"x": 0}, thread_id=k)

    return call


def graph_router_names(keys, request):
    # A router's names (a model's choice, say) are deduplicated before they are checked against the
    # graph's nodes: the run ends on the first unknown one.
    g = StateGraph()
    g.add_node("a", lambda state: {"x": 1})
    g.set_entry("a")
    g.add_conditional_edges("a", lambda state: keys)
    graph = g.compile()

    def call():
        with pytest.raises(RuntimeError, match="unknown node"):
            graph.invoke({"x": 0})

    return call


# (the call, the crafted keys' prefix and length)
RATIO_ROWS = {
    "bm25 one document": (bm25_one_document, "", LENGTH),
    "bm25 documents of 100 words": (bm25_documents_of_100_words, "", LENGTH),
    "MemoryVectorStore ids": (memory_store_ids, "", LENGTH),
    "HnswVectorStore ids": (hnsw_store_ids, "", LENGTH),
    "ParentDocumentRetriever parent ids": (parent_ids, "", LENGTH),
    "HybridRetriever many results": (hybrid_many_results, "", LENGTH),
    "TimeWeightedRetriever ids": (time_weighted_ids, "", LENGTH),
    "evaluate_retrieval relevant ids": (evaluation_relevant_ids, "", LENGTH),
    "MultiQueryRetriever reply lines": (multi_query_reply_lines, "", LENGTH),
    "SitemapLoader addresses": (sitemap_addresses, PAGE, 64),
    "graph checkpoints thread ids": (graph_thread_ids, "", LENGTH),
    "graph router names": (graph_router_names, "", LENGTH),
}


@pytest.mark.parametrize("row", RATIO_ROWS)
def test_crafted_keys_cost_what_random_keys_cost(request, row):
    make, prefix, length = RATIO_ROWS[row]
    crafted = colliding_keys(COUNT, length, prefix=prefix)
    twins = random_keys(COUNT, length, prefix=prefix)
    calls = {(keys[0], n): make(keys[:n], request) for keys in (crafted, twins) for n in SIZES}
    figures = assert_costs_like_random(lambda keys: calls[keys[0], len(keys)](), crafted, twins)
    print(row, {f"{kind} {n}": round(s * 1e3, 2) for (kind, n), s in figures.items()})


# ------------------------------------------------------------------------ the same in two processes
# Each runs in a fresh interpreter (its own hash key); inputs are many keys, repeats and ties.

def _words(n, seed):
    return random_keys(n, 12, seed=seed)


def bm25_outputs(seed):
    rng = random.Random(seed)
    words = _words(400, seed)
    index = R.Bm25Index()
    index.add([{"content": " ".join(rng.choices(words[:40], k=5))} for _ in range(2000)])
    index.add([{"content": " ".join(words)}, {"content": " ".join(words[::-1])}])  # equal scores
    return [[(d["id"], d["score"]) for d in index.search(" ".join(words[i:i + 3]), 300)] for i in (0, 20, 300)]


def _store_outputs(store, seed, gone):
    rng = random.Random(seed)
    ids = _words(1500, seed)
    chosen = [rng.choice(ids) for _ in range(3000)]  # repeats: replaced, or kept twice
    added = store.add([{"content": f"{i}", "id": k} for i, k in enumerate(chosen)],
                      [[1.0, float(i % 3)] for i in range(len(chosen))])
    store.delete(ids[gone])
    added += store.add([{"content": "no id"}] * 10, [[1.0, 1.0]] * 10)
    found = [(d["id"], d["content"], d["score"]) for d in store.similarity_search([1.0, 1.0], k=10_000)]
    return added, found


def memory_store_outputs(seed):
    return _store_outputs(R.MemoryVectorStore(), seed, slice(None, None, 7))


def hnsw_store_outputs(seed):
    # A search returns at most 64 of the nearest, and the order of equal scores is the graph's (built
    # in parallel): few entries are left, and they are compared as a set.
    added, found = _store_outputs(R.HnswVectorStore(), seed, slice(20, None))
    return added, sorted(found)


def parent_outputs(seed):
    rng = random.Random(seed)
    ids = _words(800, seed)
    parents = [{"content": f"part {i} " * rng.randrange(1, 4), "id": rng.choice(ids)} for i in range(1200)]
    r = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(10, 0), R.MemoryVectorStore(), EMBED,
                                  R.MemoryDocStore(), child_k_factor=1)
    return r.index_documents(parents), [d["id"] for d in r.retrieve("q", k=1000)]


def hybrid_outputs(seed):
    rng = random.Random(seed)
    ids = _words(3000, seed)
    first, second = R.Bm25Index(), R.Bm25Index()
    first.add([{"content": "x", "id": k} for k in ids])
    second.add([{"content": "x", "id": k} for k in ids[::-1]])
    third = R.Bm25Index()
    third.add([{"content": "x y", "id": k} for k in rng.sample(ids, 500)] + [{"content": "x"}] * 30)
    return [(d["id"], d["score"]) for d in R.HybridRetriever([first, second, third]).retrieve("x", 10_000)]


def time_weighted_outputs(seed):
    ids = _words(2000, seed)
    r = R.TimeWeightedRetriever(EMBED, R.MemoryVectorStore(), decay_rate=0.0)
    added = r.add_documents([{"content": "x", "id": k} for k in ids] + [{"content": "y"}] * 20, [[1.0, 0.0]] * 2020)
    found = [(d["id"], d["score"]) for d in r.retrieve("q", k=500)]
    return added, found, [entry["id"] for entry in r.access_log()]


def evaluation_outputs(seed):
    ids = _words(1000, seed)
    store = R.MemoryVectorStore()
    store.add([{"content": "x", "id": k} for k in ids], [[1.0, 0.0]] * len(ids))
    retriever = R.VectorRetriever(EMBED, store)
    dataset = [{"query": f"q{i}", "relevant_ids": ids[i::5] + ids[:3]} for i in range(5)]
    return R.evaluate_retrieval(retriever, dataset, k=400, max_concurrency=1)


def multi_query_outputs(seed):
    rng = random.Random(seed)
    lines = [f"{rng.choice(['', '- ', '1. '])}{w}" for w in rng.choices(_words(600, seed), k=2000)]
    with openai_mod.OpenAIService() as fake:
        llm = providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)
        mq = R.MultiQueryRetriever(_one_document_retriever(), llm)
        fake.script(Reply.json(openai_mod.chat_completion("\n".join(lines))))
        return mq.generate_queries("q")


def sitemap_outputs(seed):
    rng = random.Random(seed)
    with WebService() as fake:
        served = [fake.page(f"/p/{w}", w) for w in _words(30, seed)]
        others = [f"{PAGE}{w}" for w in _words(3000, seed + 1)]
        listed = rng.choices(served + others, k=6000)
        path = fake.sitemap("/s.xml", listed)
        docs = L.SitemapLoader(path, include_pattern=r"/p/").load()
    return [d["content"] for d in docs]


TWO_PROCESS_ROWS = [bm25_outputs, memory_store_outputs, hnsw_store_outputs, parent_outputs, hybrid_outputs,
                    time_weighted_outputs, evaluation_outputs, multi_query_outputs, sitemap_outputs]


@pytest.mark.parametrize("fn", TWO_PROCESS_ROWS, ids=lambda fn: fn.__name__)
def test_outputs_are_the_same_in_two_processes(fn):
    assert same_in_two_processes(fn, 20261217)  # something was returned to compare
