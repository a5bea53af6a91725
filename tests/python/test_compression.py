"""Compressors and contextual compression: the extraction requests sent to the model, how replies
keep, rewrite or drop documents, the embeddings filter's threshold and order, pipelines, the base
retriever's over-fetch, and the constructors' checks."""

import math
import struct

import pytest

from corvane import cache, embeddings as E, providers as P, retrieval as R, splitters
from inflight_support import InFlight
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

DEFAULT_PROMPT = (
    "Given the following query and document, extract ONLY the verbatim sentences from the document that are "
    "directly relevant to answering the query. Preserve the original wording. If NO sentences are relevant, "
    "output exactly: NO_OUTPUT"
)
CHAT_ROUTE = "/v1/chat/completions"


def chat(fake):
    return P.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)


def bm25(*contents):
    """A base whose order is known: every content holds the query word "k" once, so the shorter
    content ranks first (ids d0, d1, ... in that order)."""
    index = R.Bm25Index()
    index.add([{"content": c, "id": f"d{i}", "metadata": {"n": i}} for i, c in enumerate(contents)])
    return index


BASE = ("k a", "k a b", "k a b c")  # ranked d0, d1, d2


def document_of(request):
    return request.json()["messages"][1]["content"].split("\nDocument:\n", 1)[1]


class Replies:
    """The chat route of the extraction tests: the reply for each document content ("FAIL" answers
    400). Records the requests in flight at most and the order in which replies went out. With
    `gather` = (n, total), requests in flight are gathered as for a check of a bound (InFlight); a
    content in `last` is then held until every other request has been answered."""

    def __init__(self, fake, replies, last=None, gather=None):
        self.replies = replies
        self.last = last
        self.finished = []
        self._flight = InFlight(gather)
        fake.route("POST", CHAT_ROUTE, self)

    @property
    def peak(self):
        return self._flight.peak

    def __call__(self, request):
        doc = document_of(request)
        with self._flight:
            try:
                if doc == self.last:
                    self._flight.wait_for(lambda: len(self.finished) == len(self.replies) - 1)
                reply = self.replies[doc]
                if reply == "FAIL":
                    return F.error(400, f"refused {doc}")
                return Reply.json(F.chat_completion(reply))
            finally:
                with self._flight.cond:
                    self.finished.append(doc)


def extract(fake, replies, base=BASE, k=10, **kw):
    route = Replies(fake, replies, last=kw.pop("last", None), gather=kw.pop("gather", None))
    r = R.ContextualCompressionRetriever(bm25(*base), R.LlmExtractCompressor(chat(fake), **kw))
    return r.retrieve("k", k=k), route


class Embedder:
    """FunctionEmbeddings over a table of vectors by text; records each call's texts."""

    def __init__(self, table, drop=0, extra=0):
        self.table, self.drop, self.extra, self.calls = table, drop, extra, []

    def __call__(self, texts):
        self.calls.append(list(texts))
        out = [self.table[t] for t in texts]
        if len(self.calls) > 1:  # the documents' call (the query's comes first)
            out = out[:len(out) - self.drop] + [[1.0, 0.0]] * self.extra
        return out

    def model(self):
        return E.FunctionEmbeddings(self, 2, name="table")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ------------------------------------------------------------------------------ extraction requests

@pytest.mark.parametrize("prompt,system", [
    (None, DEFAULT_PROMPT),
    ("", ""),
    ("Keep the facts – only those — nothing else.", "Keep the facts – only those — nothing else."),
])
def test_extraction_requests(openai_fake, prompt, system):
    assert len(DEFAULT_PROMPT.encode()) == 231
    kw = {} if prompt is None else {"prompt": prompt}
    Replies(openai_fake, {c: "x" for c in BASE})
    r = R.ContextualCompressionRetriever(bm25(*BASE), R.LlmExtractCompressor(chat(openai_fake), **kw))
    r.retrieve("what is k?", k=3)
    bodies = sorted((q.json() for q in openai_fake.requests), key=lambda b: b["messages"][1]["content"])
    assert [b["messages"] for b in bodies] == [
        [{"role": "system", "content": system},
         {"role": "user", "content": f"Query: what is k?\n\nDocument:\n{c}"}] for c in BASE]
    for b in bodies:
        assert b["temperature"] == 0.0 and b["max_tokens"] == 1024
        assert not {"top_p", "stop", "seed", "tools", "response_format", "tool_choice"} & set(b)


# ------------------------------------------------------------------------------- extraction replies

@pytest.mark.parametrize("reply,content", [
    ("NO_OUTPUT", None),
    ("no_output", None),
    ("No_OutPut", None),
    ("\n\n  NO_OUTPUT \n", None),
    ("NO_OUTPUT\u00a0\u2003", None),  # Unicode white space is trimmed too
    ("", None),
    (" \t\n ", None),
    ("NO_OUTPUT.", "NO_OUTPUT."),
    ("NO_OUTPUT: nothing here, but said at length", "NO_OUTPUT: nothing here, but said at length"),
    ("It is NO_OUTPUT", "It is NO_OUTPUT"),
    ("NO OUTPUT", "NO OUTPUT"),
    ("\u2003 k is a letter.\n", "k is a letter."),
])
def test_extraction_reply_keeps_or_drops(openai_fake, reply, content):
    got, _ = extract(openai_fake, {"k a": "first", "k a b": reply, "k a b c": "third"})
    expected = ["first", "third"] if content is None else ["first", content, "third"]
    assert [d["content"] for d in got] == expected


def test_extraction_keeps_id_metadata_and_base_score(openai_fake):
    base = bm25(*BASE).search("k", 3)
    got, _ = extract(openai_fake, {"k a": "A", "k a b": "B", "k a b c": "C"})
    assert got == [{**b, "content": c} for b, c in zip(base, "ABC")]
    assert [d["metadata"] for d in got] == [{"n": "0"}, {"n": "1"}, {"n": "2"}]


@pytest.mark.parametrize("replies,expected", [
    ({"k a": "A", "k a b": "FAIL", "k a b c": "C"}, ["A", "C"]),  # one failing call drops its document only
    ({"k a": "FAIL", "k a b": "FAIL", "k a b c": "FAIL"}, []),  # every call failing is no error
])
def test_extraction_failed_call_drops_silently(openai_fake, replies, expected):
    got, _ = extract(openai_fake, replies)
    assert [d["content"] for d in got] == expected
    assert len(openai_fake.requests) == 3


@pytest.mark.parametrize("max_concurrency,peak,last", [
    (1, 1, None),
    (0, 1, None),  # raised to 1
    (8, 3, "k a"),  # all three in flight at once; the first document's answer comes last
    (2**64 - 1, 3, "k a"),  # any size is a plain cap
])
def test_extraction_concurrency_and_input_order(openai_fake, max_concurrency, peak, last):
    got, route = extract(openai_fake, {"k a": "A", "k a b": "B", "k a b c": "C"},
                         max_concurrency=max_concurrency, last=last, gather=(peak, 3))
    assert route.peak == peak
    if last:
        assert route.finished[-1] == last
    assert [d["content"] for d in got] == ["A", "B", "C"]


def test_extraction_over_empty_base_calls_no_model(openai_fake):
    r = R.ContextualCompressionRetriever(R.Bm25Index(), R.LlmExtractCompressor(chat(openai_fake)))
    assert r.retrieve("k") == []
    assert openai_fake.requests == []


# -------------------------------------------------------------------------------- embeddings filter

# Against the query vector [1, 0]: a 1.0, t 0.6, b 0.0, z 0.0 (a zero vector), c -1.0, n NaN.
TABLE = {"k": [1.0, 0.0], "k z": [0.0, 0.0], "k b": [0.0, 5.0], "k t": [3.0, 4.0], "k c": [-1.0, 0.0],
         "k n": [math.nan, 1.0], "k a": [2.0, 0.0]}
FILTER_BASE = ("k z", "k b", "k t", "k c", "k n", "k a")  # all of one length: BM25 ties keep this order


@pytest.mark.parametrize("threshold,kept", [
    (0.0, [("k a", 1.0), ("k t", 0.6), ("k z", 0.0), ("k b", 0.0)]),
    (0.6, [("k a", 1.0), ("k t", 0.6)]),  # equal to the threshold is kept
    (0.6000001, [("k a", 1.0)]),
    (1.5, []),
    (-1.5, [("k a", 1.0), ("k t", 0.6), ("k z", 0.0), ("k b", 0.0), ("k c", -1.0)]),  # NaN never passes
])
def test_embeddings_filter_threshold_and_order(threshold, kept):
    emb = Embedder(TABLE)
    base = bm25(*FILTER_BASE)
    assert [d["content"] for d in base.search("k", 10)] == list(FILTER_BASE)
    r = R.ContextualCompressionRetriever(base, R.EmbeddingsFilterCompressor(emb.model(), threshold), 5)
    got = r.retrieve("k", k=10)
    assert [(d["content"], d["score"]) for d in got] == [(c, f32(s)) for c, s in kept]
    assert emb.calls == [["k"], list(FILTER_BASE)]  # the query, then every content in one call


@pytest.mark.parametrize("drop,extra,error", [
    (1, 0, "other: embeddings filter: embedder returned 5 vectors for 6 documents"),
    (6, 0, "other: embeddings filter: embedder returned 0 vectors for 6 documents"),
    (0, 2, None),  # extra vectors are ignored
])
def test_embeddings_filter_vector_count(drop, extra, error):
    emb = Embedder(TABLE, drop=drop, extra=extra)
    r = R.ContextualCompressionRetriever(bm25(*FILTER_BASE), R.EmbeddingsFilterCompressor(emb.model(), 0.5))
    if error is None:
        assert [d["content"] for d in r.retrieve("k", k=10)] == ["k a", "k t"]
    else:
        with pytest.raises(RuntimeError) as e:
            r.retrieve("k", k=10)
        assert str(e.value) == error


def test_embeddings_filter_embedder_error_passes_unchanged():
    def boom(texts):
        raise ValueError("no vectors today")

    r = R.ContextualCompressionRetriever(bm25(*BASE), R.EmbeddingsFilterCompressor(E.FunctionEmbeddings(boom, 2), 0.0))
    with pytest.raises(RuntimeError, match="^other: embed_query: .*no vectors today"):
        r.retrieve("k")


# ----------------------------------------------------------------------------------------- pipelines

def test_pipeline_short_circuit_never_calls_the_model(openai_fake):
    emb = Embedder(TABLE)
    steps = [R.EmbeddingsFilterCompressor(emb.model(), 1.5), R.LlmExtractCompressor(chat(openai_fake))]
    r = R.ContextualCompressionRetriever(bm25(*FILTER_BASE), R.PipelineCompressor(steps))
    assert r.retrieve("k", k=10) == []
    assert len(emb.calls) == 2 and openai_fake.requests == []


def test_nested_pipeline_filters_then_extracts(openai_fake):
    route = Replies(openai_fake, {"k a": "A", "k t": "NO_OUTPUT", "k z": "Z", "k b": "B"}, gather=(2, 4))
    emb = Embedder(TABLE)
    inner = R.PipelineCompressor([R.EmbeddingsFilterCompressor(emb.model(), 0.0)])
    outer = R.PipelineCompressor([inner, R.LlmExtractCompressor(chat(openai_fake), max_concurrency=2)])
    got = R.ContextualCompressionRetriever(bm25(*FILTER_BASE), outer).retrieve("k", k=10)
    # The filter's order and similarity scores, the model's contents; t dropped by the model.
    assert [(d["content"], d["score"]) for d in got] == [("A", 1.0), ("Z", 0.0), ("B", 0.0)]
    assert sorted(route.finished) == ["k a", "k b", "k t", "k z"] and route.peak == 2


def test_empty_pipeline_returns_the_base_unchanged():
    base = bm25(*(f"k {'w ' * i}" for i in range(10)))
    r = R.ContextualCompressionRetriever(base, R.PipelineCompressor([]), over_fetch_factor=3)
    assert r.retrieve("k", k=4) == base.search("k", 12)[:4]


# -------------------------------------------------------------------------------------- over-fetch

@pytest.mark.parametrize("k,factor,asked,returned", [
    ({}, {}, 8, 4),  # k 4 and factor 2 by default
    ({"k": 4}, {"over_fetch_factor": 3}, 12, 4),
    ({"k": 4}, {"over_fetch_factor": 0}, 4, 4),  # factor 0 counts as 1
    ({"k": 15}, {"over_fetch_factor": 2}, 20, 15),  # fewer candidates than asked: all are compressed
    ({"k": 30}, {}, 20, 20),  # the compressor keeps fewer than k: all are returned, nothing refetched
    ({"k": 2**63}, {"over_fetch_factor": 2}, 20, 20),  # k × factor saturates instead of wrapping to 0
    ({"k": 0}, {}, 0, 0),
])
def test_over_fetch(k, factor, asked, returned):
    contents = [f"k {'w ' * i}".strip() for i in range(20)]
    emb = Embedder({"k": [1.0, 0.0], **{c: [1.0, float(i)] for i, c in enumerate(contents)}})
    r = R.ContextualCompressionRetriever(bm25(*contents), R.EmbeddingsFilterCompressor(emb.model(), -1.5), **factor)
    got = r.retrieve("k", **k)
    assert len(got) == returned
    assert emb.calls == ([["k"], contents[:asked]] if asked else [])
    assert [d["content"] for d in got] == contents[:returned]  # similarity falls with i, as BM25 does


# ------------------------------------------------------------------------------------ constructors

def _filter_embedder():
    return E.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)


def _filter():
    return R.EmbeddingsFilterCompressor(_filter_embedder(), 0.0)


CHAT_TEXT = "^model must be OpenAIChat, "
COMPRESSOR_TEXT = "^compressor must be LlmExtractCompressor, EmbeddingsFilterCompressor, or PipelineCompressor$"
EMBEDDINGS_TEXT = "^embeddings must be a Corvane Embeddings type$"
BASE_TEXT = "^base must be a Corvane Retriever$"


@pytest.mark.parametrize("make,exc,text", [
    # LlmExtractCompressor: prompt, then max_concurrency, then llm
    (lambda c: R.LlmExtractCompressor(object()), ValueError, CHAT_TEXT),
    (lambda c: R.LlmExtractCompressor(object(), prompt=3, max_concurrency=-1), TypeError, "^argument 'prompt': "),
    (lambda c: R.LlmExtractCompressor(object(), max_concurrency="8"), TypeError, "^argument 'max_concurrency': "),
    (lambda c: R.LlmExtractCompressor(object(), max_concurrency=-1), OverflowError, None),
    (lambda c: R.LlmExtractCompressor(c, max_concurrency=None), TypeError, "^argument 'max_concurrency': "),
    (lambda c: R.LlmExtractCompressor(), TypeError, "llm"),
    # EmbeddingsFilterCompressor: similarity_threshold, then embeddings
    (lambda c: R.EmbeddingsFilterCompressor(object(), "0.5"), TypeError, "^argument 'similarity_threshold': "),
    (lambda c: R.EmbeddingsFilterCompressor(object(), 0.5), TypeError, EMBEDDINGS_TEXT),
    (lambda c: R.EmbeddingsFilterCompressor(
        E.RetryingEmbeddings(E.FunctionEmbeddings(lambda ts: ts, 1)), 0.5), TypeError, EMBEDDINGS_TEXT),
    (lambda c: R.EmbeddingsFilterCompressor(E.FunctionEmbeddings(lambda ts: ts, 1)), TypeError, "similarity_threshold"),
    # PipelineCompressor: a list, then each step in order
    (lambda c: R.PipelineCompressor((_filter(),)), TypeError, "^argument 'steps': "),
    (lambda c: R.PipelineCompressor([_filter(), R.ContextualCompressionRetriever(R.Bm25Index(), _filter()), 3]),
     TypeError, COMPRESSOR_TEXT),
    # ContextualCompressionRetriever: over_fetch_factor, then base, then compressor
    (lambda c: R.ContextualCompressionRetriever(object(), object(), over_fetch_factor=-1), OverflowError, None),
    (lambda c: R.ContextualCompressionRetriever(object(), object(), over_fetch_factor=1.0), TypeError,
     "^argument 'over_fetch_factor': "),
    (lambda c: R.ContextualCompressionRetriever(object(), object()), TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(_filter(), _filter()), TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(R.EnsembleRetriever([R.Bm25Index(), R.Bm25Index()]), _filter()),
     TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(R.RaceRetriever([R.Bm25Index()]), _filter()), TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(R.HydeRetriever(R.Bm25Index(), c), _filter()), TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(R.MultiVectorRetriever(R.MemoryVectorStore(), _filter_embedder(),
                                                                       R.MemoryDocStore()), _filter()),
     TypeError, BASE_TEXT),
    (lambda c: R.ContextualCompressionRetriever(R.Bm25Index(), R.Bm25Index()), TypeError, COMPRESSOR_TEXT),
    # retrieve
    (lambda c: R.ContextualCompressionRetriever(R.Bm25Index(), _filter()).retrieve(b"q"), TypeError,
     "^argument 'query': "),
    (lambda c: R.ContextualCompressionRetriever(R.Bm25Index(), _filter()).retrieve("q", k=-1), OverflowError, None),
])
def test_constructor_checks(openai_fake, make, exc, text):
    with pytest.raises(exc, match=text):
        make(chat(openai_fake))


def test_accepted_arguments(openai_fake):
    llm = chat(openai_fake)
    emb = E.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)
    store = R.MemoryVectorStore()
    cached = cache.CachedEmbeddings(emb, cache.MemoryEmbeddingCache())
    compressors = [R.LlmExtractCompressor(llm, prompt=None, max_concurrency=0), R.LlmExtractCompressor(llm, ""),
                   R.EmbeddingsFilterCompressor(cached, 1), R.EmbeddingsFilterCompressor(emb, similarity_threshold=-2.5),
                   R.PipelineCompressor([]), R.PipelineCompressor([R.PipelineCompressor([]), R.LlmExtractCompressor(llm)])]
    class Steps(list):
        pass
    compressors.append(R.PipelineCompressor(Steps(compressors)))
    for c in compressors:
        assert R.ContextualCompressionRetriever(R.Bm25Index(), c, over_fetch_factor=2**64 - 1).retrieve("q", 7) == []
    reranking = R.RerankingRetriever(R.VectorRetriever(emb, store), R.CohereReranker("k", base_url="http://127.0.0.1:9"))
    parents = R.ParentDocumentRetriever(splitters.RecursiveCharacterSplitter(), store, emb, R.MemoryDocStore())
    bases = (R.VectorRetriever(emb, store), reranking, R.HybridRetriever([R.Bm25Index(), R.Bm25Index()]), parents,
             R.MultiQueryRetriever(R.Bm25Index(), llm))
    for base in bases:
        R.ContextualCompressionRetriever(base, compressors[0])
    assert R.ContextualCompressionRetriever.retrieve.__text_signature__ == "($self, query, k=4)"
    assert R.LlmExtractCompressor.__text_signature__ == "(llm, prompt=None, max_concurrency=8)"
    assert R.LlmExtractCompressor.__doc__.startswith("LLM-driven extractive compressor \u2014 for each")
