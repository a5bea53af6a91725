"""MemoryCache and SqliteCache from Python and behind OpenAIChat.with_cache against the OpenAI fake:
hits send nothing, any change misses, streams bypass, shared caches and their clear, the layering with
with_retry, the SQLite file, constructor errors."""

import os
import sqlite3

import pytest

from corvane import cache, embeddings, providers
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

USER = [{"role": "user", "content": "hi"}]


def chat(fake, model="gpt-4o"):
    return providers.OpenAIChat("sk-test", model, base_url=fake.base_url)


@pytest.fixture(params=["memory", "sqlite"])
def any_cache(request, tmp_path):
    return cache.MemoryCache() if request.param == "memory" else cache.SqliteCache(str(tmp_path / "c.db"))


def test_hit_sends_nothing_and_returns_the_first_response(openai_fake, any_cache):
    model = chat(openai_fake)
    assert model.with_cache(any_cache) is None
    openai_fake.script(Reply.json(F.chat_completion("first", finish_reason="length", model="gpt-4o-x",
                                                    usage_=F.usage(3, 4))))
    first = model.invoke(USER)
    second = model.invoke(USER)
    assert second == first
    assert first["text"] == "first" and first["finish_reason"] == "length" and first["usage"]["prompt"] == 3
    assert len(openai_fake.requests) == 1


@pytest.mark.parametrize("change", [
    {"messages": [{"role": "user", "content": "hj"}]},
    {"messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "hi"}]},
    {"messages": [{"role": "user", "content": "hi", "cache": True}]},
    {"temperature": 0.5},
    {"max_tokens": 10},
    {"response_format": {"type": "json_object"}},
    {"model": "gpt-4o-mini"},
])
def test_any_change_misses(openai_fake, any_cache, change):
    change = dict(change)
    base = chat(openai_fake)
    base.with_cache(any_cache)
    base.invoke(USER)
    other = chat(openai_fake, change.pop("model", "gpt-4o"))
    other.with_cache(any_cache)
    other.invoke(change.pop("messages", USER), **change)
    assert len(openai_fake.requests) == 2


def test_streams_bypass_the_cache(openai_fake, any_cache):
    model = chat(openai_fake)
    model.with_cache(any_cache)
    model.invoke(USER)
    events = list(model.stream(USER))
    assert events[-1]["type"] == "done"
    assert len(openai_fake.requests) == 2
    model.invoke(USER)  # still the invoke's entry; the stream stored nothing new
    assert len(openai_fake.requests) == 2
    fresh = chat(openai_fake)
    fresh.with_cache(any_cache)
    list(fresh.stream([{"role": "user", "content": "streamed"}]))
    fresh.invoke([{"role": "user", "content": "streamed"}])
    assert len(openai_fake.requests) == 4


def test_two_models_share_one_cache_and_its_clear(openai_fake, any_cache):
    a, b = chat(openai_fake), chat(openai_fake)
    a.with_cache(any_cache)
    b.with_cache(any_cache)
    a.invoke(USER)
    b.invoke(USER)
    assert len(openai_fake.requests) == 1
    assert any_cache.clear() is None
    a.invoke(USER)
    b.invoke(USER)
    assert len(openai_fake.requests) == 2
    assert any_cache.clear() is None and any_cache.clear() is None  # clear of an empty cache


def test_errors_are_not_stored(openai_fake, any_cache):
    model = chat(openai_fake)
    model.with_cache(any_cache)
    openai_fake.script(F.error(400, "bad"))
    with pytest.raises(RuntimeError):
        model.invoke(USER)
    model.invoke(USER)
    model.invoke(USER)
    assert len(openai_fake.requests) == 2


@pytest.mark.parametrize("order", ["retry-then-cache", "cache-then-retry"])
def test_layering_with_retry(openai_fake, order):
    model = chat(openai_fake)
    memo = cache.MemoryCache()
    if order == "retry-then-cache":
        model.with_retry(max_times=3, min_delay_ms=1, max_delay_ms=1, jitter=False)
        model.with_cache(memo)
    else:
        model.with_cache(memo)
        model.with_retry(max_times=3, min_delay_ms=1, max_delay_ms=1, jitter=False)
    openai_fake.script(F.error(503, "busy", "server_error"))
    first = model.invoke(USER)
    assert len(openai_fake.requests) == 2  # the 503 was retried and the answer stored once
    assert model.invoke(USER) == first
    assert len(openai_fake.requests) == 2


@pytest.mark.parametrize("bad", [cache.MemoryEmbeddingCache(), {}, None, "c.db"])
def test_with_cache_refuses_other_objects(openai_fake, bad):
    model = chat(openai_fake)
    with pytest.raises(ValueError) as info:
        model.with_cache(bad)
    assert str(info.value) == "expected MemoryCache or SqliteCache"
    model.invoke(USER)
    model.invoke(USER)
    assert len(openai_fake.requests) == 2  # the object was left unwrapped


def test_with_cache_refuses_a_semantic_cache(openai_fake):
    f = embeddings.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)
    with pytest.raises(ValueError, match="^expected MemoryCache or SqliteCache$"):
        chat(openai_fake).with_cache(cache.SemanticCache(f))


def test_sqlite_file_is_wal_and_keeps_rows(openai_fake, tmp_path):
    path = str(tmp_path / "sub.db")
    model = chat(openai_fake)
    model.with_cache(cache.SqliteCache(path))
    model.invoke(USER)
    model.invoke(USER)  # one row, replaced never: the hit does not write
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert db.execute("SELECT count(*) FROM llm_cache").fetchone()[0] == 1
        cols = [(r[1], r[2], r[3], r[5]) for r in db.execute("PRAGMA table_info(llm_cache)")]
    assert cols == [("key", "TEXT", 0, 1), ("value", "BLOB", 1, 0), ("ts_ms", "INTEGER", 1, 0)]
    again = chat(openai_fake)
    again.with_cache(cache.SqliteCache(path))
    again.invoke(USER)
    assert len(openai_fake.requests) == 1


def test_sqlite_put_replaces_the_row(openai_fake, tmp_path):
    path = str(tmp_path / "c.db")
    model = chat(openai_fake)
    model.with_cache(cache.SqliteCache(path))
    model.invoke(USER)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE llm_cache SET ts_ms = 1, value = x''")  # an undecodable row ...
    with pytest.raises(RuntimeError):
        model.invoke(USER)
    with sqlite3.connect(path) as db:
        db.execute("DELETE FROM llm_cache")
    model.invoke(USER)
    with sqlite3.connect(path) as db:
        [(n, ts)] = db.execute("SELECT count(*), max(ts_ms) FROM llm_cache").fetchall()
    assert n == 1 and ts > 1


def test_in_memory_caches_are_independent(openai_fake):
    one, two = cache.SqliteCache.in_memory(), cache.SqliteCache.in_memory()
    a, b = chat(openai_fake), chat(openai_fake)
    a.with_cache(one)
    b.with_cache(two)
    a.invoke(USER)
    b.invoke(USER)
    assert len(openai_fake.requests) == 2
    one.clear()
    b.invoke(USER)
    assert len(openai_fake.requests) == 2


def test_sqlite_failures(openai_fake, tmp_path):
    with pytest.raises(RuntimeError) as info:
        cache.SqliteCache("a\0b")
    assert str(info.value).startswith("other: ")
    with pytest.raises(RuntimeError) as info:
        cache.SqliteCache(str(tmp_path / "missing" / "dir" / "c.db"))
    assert str(info.value) == "other: unable to open database file"
    with pytest.raises(TypeError, match="argument 'path'"):
        cache.SqliteCache(tmp_path / "c.db")
    # A table dropped behind the cache's back: every statement fails with SQLite's message.
    path = str(tmp_path / "c.db")
    sq = cache.SqliteCache(path)
    model = chat(openai_fake)
    model.with_cache(sq)
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE llm_cache")
    with pytest.raises(RuntimeError, match="^other: no such table: llm_cache$"):
        model.invoke(USER)
    with pytest.raises(RuntimeError, match="^other: no such table: llm_cache$"):
        sq.clear()
    assert openai_fake.requests == []


def test_memory_cache_arguments_and_reprs():
    assert repr(cache.MemoryCache()) == "MemoryCache(...)"
    assert repr(cache.MemoryCache(max_capacity=3)) == "MemoryCache(...)"
    assert repr(cache.SqliteCache.in_memory()) == "SqliteCache(...)"
    with pytest.raises(OverflowError):
        cache.MemoryCache(-1)
    with pytest.raises(TypeError, match="argument 'max_capacity'"):
        cache.MemoryCache("10")
    assert cache.MemoryCache.__text_signature__ == "(max_capacity=10000)"
    assert cache.SqliteCache.__text_signature__ == "(path)"


def test_capacity_bounds_the_entries(openai_fake):
    model = chat(openai_fake)
    model.with_cache(cache.MemoryCache(max_capacity=2))
    for text in ["a", "b", "c", "a", "b", "c"]:
        model.invoke([{"role": "user", "content": text}])
    assert len(openai_fake.requests) >= 4  # three distinct prompts never all fit
    zero = chat(openai_fake)
    zero.with_cache(cache.MemoryCache(max_capacity=0))
    before = len(openai_fake.requests)
    zero.invoke(USER)
    zero.invoke(USER)
    assert len(openai_fake.requests) == before + 2


def test_cached_model_on_runtime_workers(openai_fake, tmp_path):
    """batch_chat runs the calls on runtime workers: SQLite statements then go to the blocking pool."""
    from corvane import agents

    model = chat(openai_fake)
    model.with_cache(cache.SqliteCache(str(tmp_path / "c.db")))
    convos = [[{"role": "user", "content": f"m{i % 5}"}] for i in range(40)]
    first = agents.batch_chat(model, convos, max_concurrency=8)
    second = agents.batch_chat(model, convos, max_concurrency=8)
    assert [r["text"] for r in first] == [r["text"] for r in second] == [f"echo: m{i % 5}" for i in range(40)]
    assert 5 <= len(openai_fake.requests) <= 40
    before = len(openai_fake.requests)
    agents.batch_chat(model, convos, max_concurrency=8)
    assert len(openai_fake.requests) == before
