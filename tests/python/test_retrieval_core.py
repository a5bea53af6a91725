"""The model-free retrieval surface: the BM25 index (tokens, ids, scores against bm25s and
rank_bm25), fusion and race retrievers, the hosted and ensemble rerankers over the fakes, the
reranking retriever's fetch sizes, the diversity tools, the time-weighted retriever, concurrent
retrieval and reranking, and retrieval evaluation."""

import math
import random
import threading

import numpy as np
import pytest

from corvane import embeddings, retrieval as R
from inflight_support import InFlight
from tests.fakes import cohere as C
from tests.fakes import jina as J
from tests.fakes import voyage as V
from tests.fakes.base import Reply


def docs(*contents, ids=True):
    return [{"content": c, **({"id": f"d{i}"} if ids else {})} for i, c in enumerate(contents)]


def index_of(*contents, ids=True):
    i = R.Bm25Index()
    i.add(docs(*contents, ids=ids))
    return i


# ------------------------------------------------------------------------------------------ BM25

@pytest.mark.parametrize("content,query,hit", [
    ("I can't stop", "can't", True),
    ("I can't stop", "can", False),
    ("pi is 3.14", "3.14", True),
    ("pi is 3.14", "14", False),
    ("1,000 items", "1,000", True),
    ("call foo_bar now", "foo_bar", True),
    ("call foo_bar now", "foo", False),
    ("hello-world", "world", True),
    ("a/b", "b", True),
    ("中文", "文", True),
    ("HELLO, there", "Hello", True),
    ("anything", "?! ___", False),
])
def test_bm25_tokens(content, query, hit):
    assert bool(index_of(content).search(query, 5)) is hit


def test_bm25_ids_scores_len_repr():
    i = R.Bm25Index()
    assert i.search("x", 3) == [] and len(i) == 0 and repr(i) == "Bm25Index(docs=0)"
    i.add([{"content": "the cat sat"}, {"content": "a dog"}, {"content": "cat cat cat", "id": "own"}])
    i.add([])
    i.add([{"content": "cat bird"}])
    assert len(i) == 4 and repr(i) == "Bm25Index(docs=4)"
    one = i.search("cat", 10)
    two = i.search("cat cat", 10)
    assert [d["id"] for d in one] == ["own", "bm25_3", "bm25_0"]  # the shorter document first
    for a, b in zip(one, two):
        assert b["score"] == pytest.approx(2 * a["score"], rel=1e-6)
    assert i.search("cat", 0) == []
    assert i.search("dog", 10)[0] == {"content": "a dog", "id": "bm25_1", "score": pytest.approx(i.search("dog", 1)[0]["score"]), "metadata": {}}


def test_bm25_average_length_clamp():
    i = R.Bm25Index()
    i.add([{"content": "word", "id": "a"}, {"content": "", "id": "e"}])
    idf = math.log((2 - 1 + 0.5) / (1 + 0.5) + 1)
    norm = (1 * 0.75 / 1.0 + 0.25) * 1.5  # avgdl 0.5 counts as 1
    [hit] = i.search("word", 5)
    assert hit["score"] == pytest.approx(2.5 * idf / (norm + 1), rel=1e-6)


CORPUS = ["the quick brown fox", "jumps over the lazy dog", "the dog barks", "a fox and a dog play",
          "quick quick quick", "nothing here", "brown bears and brown dogs", "lazy afternoons"]
QUERIES = ["quick fox", "the dog", "brown", "lazy dog barks", "play"]


def _tokens(text):
    # The corpus is plain lowercase ASCII words, so a split gives the index's own tokens.
    return text.split()


def test_bm25_agrees_with_bm25s_and_rank_bm25():
    bm25s = pytest.importorskip("bm25s")
    rank_bm25 = pytest.importorskip("rank_bm25")
    index = index_of(*CORPUS)
    peer = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    peer.index([_tokens(c) for c in CORPUS], show_progress=False)

    class PartIdf(rank_bm25.BM25Okapi):
        def _calc_idf(self, nd):
            for word, freq in nd.items():
                self.idf[word] = math.log((self.corpus_size - freq + 0.5) / (freq + 0.5) + 1)

    okapi = PartIdf([_tokens(c) for c in CORPUS], k1=1.5, b=0.75)
    for q in QUERIES:
        ours = index.search(q, len(CORPUS))
        theirs = peer.get_scores(_tokens(q))
        okapi_scores = okapi.get_scores(_tokens(q))
        expected = sorted((i for i, s in enumerate(theirs) if s > 0), key=lambda i: (-theirs[i], i))
        assert [d["id"] for d in ours] == [f"d{i}" for i in expected], q
        for d in ours:
            i = int(d["id"][1:])
            assert d["score"] == pytest.approx(2.5 * theirs[i], rel=1e-6)  # bm25s omits k1 + 1
            assert d["score"] == pytest.approx(okapi_scores[i], rel=1e-6)


def test_bm25_one_document_per_add_equals_batches():
    """One document per add, random batches and one batch give the same ids and, bit for bit, the
    same scores, also with searches between the adds (each add changes the average length)."""
    rng = random.Random(48)
    words = ["cat", "Dog", "fish", "bird", "3.14", "can't", "foo_bar", "é", "中", "a", "--"]
    items = [{"content": " ".join(rng.choice(words) for _ in range(rng.randrange(12))),
              **({"id": f"own{i}"} if i % 9 == 0 else {})} for i in range(400)]
    queries = ["cat", "dog cat cat", "fish 3.14", "中 a", "can't foo_bar bird", "nothing", ""]
    one, chunked = R.Bm25Index(), R.Bm25Index()
    at = 0
    while at < len(items):
        take = rng.randrange(1, 40)
        chunked.add([dict(d) for d in items[at:at + take]])
        at += take
    for i, item in enumerate(items, 1):
        one.add([dict(item)])
        if i < 30 or i % 50 == 0:
            batch = R.Bm25Index()
            batch.add([dict(d) for d in items[:i]])
            for q in queries:
                assert one.search(q, 1000) == batch.search(q, 1000), (i, q)
    for q in queries:
        assert one.search(q, 1000) == chunked.search(q, 1000), q
        assert one.search(q, 3) == chunked.search(q, 3), q


def test_bm25_threads_search_while_another_adds():
    index = index_of("alpha beta")
    start = threading.Barrier(9)
    failures = []

    def searcher():
        start.wait()
        for _ in range(100):
            hits = index.search("alpha", 3)
            if not hits or hits[0]["content"] != "alpha beta" and "alpha" not in hits[0]["content"]:
                failures.append(hits)

    def adder():
        start.wait()
        for n in range(100):
            index.add([{"content": f"alpha gamma {n}"}, {"content": "delta"}])

    threads = [threading.Thread(target=searcher) for _ in range(8)] + [threading.Thread(target=adder)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(index) == 201


# --------------------------------------------------------------------------- fusion and race

def vector_retriever(texts, fn=None):
    """A VectorRetriever over a MemoryVectorStore: each text embedded by its letter counts."""
    def embed(ts):
        return [[float(t.count("a")) + 0.1, float(t.count("b")) + 0.1] for t in ts]
    store = R.MemoryVectorStore()
    ds = [{"content": t, "id": t} for t in texts]
    store.add(ds, embed(texts))
    return R.VectorRetriever(embeddings.FunctionEmbeddings(fn or embed, 2), store)


def failing_retriever(calls):
    def embed(ts):
        calls.append(ts)
        raise ValueError("child down")
    return vector_retriever(["x"], embed)


def test_fusion_examples():
    first = R.Bm25Index()
    first.add([{"content": "x", "id": "a"}, {"content": "x y z w", "id": "b"}])  # ranks a, b
    second = R.Bm25Index()
    second.add([{"content": "x", "id": "b"}, {"content": "x y z w", "id": "c"}])  # ranks b, c
    out = R.HybridRetriever([first, second]).retrieve("x", 10)
    assert [d["id"] for d in out] == ["b", "a", "c"]
    assert out[0]["score"] == pytest.approx(1 / 62 + 1 / 61, rel=1e-6)
    assert out[0]["content"] == "x y z w"  # the first child's copy
    scores = {d["id"]: d["score"] for d in R.EnsembleRetriever([first, second], weights=[0.7, 0.3]).retrieve("x", 10)}
    assert scores["a"] == pytest.approx(0.7 / 61, rel=1e-6) and scores["c"] == pytest.approx(0.3 / 62, rel=1e-6)
    assert R.HybridRetriever([first, second]).retrieve("x", 0) == []
    assert R.EnsembleRetriever([first, second]).retrieve("x", 0) == []
    assert len(R.HybridRetriever([first, second]).retrieve("x", 2)) == 2


def test_muted_child_is_called_and_fails_the_call():
    calls = []
    muted = failing_retriever(calls)
    good = index_of("alpha")
    ens = R.EnsembleRetriever([good, muted], weights=[1.0, 0.0])
    with pytest.raises(RuntimeError, match="child down"):
        ens.retrieve("alpha", 3)
    assert calls
    only = R.EnsembleRetriever([good, index_of("alpha beta")], weights=[1.0, 0.0]).retrieve("alpha", 3)
    assert [d["content"] for d in only] == ["alpha"] and only[0]["score"] == pytest.approx(1 / 61, rel=1e-6)


@pytest.mark.parametrize("build,text", [
    (lambda i: R.HybridRetriever([i]), "HybridRetriever needs at least 2 children"),
    (lambda i: R.EnsembleRetriever([i]), "EnsembleRetriever needs at least 2 children"),
    (lambda i: R.RaceRetriever([]), "RaceRetriever needs at least one child"),
    (lambda i: R.EnsembleRetriever([i, i, i], weights=[1, 2]),
     "invalid input: EnsembleRetriever: children (3) and weights (2) length mismatch"),
])
def test_fusion_constructor_value_errors(build, text):
    with pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$"):
        build(index_of("x"))


def test_class_checks_order_and_text():
    i = index_of("x")
    hy = R.HybridRetriever([i, i])
    with pytest.raises(TypeError, match="^each child must be VectorRetriever, RerankingRetriever, or Bm25Index$"):
        R.HybridRetriever([i, hy])
    R.EnsembleRetriever([i, hy])
    with pytest.raises(TypeError, match="^each child must be VectorRetriever, RerankingRetriever, Bm25Index, or HybridRetriever$"):
        R.EnsembleRetriever([i, R.EnsembleRetriever([i, i])])
    R.RaceRetriever([R.EnsembleRetriever([i, i]), R.RaceRetriever([i])])
    with pytest.raises(TypeError, match="^retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever$"):
        R.RaceRetriever([i, "x"])
    with pytest.raises(TypeError, match="^embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, or CachedEmbeddings$"):
        R.VectorRetriever(i, R.MemoryVectorStore())
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)
    with pytest.raises(TypeError, match="^store must be MemoryVectorStore, HnswVectorStore, QdrantVectorStore, PgVectorStore, ChromaVectorStore, or WeaviateVectorStore$"):
        R.VectorRetriever(emb, i)
    with pytest.raises(TypeError, match="^embeddings must be a Corvane Embeddings type$"):
        R.TimeWeightedRetriever(i, R.MemoryVectorStore())
    with pytest.raises(TypeError, match="^store must be a Corvane VectorStore type$"):
        R.TimeWeightedRetriever(emb, i)
    with pytest.raises(TypeError, match="^argument 'children'"):
        R.HybridRetriever((i, i))
    with pytest.raises(TypeError, match="^argument 'rrf_k'"):
        R.HybridRetriever([i, i], rrf_k=None)
    assert repr(R.HybridRetriever([i, i])) == "HybridRetriever(children=2, rrf_k=60)"
    assert repr(R.HybridRetriever([i, i], rrf_k=12.5)) == "HybridRetriever(children=2, rrf_k=12.5)"
    assert repr(R.EnsembleRetriever([i, i], weights=(1, 0.5), rrf_k=0.5)) == "EnsembleRetriever(children=2, rrf_k=0.5)"
    assert repr(R.RaceRetriever([i])) == "RaceRetriever(children=1)"


def test_race_fast_child_wins_and_slow_child_is_released():
    release = threading.Event()
    entered = threading.Event()

    def slow(ts):
        entered.set()
        release.wait(60)
        return [[1.0, 1.0] for _ in ts]

    def fast(ts):  # answers once the slow child is under way, so that it has something to release
        assert entered.wait(60)
        return [[1.0, 1.0] for _ in ts]

    slow_child = vector_retriever(["slow"], slow)
    fast_child = vector_retriever([], fast)  # empty: a success with nothing
    try:
        assert R.RaceRetriever([slow_child, fast_child]).retrieve("q", 3) == []
        assert not release.is_set()  # the race ended while the slow child still waited
    finally:
        release.set()
    calls = []
    with pytest.raises(RuntimeError, match="^other: RaceRetriever: all 2 inners failed:\n  - .*child down.*\n  - .*child down"):
        R.RaceRetriever([failing_retriever(calls), failing_retriever(calls)]).retrieve("q", 1)
    with pytest.raises(RuntimeError, match="child down") as one:
        R.RaceRetriever([failing_retriever(calls)]).retrieve("q", 1)
    assert "inners" not in str(one.value)


# ------------------------------------------------------------------------------- rerankers

@pytest.fixture()
def cohere_fake(fake_service):
    return fake_service(C.CohereService)


@pytest.fixture()
def jina_fake(fake_service):
    return fake_service(J.JinaService)


@pytest.fixture()
def voyage_fake(fake_service):
    return fake_service(V.VoyageService)


CANDS = [{"content": "red apple", "id": "a", "metadata": {"k": 1}}, {"content": "green pear", "id": "p"},
         {"content": "red cherry", "id": "c"}]


def rerankers(cohere_fake, jina_fake, voyage_fake, **kw):
    return [("cohere", cohere_fake, "/v2/rerank", "top_n", R.CohereReranker("k", base_url=cohere_fake.url + "//", **kw)),
            ("jina", jina_fake, "/v1/rerank", "top_n", R.JinaReranker("k", base_url=jina_fake.base_url + "/", **kw)),
            ("voyage", voyage_fake, "/v1/rerank", "top_k", R.VoyageReranker("k", base_url=voyage_fake.base_url, truncation=False, **kw))]


def test_rerankers_request_and_result(cohere_fake, jina_fake, voyage_fake):
    for name, fake, path, count, rr in rerankers(cohere_fake, jina_fake, voyage_fake):
        out = rr.rerank("red apple", CANDS, 10)
        req = fake.last_request()
        assert req.route == path and req.header("Authorization") == "Bearer k", name
        body = req.json()
        assert body[count] == 3 and body["return_documents"] is False
        assert body["documents"] == ["red apple", "green pear", "red cherry"]
        if name == "voyage":
            assert body["truncation"] is False and list(body)[-1] == "truncation"
        assert [d["id"] for d in out] == ["a", "c", "p"]
        assert out[0] == {"content": "red apple", "id": "a", "score": 1.0, "metadata": {"k": "1"}}
        assert out[1]["score"] == 0.5
        fake.reset()
        assert rr.rerank("q", [], 0) == [] and fake.requests == []


@pytest.mark.parametrize("reply,kind,text", [
    (Reply.json({"results": [{"index": 2, "relevance_score": 0.9}, {"index": 3, "relevance_score": 0.8},
                             {"index": 0, "relevance_score": 1, "extra": True}, {"index": 2, "relevance_score": 0.1}],
                 "meta": {}}), None, ["c", "a", "c"]),
    (Reply.rate_limited(body="slow down"), RuntimeError, "^rate limited"),
    (Reply.text("boom", 500), RuntimeError, "^other: cohere 500 Internal Server Error: boom$"),
    (Reply.json({"data": []}), RuntimeError, "^other: cohere decode: "),
    (Reply.json({"results": [{"index": 0}]}), RuntimeError, "^other: cohere decode: "),
    (Reply.text("{not json", 200), RuntimeError, "^other: cohere decode: "),
])
def test_cohere_reranker_error_table(cohere_fake, reply, kind, text):
    rr = R.CohereReranker("k", base_url=cohere_fake.url)
    cohere_fake.script(reply)
    if kind is None:
        assert [d["id"] for d in rr.rerank("q", CANDS, 0)] == text
        assert cohere_fake.last_request().json()["top_n"] == 0
    else:
        with pytest.raises(kind, match=text):
            rr.rerank("q", CANDS, 2)


def test_jina_status_and_send_errors(jina_fake):
    jina_fake.script(Reply.text("bad", 503))
    with pytest.raises(RuntimeError, match="^other: jina rerank 503 Service Unavailable: bad$"):
        R.JinaReranker("k", base_url=jina_fake.base_url).rerank("q", CANDS, 1)
    with pytest.raises(RuntimeError, match="^other: jina send: "):
        R.JinaReranker("bad\x01key", base_url=jina_fake.base_url).rerank("q", CANDS, 1)
    with pytest.raises(TypeError, match="^argument 'model'"):
        R.JinaReranker("k", model=None)
    with pytest.raises(TypeError, match="^argument 'truncation'"):
        R.VoyageReranker("k", truncation=1)
    with pytest.raises(TypeError, match="^argument 'docs'"):
        R.JinaReranker("k").rerank("q", tuple(CANDS), 1)


def test_cohere_fake_agrees_with_official_client(cohere_fake):
    cohere = pytest.importorskip("cohere")
    client = cohere.ClientV2(api_key="k", base_url=cohere_fake.url)
    theirs = client.rerank(model="rerank-english-v3.0", query="red apple", documents=[d["content"] for d in CANDS], top_n=2)
    ours = R.CohereReranker("k", base_url=cohere_fake.url).rerank("red apple", CANDS, 2)
    assert [r.index for r in theirs.results] == [0, 2]
    assert [d["score"] for d in ours] == [r.relevance_score for r in theirs.results]


def test_ensemble_reranker(cohere_fake, jina_fake):
    co = R.CohereReranker("k", base_url=cohere_fake.url)
    ji = R.JinaReranker("k", base_url=jina_fake.base_url)
    ens = R.EnsembleReranker([co, ji], weights=[0.6, 0.4])
    assert repr(R.EnsembleReranker([co, ji])) == "EnsembleReranker(children=2, rrf_k=60)"
    out = ens.rerank("red apple", CANDS, 2)
    assert [d["id"] for d in out] == ["a", "c"]
    assert out[0]["score"] == pytest.approx(0.6 / 61 + 0.4 / 61, rel=1e-6)
    assert cohere_fake.last_request().json()["top_n"] == 3
    assert ens.rerank("q", CANDS, 0) == []
    with pytest.raises(ValueError, match="^EnsembleReranker needs at least 2 children$"):
        R.EnsembleReranker(["x"])
    with pytest.raises(TypeError, match="^each child must be CohereReranker, VoyageReranker, or JinaReranker$"):
        R.EnsembleReranker([co, ens])
    jina_fake.script(Reply.text("down", 500))
    with pytest.raises(RuntimeError, match="jina rerank 500"):
        R.EnsembleReranker([co, ji], weights=[1.0, 0.0]).rerank("q", CANDS, 2)


@pytest.mark.parametrize("k,over,sent", [(3, None, 20), (10, None, 40), (3, 7, 7), (0, None, 20)])
def test_reranking_retriever_fetch_sizes(cohere_fake, k, over, sent):
    base = vector_retriever([f"doc {'a' * n}" for n in range(50)])
    rr = R.RerankingRetriever(base, R.CohereReranker("k", base_url=cohere_fake.url), over_fetch_k=over)
    rr.retrieve("doc", k)
    body = cohere_fake.last_request().json()
    assert len(body["documents"]) == sent and body["top_n"] == min(k, sent)
    with pytest.raises(TypeError, match="^argument 'base'"):
        R.RerankingRetriever(index_of("x"), R.CohereReranker("k"))
    with pytest.raises(TypeError, match="^reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker$"):
        R.RerankingRetriever(base, base)


@pytest.mark.parametrize("k,picked", [(2, [2, 0]), (5, [2, 0, 1]), (0, [])])
def test_reranking_retriever_drops_repeated_and_stray_indexes(cohere_fake, k, picked):
    hits = [(2, 0.9), (2, 0.8), (9, 0.7), (0, 0.6), (2, 0.5), (1, 0.4), (0, 0.3)]
    cohere_fake.script(Reply.json({"results": [{"index": i, "relevance_score": s} for i, s in hits]}))
    rr = R.RerankingRetriever(vector_retriever(["ab", "b", "a"]), R.CohereReranker("k", base_url=cohere_fake.url))
    out = rr.retrieve("q", k)
    sent = cohere_fake.last_request().json()["documents"]
    assert [d["content"] for d in out] == [sent[i] for i in picked]
    assert [d["score"] for d in out] == [pytest.approx(s) for s in (0.9, 0.6, 0.4)[:len(picked)]]


def test_ensemble_reranker_counts_a_repeated_index_once(cohere_fake, jina_fake):
    cohere_fake.script(Reply.json({"results": [{"index": 0, "relevance_score": 1}] * 3}))
    jina_fake.script(Reply.json({"results": [{"index": 1, "relevance_score": 1}, {"index": 0, "relevance_score": 1}]}))
    ens = R.EnsembleReranker([R.CohereReranker("k", base_url=cohere_fake.url),
                              R.JinaReranker("k", base_url=jina_fake.base_url)])
    out = ens.rerank("q", CANDS, 3)
    assert [(d["id"], d["score"]) for d in out] == [("a", pytest.approx(1 / 61 + 1 / 62)), ("p", pytest.approx(1 / 61))]


# ------------------------------------------------------------------------------ diversity

def test_mmr_reorder_and_filter():
    cands = [{"content": c} for c in "abc"]
    e = [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
    assert [d["content"] for d in R.mmr_select([1.0, 0.0], cands, e, 2, 0.3)] == ["a", "c"]
    assert [d["content"] for d in R.mmr_select([1.0, 0.0], cands, e, 5, 1.7)] == ["a", "b", "c"]
    assert [d["content"] for d in R.mmr_select([1.0, 0.0], cands, [[1.0], [1.0, 0.0], [0.0, 1.0]], 5)] == ["b", "c"]
    assert R.mmr_select([1.0], cands, e, 0) == []
    assert R.mmr_select([1.0, 0.0], cands, e, 1)[0] == {"content": "a", "metadata": {}}
    assert [d["content"] for d in R.embedding_redundant_filter(cands, e)] == ["a", "c"]
    assert [d["content"] for d in R.embedding_redundant_filter(cands, [[0.0], [0.0], [0.0]], 0.5)] == ["a", "b", "c"]
    five = [{"content": c} for c in "abcde"]
    assert [d["content"] for d in R.long_context_reorder(five)] == ["a", "c", "e", "d", "b"]
    assert [d["content"] for d in R.long_context_reorder(five[:2])] == ["a", "b"]
    with pytest.raises(ValueError, match="^candidates and candidate_embeddings must be same length$"):
        R.mmr_select([1.0], cands, e[:2], 1)
    with pytest.raises(ValueError, match="^candidates and embeddings must be same length$"):
        R.embedding_redundant_filter(cands, e[:1])
    with pytest.raises(TypeError, match="^argument 'candidates'"):
        R.mmr_select([1.0], tuple(cands), e, 1)


def cosines32(a, b):
    """The cosine rule between every row of `a` and every row of `b` (equal lengths), summing in
    32-bit steps in component order."""
    a, b = np.asarray(a, np.float32).reshape(len(a), -1), np.asarray(b, np.float32).reshape(len(b), -1)
    dot = np.zeros((len(a), len(b)), np.float32)
    na, nb = np.zeros((len(a), 1), np.float32), np.zeros((1, len(b)), np.float32)
    for t in range(a.shape[1]):
        dot = dot + a[:, t:t + 1] * b[None, :, t]
        na, nb = na + a[:, t:t + 1] * a[:, t:t + 1], nb + b[None, :, t] * b[None, :, t]
    return np.where((na == 0) | (nb == 0), np.float32(0), dot / (np.sqrt(na) * np.sqrt(nb)))


def mmr_reference(query, embeddings, k, lambda_mult):
    """Maximal marginal relevance as plainly stated: every pass takes each remaining candidate's
    largest similarity over the whole selection (a NaN never raises it); the first best score
    wins, an infinity counts by its value and a NaN never wins over a number. Returns the picked
    input positions."""
    lam = np.float32(lambda_mult)
    lam = np.float32(0) if lam < 0 else np.float32(1) if lam > 1 else lam
    n = min(k, len(embeddings))
    remaining = [i for i in range(len(embeddings)) if len(embeddings[i]) == len(query)] if n else []
    if not remaining:
        return []
    vectors = [embeddings[i] for i in remaining]
    at = {c: j for j, c in enumerate(remaining)}
    relevance = cosines32([query], vectors)[0]
    sims = cosines32(vectors, vectors).tolist()
    selected = []
    while len(selected) < n and remaining:
        scores = []
        for c in remaining:
            redundancy = 0.0
            if selected:
                redundancy = -math.inf
                for s in selected:
                    sim = sims[at[c]][at[s]]
                    if sim > redundancy:
                        redundancy = sim
            scores.append(lam * relevance[at[c]] - np.float32(1 - lam) * np.float32(redundancy))
        best = 0
        for j in range(1, len(scores)):
            a, b = float(scores[j]), float(scores[best])
            if not math.isnan(a) and (math.isnan(b) or a > b):
                best = j
        selected.append(remaining.pop(best))
    return selected


def test_mmr_select_matches_the_plain_rule_on_random_input():
    rng = random.Random(48)
    special = [0.0, 1.0, -1.0, 0.5, 2.0, math.nan, math.inf]

    def value():
        return rng.choice(special) if rng.random() < 0.15 else round(rng.uniform(-1, 1), rng.choice([1, 6]))

    with np.errstate(all="ignore"):
        for trial in range(300):
            big = trial % 30 == 0
            n, d = (rng.randrange(100, 160), 8) if big else (rng.randrange(25), rng.randrange(1, 4))
            query = [value() for _ in range(d)]
            embs = [[value() for _ in range(d if rng.random() < 0.9 else rng.randrange(5))] for _ in range(n)]
            k = n if big else rng.randrange(n + 3)
            lam = rng.choice([0.0, 1.0, 0.5, 0.3, -0.2, 1.7, math.nan, rng.random()])
            cands = [{"content": str(i)} for i in range(n)]
            got = [int(doc["content"]) for doc in R.mmr_select(query, cands, embs, k, lam)]
            assert got == mmr_reference(query, embs, k, lam), (query, embs, k, lam)


# ----------------------------------------------------------------------------- time weighted

def test_time_weighted_add_retrieve_and_log():
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0, 0.0] for _ in ts], 2)
    store = R.MemoryVectorStore()
    tw = R.TimeWeightedRetriever(emb, store, decay_rate=5, over_fetch_factor=0)
    assert tw.access_log() == []
    ids = tw.add_documents([{"content": "b", "id": "b"}, {"content": "a", "id": "a"}], [[1.0, 0.0], [1.0, 0.0]])
    assert ids == ["b", "a"]
    log = tw.access_log()
    assert [e["id"] for e in log] == ["a", "b"] and log[0]["last_accessed_ms"] == log[1]["last_accessed_ms"]
    assert list(log[0]) == ["id", "last_accessed_ms"]
    out = tw.retrieve("q", 1)
    # decay_rate clamps to 1: the recency term (1 - 1) ** hours is 1 while the millisecond clock has not
    # moved since the stamp and 0 after (a busy machine), so the score is similarity + 1 or similarity.
    assert len(out) == 1 and out[0]["score"] in (pytest.approx(2.0, rel=1e-6), pytest.approx(1.0, rel=1e-6))
    with pytest.raises(RuntimeError, match="len mismatch"):
        tw.add_documents([{"content": "c", "id": "c"}], [])
    assert [e["id"] for e in tw.access_log()] == ["a", "b"]


# ----------------------------------------------------------------- concurrent and evaluation

def test_retrieve_concurrent_caps_calls_and_keeps_order():
    flight = InFlight(gather=(2, 5))

    def embed(ts):
        with flight:
            pass
        if ts == ["boom"]:
            raise ValueError("no")
        return [[1.0, 0.0] for _ in ts]

    r = vector_retriever(["aa", "bb"], embed)
    qs = ["q0", "q1", "boom", "q3", "q4"]
    out = R.retrieve_concurrent(r, qs, k=1, max_concurrency=2)
    assert flight.peak == 2
    assert len(out) == 5 and isinstance(out[2], dict) and "no" in out[2]["error"]
    assert all(isinstance(x, list) and len(x) == 1 for i, x in enumerate(out) if i != 2)
    with pytest.raises(RuntimeError, match="no"):
        R.retrieve_concurrent(r, qs, k=1, max_concurrency=2 ** 62, fail_fast=True)
    assert R.retrieve_concurrent(r, [], max_concurrency=0) == []


def test_rerank_concurrent_pairs(cohere_fake):
    co = R.CohereReranker("k", base_url=cohere_fake.url)
    out = R.rerank_concurrent(co, [("red", CANDS[:1]), {"query": "pear", "candidates": CANDS}], top_k=1)
    assert [[d["id"] for d in x] for x in out] == [["a"], ["p"]]
    for bad, text in [((("q", [], 1),), "tuple pair must be \\(query, candidates\\)"),
                      (([["q", []]]), "each pair must be a dict \\{query, candidates\\} or a tuple"),
                      (([{"candidates": []}]), "missing 'query'"),
                      (([{"query": "q", "candidates": ()}]), "'candidates' must be a list of doc dicts")]:
        with pytest.raises(ValueError, match="^" + text + "$"):
            R.rerank_concurrent(co, list(bad))


def test_evaluate_retrieval_metrics_and_order():
    r = vector_retriever(["a", "aa", "aaa"])  # ranks by cosine; ids are the contents
    ds = [{"query": "x", "relevant_ids": ["aaa", "a"]}, {"query": "y", "relevant_ids": []},
          {"query": "x", "relevant_ids": ["zzz"]}]
    rep = R.evaluate_retrieval(r, ds, k=2, max_concurrency=0)
    assert list(rep) == ["k", "n_queries", "recall_macro", "mrr_macro", "ndcg_macro", "per_query"]
    assert rep["k"] == 2 and rep["n_queries"] == 3
    assert [q["query"] for q in rep["per_query"]] == ["x", "y", "x"]
    assert rep["per_query"][1] == {"query": "y", "recall": 1.0, "mrr": 0.0, "ndcg": 1.0,
                                   "returned_ids": rep["per_query"][1]["returned_ids"]}
    assert rep["per_query"][2]["recall"] == 0.0
    with pytest.raises(RuntimeError, match="^other: evaluate_retrieval: empty dataset$"):
        R.evaluate_retrieval(r, [])
    with pytest.raises(TypeError, match="^retriever must be VectorRetriever or RerankingRetriever$"):
        R.evaluate_retrieval(index_of("x"), ds)
    with pytest.raises(ValueError, match="^each dataset entry must be a dict$"):
        R.evaluate_retrieval(r, [["x"]])
    with pytest.raises(ValueError, match="^missing 'relevant_ids'$"):
        R.evaluate_retrieval(r, [{"query": "x"}])
    with pytest.raises(TypeError, match="^argument 'dataset'"):
        R.evaluate_retrieval(r, tuple(ds))
    calls = []
    with pytest.raises(RuntimeError, match="^other: eval task: .*child down"):
        R.evaluate_retrieval(failing_retriever(calls), ds)


def test_mmr_retriever_fetch_repr_and_vector_count():
    seen = []
    texts = [f"doc {'a' * n}" for n in range(40)]
    base = vector_retriever(texts)

    def embed(ts):
        seen.append(len(ts))
        return [[float(t.count("a")) + 0.1, 1.0] for t in ts]

    emb = embeddings.FunctionEmbeddings(embed, 2)
    assert repr(R.MaxMarginalRelevanceRetriever(base, emb)) == "MaxMarginalRelevanceRetriever(fetch_k=20, lambda_mult=0.5)"
    assert repr(R.MaxMarginalRelevanceRetriever(base, emb, fetch_k=0, lambda_mult=1.5)) == \
        "MaxMarginalRelevanceRetriever(fetch_k=1, lambda_mult=1)"
    m = R.MaxMarginalRelevanceRetriever(base, emb, fetch_k=20)
    assert m.retrieve("q", 0) == [] and seen == []
    assert len(m.retrieve("q", 5)) == 5 and seen == [21]
    assert len(m.retrieve("q", 30)) == 30 and seen[-1] == 31
    short = R.MaxMarginalRelevanceRetriever(base, embeddings.FunctionEmbeddings(lambda ts: [[1.0, 1.0]] * (len(ts) - 1), 2))
    with pytest.raises(RuntimeError, match=r"^other: MMR retriever: embedder returned 20 vectors for 21 texts$"):
        short.retrieve("q", 3)
    with pytest.raises(TypeError, match="^base must be a Corvane Retriever$"):
        R.MaxMarginalRelevanceRetriever(R.RaceRetriever([base]), emb)


@pytest.mark.parametrize("items,exc,text", [
    (["x"], ValueError, "^doc must be dict$"),
    ([{"id": "a"}], ValueError, "^missing 'content'$"),
    ([{"content": "x", "metadata": None}], ValueError, "^metadata must be dict$"),
    ([{"content": "x", "id": None}], TypeError, "cannot be converted"),
    ([{"content": "ok"}, {"content": 3}, {"content": "never"}], TypeError, "cannot be converted"),
])
def test_document_dicts_rejected_before_the_index_changes(items, exc, text):
    i = R.Bm25Index()
    with pytest.raises(exc, match=text):
        i.add(items)
    assert len(i) == 0


def test_document_dicts_out(cohere_fake):
    i = R.Bm25Index()
    i.add([{"content": "x", "id": "a", "score": 9, "source": "s", "metadata": {"n": 3, "ok": True, "t": None, "l": [1]}}])
    [hit] = i.search("x", 1)
    assert list(hit) == ["content", "id", "score", "metadata"]
    assert hit["metadata"] == {"n": "3", "ok": "True", "t": "None", "l": "[1]"}
    cohere_fake.script(Reply.json({"results": [{"index": 0, "relevance_score": 0.1}]}))
    [scored] = R.CohereReranker("k", base_url=cohere_fake.url).rerank("q", [{"content": "x"}], 1)
    assert scored == {"content": "x", "score": 0.10000000149011612, "metadata": {}}


def test_voyage_fake_agrees_with_official_client(voyage_fake):
    voyageai = pytest.importorskip("voyageai")
    client = voyageai.Client(api_key="k", base_url=voyage_fake.base_url)
    theirs = client.rerank("red apple", [d["content"] for d in CANDS], model="rerank-2", top_k=2, truncation=False)
    sent = voyage_fake.last_request().json()
    ours = R.VoyageReranker("k", base_url=voyage_fake.base_url, truncation=False).rerank("red apple", CANDS, 2)
    ours_sent = voyage_fake.last_request().json()
    assert {k: ours_sent[k] for k in sent} == sent and ours_sent["return_documents"] is False
    assert [r.index for r in theirs.results] == [0, 2]
    assert [d["score"] for d in ours] == [r.relevance_score for r in theirs.results]
