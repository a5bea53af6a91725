"""Content keys and stored bytes against the independent reference of cache_support: the rows that
SqliteCache writes for OpenAIChat calls, read with sqlite3, and every decode fault of a stored row."""

import math
import sqlite3
import struct

import pytest

from cache_support import embedding_key, llm_key, s, stored_response, stored_vector
from corvane import cache, embeddings, providers
from openai_support import openai_fake  # noqa: F401


def rows(path, table="llm_cache"):
    with sqlite3.connect(path) as db:
        return db.execute(f"SELECT key, value, ts_ms FROM {table}").fetchall()


@pytest.fixture()
def cached_model(openai_fake, tmp_path):
    path = str(tmp_path / "c.db")
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    model.with_cache(cache.SqliteCache(path))
    return model, path


TEXTS = ["hi", "", "ctl \x00\x01\x1f\x7f \b\t\n\f\r \"q\" \\ /", "non-ASCII: é ß 中文 🙂"]


@pytest.mark.parametrize("messages", [
    [],
    [{"role": "user", "content": t} for t in TEXTS],
    [{"role": "system", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]},
     {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://x/y.png"}},
                                  {"type": "image", "image": {"media_type": "image/png", "data": "iVBOR"}}],
      "cache": True},
     {"role": "assistant", "content": "ok"}, {"role": "tool", "content": "42"}],
])
@pytest.mark.parametrize("options", [
    {}, {"temperature": 0.7}, {"temperature": 1}, {"temperature": 1e-7}, {"temperature": 1.5e13},
    {"temperature": -0.0}, {"temperature": float("nan")}, {"temperature": 1e-6, "max_tokens": 7},
    {"response_format": {"type": "json_schema", "b": [1, 2.5, 1e20, -0.0, None, True], "a": "é\n"}},
])
def test_row_key_and_value_match_the_reference(cached_model, openai_fake, messages, options):
    model, path = cached_model
    reply = model.invoke(messages, **options)
    [(key, value, ts_ms)] = rows(path)
    assert key == llm_key("gpt-4o", messages, **options)
    last = messages[-1]["content"] if messages else ""
    text = "echo: " + (last if isinstance(last, str) else "".join(p.get("text", "") for p in last))
    assert reply["text"] == text
    usage = reply["usage"]
    assert value == stored_response(text, "gpt-4o", usage=(usage["prompt"], usage["completion"],
                                                          usage["total"], 0, 0))
    assert ts_ms > 1_700_000_000_000


def test_nan_temperature_keys_like_none_and_one_like_one_point_zero(cached_model, openai_fake):
    model, path = cached_model
    user = [{"role": "user", "content": "hi"}]
    model.invoke(user, temperature=float("nan"))
    model.invoke(user)
    model.invoke(user, temperature=1)
    model.invoke(user, temperature=1.0)
    assert len(openai_fake.requests) == 2
    assert len(rows(path)) == 2


def test_embedding_rows_match_the_reference(tmp_path):
    path = str(tmp_path / "e.db")
    f = embeddings.FunctionEmbeddings(lambda ts: [[len(t), 0.1, -0.0] for t in ts], 3, name="ns")
    cache.CachedEmbeddings(f, cache.SqliteEmbeddingCache(path)).embed_documents(["a", "é"])
    got = sorted(rows(path, "embedding_cache"))
    want = sorted([(embedding_key("ns", "a"), stored_vector([1, 0.1, -0.0])),
                   (embedding_key("ns", "é"), stored_vector([1, 0.1, -0.0]))])
    assert [(k, v) for k, v, _ in got] == want
    assert embedding_key("ab", "c") != embedding_key("a", "bc")


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


GOOD = stored_response("hi", "m")
TAIL = GOOD[4 + 8 + 12 + 10:]  # from the tool-call count on

FAULTS = [
    (b"", "io error: unexpected end of file"),
    (GOOD[:-1], "io error: unexpected end of file"),
    (GOOD[:3], "io error: unexpected end of file"),
    (u32(1) + u64(1) + s("text") + u64(100) + b"hi", "io error: unexpected end of file"),
    (u32(4) + GOOD[4:], "invalid value: integer `4`, expected variant index 0 <= i < 4"),
    (GOOD[:42] + b"\x02" + GOOD[43:], "tag for enum is not valid, found 2"),
    (GOOD[:44] + b"\x05" + GOOD[45:], "invalid u8 while decoding bool, expected 0 or 1, found 5"),
    (GOOD[:45] + u32(9) + GOOD[49:], "invalid value: integer `9`, expected variant index 0 <= i < 5"),
    (u32(1) + u64(1) + s("text") + s(b"\xc3(") + TAIL, "string is not valid utf8: invalid utf-8 sequence from index 0"),
    (u32(1) + u64(1) + s("audio") + s("x") + TAIL, "unknown content part variant `audio`, expected `text` or `image`"),
    (u32(1) + u64(1) + s("image") + s("file") + s("x") + TAIL,
     "unknown image source variant `file`, expected `url` or `base64`"),
    (u32(1) + u64(1 << 40) + (s("text") + s("x")) * 8, "io error: unexpected end of file"),
    (u32(2) + u64(0) + u64(1) + s("id") + s("f") + (b"\x07" + u64(1)) * 200,
     "tool-call arguments nested deeper than 128 levels"),
    (u32(2) + u64(0) + u64(1) + s("id") + s("f") + b"\x09", "invalid tool-call argument value tag 9"),
    (u32(2) + u64(0) + u64(1) + s("id") + s("f") + b"\x08" + u64(2) + s("k") + b"\x00" + s("k") + b"\x01",
     "duplicate key `k` in tool-call arguments"),
]


@pytest.mark.parametrize("value, text", FAULTS)
def test_every_decode_fault_reaches_python_and_the_row_stays(cached_model, openai_fake, value, text):
    model, path = cached_model
    user = [{"role": "user", "content": "hi"}]
    model.invoke(user)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE llm_cache SET value = ?", (value,))
    with pytest.raises(RuntimeError) as info:
        model.invoke(user)
    assert str(info.value) == "other: " + text
    assert rows(path)[0][1] == value
    assert len(openai_fake.requests) == 1


def test_bytes_after_the_model_are_ignored(cached_model, openai_fake):
    model, path = cached_model
    user = [{"role": "user", "content": "hi"}]
    model.invoke(user)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE llm_cache SET value = ?", (stored_response("stored", "other-model") + b"junk",))
    reply = model.invoke(user)
    assert (reply["text"], reply["model"]) == ("stored", "other-model")
    assert len(openai_fake.requests) == 1
