"""CachedEmbeddings over OpenAIEmbeddings (against the fake) and FunctionEmbeddings, on both embedding
caches: one request for the misses, the count check, stored blobs, time to live, namespaces, the
order of the argument checks."""

import sqlite3
import time

import pytest

from cache_support import embedding_key, stored_vector
from corvane import cache, embeddings
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401


def openai_emb(fake, model="text-embedding-3-small"):
    return embeddings.OpenAIEmbeddings("sk-test", model, 8, base_url=fake.base_url)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        return [[float(len(t)), 0.5] for t in texts]


@pytest.fixture(params=["memory", "sqlite"])
def backend(request, tmp_path):
    return cache.MemoryEmbeddingCache() if request.param == "memory" else cache.SqliteEmbeddingCache(str(tmp_path / "e.db"))


def sent_inputs(fake):
    return [r.json()["input"] for r in fake.requests]


def test_misses_go_in_one_request_and_repeat_as_hits(openai_fake, backend):
    ce = cache.CachedEmbeddings(openai_emb(openai_fake), backend)
    first = ce.embed_documents(["a", "b", "a"])
    assert sent_inputs(openai_fake) == [["a", "b", "a"]]
    assert first[0] == first[2] == pytest.approx(F.vector_for("a", 8))
    assert ce.embed_documents(["b", "a"]) == [first[1], first[0]]
    assert ce.embed_query("a") == first[0]
    assert len(openai_fake.requests) == 1
    ce.embed_documents(["x", "b"])
    assert sent_inputs(openai_fake)[-1] == ["x"]
    ce.embed_query("q")
    assert ce.embed_documents(["q"]) == [ce.embed_query("q")]
    assert len(openai_fake.requests) == 3
    assert ce.embed_documents([]) == []
    assert len(openai_fake.requests) == 3


def test_a_count_mismatch_stores_nothing(openai_fake, backend):
    # A hosted model refuses a short reply itself; a function that drops a vector meets the cache's check.
    ce = cache.CachedEmbeddings(openai_emb(openai_fake), backend)
    openai_fake.script(Reply.json(F.embeddings_reply([[1.0] * 8, [2.0] * 8])))
    with pytest.raises(RuntimeError, match="^provider error: embeddings: expected 3 vectors, got 2$"):
        ce.embed_documents(["a", "b", "c"])
    ce.embed_documents(["a", "b", "c"])
    assert sent_inputs(openai_fake) == [["a", "b", "c"], ["a", "b", "c"]]
    calls = []

    def drops_one_at_first(texts):
        calls.append(list(texts))
        rows = [[float(len(t)), 0.5] for t in texts]
        return rows[:-1] if len(calls) == 1 else rows

    fe = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(drops_one_at_first, 2), backend)
    with pytest.raises(RuntimeError) as info:
        fe.embed_documents(["x", "y", "z"])
    assert str(info.value) == "other: CachedEmbeddings: inner returned 2 embeddings for 3 texts"
    fe.embed_documents(["x", "y", "z"])
    assert calls == [["x", "y", "z"]] * 2


def test_inner_errors_pass_through_and_store_nothing(openai_fake, backend):
    ce = cache.CachedEmbeddings(openai_emb(openai_fake), backend)
    openai_fake.script(F.error(400, "nope"))
    with pytest.raises(RuntimeError, match="400"):
        ce.embed_query("a")
    ce.embed_query("a")
    assert len(openai_fake.requests) == 2


@pytest.mark.parametrize("blob, outcome, calls", [
    (b"\x00" * 6, "other: embedding blob not a multiple of 4 bytes: got 6", []),
    (stored_vector([1.5, -2.0]), [1.5, -2.0], []),
    # A vector of another width (another embedder of this name wrote it) is a miss, the row stays,
    # and the fresh vector is kept apart from it: the second lookup hits that one.
    (b"", [1.0, 0.5], [["t"]]),
    (stored_vector([1.5, -2.0, 3.0]), [1.0, 0.5], [["t"]]),
])
def test_stored_blobs(tmp_path, blob, outcome, calls):
    path = str(tmp_path / "e.db")
    rec = Recorder()
    ce = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2, name="ns"), cache.SqliteEmbeddingCache(path))
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO embedding_cache VALUES (?, ?, 0)", (embedding_key("ns", "t"), blob))
    for call in (lambda: ce.embed_query("t"), lambda: ce.embed_documents(["t"])[0]):
        if isinstance(outcome, str):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == outcome
        else:
            assert call() == outcome
    assert rec.calls == calls
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT key, value FROM embedding_cache").fetchall()
    assert (embedding_key("ns", "t"), blob) in rows
    assert len(rows) == 1 + len(calls)


@pytest.mark.parametrize("first", [256, 1536])
def test_one_name_two_widths_share_a_cache(openai_fake, backend, first):
    # Two widths of one hosted model behind one cache: each gets vectors of its own width, and a
    # second embedder of either width is served from the cache without a request.
    def cached(width):
        inner = embeddings.OpenAIEmbeddings("sk-test", "text-embedding-3-large", width, base_url=openai_fake.base_url,
                                            override_dimensions=width)
        return cache.CachedEmbeddings(inner, backend)

    widths = [first, 1792 - first]
    got = {}
    for width in widths:
        ce = cached(width)
        got[width] = (ce.embed_query("t"), ce.embed_documents(["t", "u"]))
        assert [len(got[width][0])] + [len(v) for v in got[width][1]] == [width] * 3
        assert got[width][1][0] == got[width][0]
    assert [r.json()["dimensions"] for r in openai_fake.requests] == [widths[0]] * 2 + [widths[1]] * 2
    for width in reversed(widths):
        again = cached(width)
        assert (again.embed_query("t"), again.embed_documents(["t", "u"])) == got[width]
    assert len(openai_fake.requests) == 4


def test_time_to_live(monkeypatch):
    rec = Recorder()
    ce = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), cache.MemoryEmbeddingCache(ttl_s=1))
    ce.embed_query("a")
    ce.embed_query("a")
    assert len(rec.calls) == 1
    time.sleep(1.05)
    ce.embed_query("a")
    assert len(rec.calls) == 2
    never = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), cache.MemoryEmbeddingCache(ttl_s=0))
    never.embed_query("b")
    never.embed_query("b")
    assert rec.calls[-2:] == [["b"], ["b"]]


def test_namespaces_follow_the_inner_name(openai_fake):
    shared = cache.MemoryEmbeddingCache()
    rec_a, rec_b, rec_c = Recorder(), Recorder(), Recorder()
    a = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec_a, 2, name="same"), shared)
    b = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec_b, 2, name="same"), shared)
    c = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec_c, 2, name="other"), shared)
    a.embed_query("t")
    b.embed_query("t")
    c.embed_query("t")
    assert (rec_a.calls, rec_b.calls, rec_c.calls) == ([["t"]], [], [["t"]])
    assert (a.name, a.dimensions, repr(c)) == ("same", 2, "CachedEmbeddings(model='other', dimensions=2)")
    shared.clear()
    b.embed_query("t")
    assert rec_b.calls == [["t"]]
    o = cache.CachedEmbeddings(openai_emb(openai_fake, "m-3"), shared)
    assert repr(o) == "CachedEmbeddings(model='m-3', dimensions=8)"


def test_sqlite_file_keeps_entries_across_opens(tmp_path):
    path = str(tmp_path / "e.db")
    rec = Recorder()
    cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), cache.SqliteEmbeddingCache(path)).embed_query("t")
    again = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), cache.SqliteEmbeddingCache(path))
    assert again.embed_query("t") == [1.0, 0.5]
    assert rec.calls == [["t"]]
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    one, two = cache.SqliteEmbeddingCache.in_memory(), cache.SqliteEmbeddingCache.in_memory()
    cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), one).embed_query("u")
    cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), two).embed_query("u")
    assert rec.calls[-2:] == [["u"], ["u"]]


def test_argument_checks():
    f = embeddings.FunctionEmbeddings(Recorder(), 2)
    fallback = embeddings.FallbackEmbeddings([f])
    emb_text = ("embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
                "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings")
    cases = [
        ((fallback, cache.MemoryCache()), "cache must be MemoryEmbeddingCache or SqliteEmbeddingCache"),
        ((f, None), "cache must be MemoryEmbeddingCache or SqliteEmbeddingCache"),
        ((fallback, cache.MemoryEmbeddingCache()), emb_text),
        ((cache.CachedEmbeddings(f, cache.MemoryEmbeddingCache()), cache.MemoryEmbeddingCache()), emb_text),
    ]
    for args, text in cases:
        with pytest.raises(TypeError) as info:
            cache.CachedEmbeddings(*args)
        assert str(info.value) == text
    with pytest.raises(ValueError) as info:
        cache.MemoryEmbeddingCache(ttl_s=31536000001)
    assert str(info.value) == "ttl_s must be at most 31536000000 seconds"
    cache.MemoryEmbeddingCache(ttl_s=31536000000)
    with pytest.raises(OverflowError):
        cache.MemoryEmbeddingCache(max_capacity=-1)
    with pytest.raises(TypeError, match="argument 'ttl_s'"):
        cache.MemoryEmbeddingCache(ttl_s="1")
    ce = cache.CachedEmbeddings(f, cache.MemoryEmbeddingCache())
    with pytest.raises(TypeError, match="argument 'texts'"):
        ce.embed_documents("ab")
    assert repr(cache.MemoryEmbeddingCache()) == "MemoryEmbeddingCache()"
    assert repr(cache.SqliteEmbeddingCache.in_memory()) == "SqliteEmbeddingCache()"
    assert cache.MemoryEmbeddingCache.__text_signature__ == "(max_capacity=100000, ttl_s=None)"


def test_cached_embeddings_serve_other_classes():
    rec = Recorder()
    ce = cache.CachedEmbeddings(embeddings.FunctionEmbeddings(rec, 2), cache.MemoryEmbeddingCache())
    out = embeddings.embed_documents_concurrent(ce, ["a", "bb", "a"], 2)
    assert out == [[1.0, 0.5], [2.0, 0.5], [1.0, 0.5]]
    ce.embed_documents(["a", "bb"])
    assert sum(len(c) for c in rec.calls) <= 3
