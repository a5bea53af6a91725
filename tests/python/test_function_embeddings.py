"""embeddings.FunctionEmbeddings (its Python method and its interface operations, reached through
embed_documents_concurrent) and embeddings.embed_documents_concurrent."""

import struct

import pytest

from corvane import embeddings, providers
from inflight_support import InFlight
from openai_support import fake_mod as F, openai_fake  # noqa: F401

REFUSED = (
    "expected a corvane embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
    "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / FallbackEmbeddings / "
    "RaceEmbeddings / TimeoutEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Recorder:
    """A callable that records its calls and answers each text "n" with [n, n + 0.5]. So that the
    test, not the machine's speed, sets the order and overlap of the calls (off the interpreter
    lock, a minute at most): chunks larger than `small` texts wait until a smaller one has finished;
    with `gather` = (n, total), calls in flight are gathered as for a check of a bound (InFlight)."""

    def __init__(self, small=None, gather=None, drop=0):
        self.calls = []
        self.finished = []
        self.flight = InFlight(gather)
        self.small = small
        self.drop = drop

    @property
    def peak(self):
        return self.flight.peak

    def __call__(self, *args, **kwargs):
        assert len(args) == 1 and not kwargs and type(args[0]) is list
        texts = args[0]
        with self.flight.cond:
            self.calls.append(list(texts))
        with self.flight:
            if self.small is not None and len(texts) > self.small:
                self.flight.wait_for(lambda: any(k <= self.small for k in self.finished))
            with self.flight.cond:
                self.finished.append(len(texts))
        return [[float(t), float(t) + 0.5] for t in texts[self.drop:]]


class Outer:
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")


def raising(exc):
    def f(texts):
        raise exc
    return f


async def coroutine_func(texts):
    return [[1.0]]


# func, exception of the Python method (type, text or None), message of the interface operation
FAILURES = [
    (raising(ValueError("x")), (ValueError, "x"), "ValueError: x"),
    (raising(Outer.Unprintable()), (Outer.Unprintable, None), "Outer.Unprintable: <exception str() failed>"),
    (lambda t: ([1.0],), (TypeError, "expected list[list[float]]"), "expected list[list[float]]"),
    (lambda t: None, (TypeError, "expected list[list[float]]"), "expected list[list[float]]"),
    (coroutine_func, (TypeError, "expected list[list[float]]"), "expected list[list[float]]"),
    (lambda t: ["abc"], (TypeError, "'str' object cannot be converted to 'Sequence'"),
     "TypeError: 'str' object cannot be converted to 'Sequence'"),
    (lambda t: [5], (TypeError, "'int' object cannot be converted to 'Sequence'"),
     "TypeError: 'int' object cannot be converted to 'Sequence'"),
    (lambda t: [[1.0, "x"]], (TypeError, "must be real number, not str"), "TypeError: must be real number, not str"),
    (None, (TypeError, "'NoneType' object is not callable"), "TypeError: 'NoneType' object is not callable"),
]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("func, raised, message", FAILURES)
def test_failures_on_both_roads(func, raised, message):
    emb = embeddings.FunctionEmbeddings(func, 4)
    exc, text = raised
    with pytest.raises(exc) as err:
        emb.embed_query("q")
    assert type(err.value) is exc
    if text is not None:
        assert str(err.value) == text
    for _ in range(2):  # nothing pending, and the object works the same way again
        with pytest.raises(RuntimeError) as err:
            embeddings.embed_documents_concurrent(emb, ["a", "b"])
        assert str(err.value) == f"other: embed_documents: {message}"


def test_empty_result():
    emb = embeddings.FunctionEmbeddings(lambda t: [], 4)
    with pytest.raises(IndexError, match="list index out of range"):
        emb.embed_query("q")
    with pytest.raises(RuntimeError, match=r"^other: embed_documents_concurrent: expected 1 embeddings, got 0$"):
        embeddings.embed_documents_concurrent(emb, ["a"])


def test_embed_query_values():
    seen = []
    emb = embeddings.FunctionEmbeddings(lambda t: seen.append(t) or [[0.1, 1, 2.5], [9.0]], 768, "mine")
    assert emb.embed_query("") == [f32(0.1), 1.0, 2.5] and f32(0.1) != 0.1
    assert seen == [[""]]
    assert emb.dimensions == 768 and emb.name == "mine"
    assert embeddings.FunctionEmbeddings(lambda t: [(3, 4.0)], 2).embed_query("x") == [3.0, 4.0]
    assert not hasattr(emb, "embed_documents")


@pytest.mark.parametrize("args, kwargs, result", [
    ((None, 3), {}, "FunctionEmbeddings(name='custom', dimensions=3)"),
    ((None, 0), {"name": ""}, "FunctionEmbeddings(name='', dimensions=0)"),
    ((), {"func": None, "dimensions": 2**64 - 1, "name": "it's"}, "FunctionEmbeddings(name='it's', dimensions=18446744073709551615)"),
    ((None, -1), {}, OverflowError),
    ((None, 2**64), {}, OverflowError),
    ((None, "3"), {}, TypeError),
    ((None, 3, None), {}, TypeError),
    ((None,), {}, TypeError),
])
def test_constructor(args, kwargs, result):
    if isinstance(result, str):
        assert repr(embeddings.FunctionEmbeddings(*args, **kwargs)) == result
    else:
        with pytest.raises(result):
            embeddings.FunctionEmbeddings(*args, **kwargs)


def test_chunks_in_order_when_the_last_finishes_first():
    rec = Recorder(small=500)
    texts = [str(i) for i in range(2500)]
    out = embeddings.embed_documents_concurrent(embeddings.FunctionEmbeddings(rec, 2), texts)
    assert sorted(len(c) for c in rec.calls) == [452, 1024, 1024]
    assert rec.finished[0] == 452 and rec.peak <= 3
    assert sorted(rec.calls, key=lambda c: int(c[0])) == [texts[:1024], texts[1024:2048], texts[2048:]]
    assert out == [[float(i), i + 0.5] for i in range(2500)]


@pytest.mark.parametrize("chunk_size, max_concurrency, calls, peak", [
    (0, 4, [10], 1),
    (1, 0, [1] * 10, 1),
    (1, 3, [1] * 10, 3),
    (4, 8, [2, 4, 4], 3),
])
def test_chunking_and_bound(chunk_size, max_concurrency, calls, peak):
    rec = Recorder(gather=(peak, len(calls)))
    texts = [str(i) for i in range(10)]
    out = embeddings.embed_documents_concurrent(embeddings.FunctionEmbeddings(rec, 2), texts, chunk_size,
                                                max_concurrency)
    assert sorted(len(c) for c in rec.calls) == calls and rec.peak == peak
    assert [v[0] for v in out] == [float(i) for i in range(10)]


def test_empty_texts_call_nothing():
    rec = Recorder()
    assert embeddings.embed_documents_concurrent(embeddings.FunctionEmbeddings(rec, 2), []) == []
    assert rec.calls == []


def test_count_mismatch():
    emb = embeddings.FunctionEmbeddings(Recorder(drop=1), 2)
    with pytest.raises(RuntimeError) as err:
        embeddings.embed_documents_concurrent(emb, [str(i) for i in range(10)])
    assert str(err.value) == "other: embed_documents_concurrent: expected 10 embeddings, got 9"


def test_provider_embedder(openai_fake):
    emb = providers_embeddings(openai_fake)
    texts = ["a", "b", "c", "d", "e"]
    out = embeddings.embed_documents_concurrent(emb, tuple(texts), chunk_size=2, max_concurrency=2)
    assert len(openai_fake.requests) == 3
    assert out == [F.vector_for(t, 8) for t in texts]


def providers_embeddings(fake):
    return embeddings.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 8, base_url=fake.base_url)


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("bad", "abc"), {}, TypeError, "argument 'texts': "),
    (("bad", ["a"], -1), {}, OverflowError, ""),
    (("bad", ["a"], None), {}, TypeError, "argument 'chunk_size': "),
    (("bad", ["a"], 1, -1), {}, OverflowError, ""),
    (("bad", ["a"]), {"max_concurrency": None}, TypeError, "argument 'max_concurrency': "),
    (("bad", ["a", 1]), {}, TypeError, "argument 'texts': "),
    (("bad", ["a"]), {}, TypeError, REFUSED),
    ((providers.ChatStream, ["a"]), {}, TypeError, REFUSED),
])
def test_argument_errors_in_order(args, kwargs, exc, text):
    with pytest.raises(exc) as err:
        embeddings.embed_documents_concurrent(*args, **kwargs)
    assert type(err.value) is exc and str(err.value).startswith(text)
    if text == REFUSED:
        assert str(err.value) == REFUSED


def test_signature_and_docs():
    assert embeddings.embed_documents_concurrent.__text_signature__ == \
        "(embedder, texts, chunk_size=1024, max_concurrency=4)"
    assert embeddings.embed_documents_concurrent.__doc__.startswith("Embed `texts` in concurrent chunks.")
    assert embeddings.FunctionEmbeddings.__text_signature__ == '(func, dimensions, name="custom")'
    assert embeddings.FunctionEmbeddings.__doc__.endswith(
        "Wraps a Python callable as an `Embeddings` provider. The callable receives a\n"
        "`list[str]` and must return a `list[list[float]]` of matching length.")
    assert embeddings.FunctionEmbeddings.embed_query.__doc__ == \
        "Embed a single query \u2014 used by `VectorRetriever`. Useful to test."
