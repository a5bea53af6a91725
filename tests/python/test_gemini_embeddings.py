"""GeminiEmbeddings against the Gemini fake: requests (task types, output_dimensionality, the
"models/" prefix, the URL), replies and their errors, and construction."""

import pytest

from corvane import embeddings
from openai_support import proxy_recorder  # noqa: F401
from tests.fakes import gemini as F
from tests.fakes.base import Reply
from tests.fakes.openai import vector_for


@pytest.fixture()
def fake(fake_service):
    return fake_service(F.GeminiService)


def embedder(fake, model="text-embedding-004", **kw):
    return embeddings.GeminiEmbeddings("gm-key", model, 8, base_url=fake.url, **kw)


def entries(fake):
    return fake.last_request().json()["requests"]


def entry(text, model="models/text-embedding-004", **extra):
    return {"model": model, "content": {"parts": [{"text": text}]}, **extra}


@pytest.mark.parametrize("kwargs, query, documents", [
    ({}, {"task_type": "RETRIEVAL_QUERY"}, {"task_type": "RETRIEVAL_DOCUMENT"}),
    ({"task_type_query": None}, {}, {"task_type": "RETRIEVAL_DOCUMENT"}),
    ({"task_type_document": None, "task_type_query": "SEMANTIC_SIMILARITY"}, {"task_type": "SEMANTIC_SIMILARITY"}, {}),
    ({"task_type_query": "anything goes"}, {"task_type": "anything goes"}, {"task_type": "RETRIEVAL_DOCUMENT"}),
    ({"output_dimensionality": 4}, {"task_type": "RETRIEVAL_QUERY", "output_dimensionality": 4},
     {"task_type": "RETRIEVAL_DOCUMENT", "output_dimensionality": 4}),
])
def test_requests(fake, kwargs, query, documents):
    emb = embedder(fake, **kwargs)
    dims = kwargs.get("output_dimensionality", 8)
    assert emb.embed_query("q") == vector_for("q", dims)
    assert entries(fake) == [entry("q", **query)]
    assert emb.embed_documents(["a", "bb"]) == [vector_for("a", dims), vector_for("bb", dims)]
    assert entries(fake) == [entry("a", **documents), entry("bb", **documents)]


def test_url_model_path_and_headers(fake):
    for model in ("text-embedding-004", "models/text-embedding-004"):
        emb = embeddings.GeminiEmbeddings("gm-key", model, 8, base_url=fake.url + "///")
        emb.embed_documents(["x"])
        req = fake.last_request()
        assert req.path == "/v1beta/models/text-embedding-004:batchEmbedContents?key=gm-key"
        assert req.header("accept") == "application/json" and req.header("Authorization") is None
        assert entries(fake)[0]["model"] == "models/text-embedding-004"
        assert emb.name == model and repr(emb) == f"GeminiEmbeddings(model='{model}', dimensions=8)"


def test_empty_list_sends_nothing(fake):
    assert embedder(fake).embed_documents([]) == []
    assert fake.requests == []


@pytest.mark.parametrize("reply, query, documents", [
    ({"embeddings": []}, "provider error: embed_query: empty result",
     "provider error: embeddings: expected 2 vectors, got 0"),
    ({"embeddings": [{"values": [1, 2]}, {"values": [3, 4.5]}]}, "provider error: embeddings: expected 1 vectors, got 2",
     [[1.0, 2.0], [3.0, 4.5]]),
    ({"embeddings": [{"values": [1, "x", 0.1, None, True]}]}, [1.0, 0.10000000149011612],
     "provider error: embeddings: expected 2 vectors, got 1"),
    ({"embeddings": [{"values": []}]}, [], "provider error: embeddings: expected 2 vectors, got 1"),
    ({"embeddings": [{"values": [1, 2]}, {}]}, *["provider error: gemini embed: missing `values`"] * 2),
    ({"embeddings": [{"values": "1,2"}]}, *["provider error: gemini embed: missing `values`"] * 2),
    ({"embedding": {"values": [1]}}, *["provider error: gemini embed: missing `embeddings`"] * 2),
    ([{"values": [1]}], *["provider error: gemini embed: missing `embeddings`"] * 2),
])
def test_replies(fake, reply, query, documents):
    emb = embedder(fake)
    for call, want in ((lambda: emb.embed_query("q"), query), (lambda: emb.embed_documents(["a", "b"]), documents)):
        fake.script(Reply.json(reply))
        if isinstance(want, str):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == want
        else:
            assert call() == want


@pytest.mark.parametrize("reply, text", [
    (F.error(503, "The model is overloaded."),
     'provider error: gemini embed 503 Service Unavailable: {"error":{"code":503,"message":"The model is '
     'overloaded.","status":"UNAVAILABLE"}}'),
    (F.error(429, "quota", [("Retry-After", "3")]), "rate limited"),
    (Reply.text("no json"), "provider error: decode: *"),
])
def test_errors(fake, reply, text):
    fake.script(reply)
    with pytest.raises(RuntimeError) as info:
        embedder(fake).embed_query("q")
    if text.endswith("*"):
        assert str(info.value).startswith(text[:-1])
    else:
        assert str(info.value) == text


def test_default_endpoint_hides_the_key(proxy_recorder):
    with pytest.raises(RuntimeError) as info:
        embeddings.GeminiEmbeddings("gm-secret", "text-embedding-004", 768).embed_query("q")
    assert str(info.value).startswith("provider error: send: https://generativelanguage.googleapis.com/v1beta/models/")
    assert "gm-secret" not in str(info.value)
    assert proxy_recorder.heads[-1].startswith("CONNECT generativelanguage.googleapis.com:443 ")


def test_construction():
    assert embeddings.GeminiEmbeddings.__text_signature__ == (
        "(api_key, model, dimensions, base_url=None, timeout_s=120, task_type_document=..., task_type_query=..., "
        "output_dimensionality=None)")
    e = embeddings.GeminiEmbeddings("k", "m", 768, None, 30, None, None, 256)
    assert (e.dimensions, repr(e)) == (256, "GeminiEmbeddings(model='m', dimensions=256)")
    assert embeddings.GeminiEmbeddings("k", "m", 0, output_dimensionality=None).dimensions == 0


@pytest.mark.parametrize("kwargs, exc, arg", [
    ({"dimensions": None}, TypeError, "dimensions"),
    ({"dimensions": -1}, OverflowError, None),
    ({"timeout_s": -1}, OverflowError, None),
    ({"timeout_s": None}, TypeError, "timeout_s"),
    ({"output_dimensionality": -5}, OverflowError, None),
    ({"task_type_query": 1}, TypeError, "task_type_query"),
    ({"base_url": 1}, TypeError, "base_url"),
])
def test_constructor_errors(kwargs, exc, arg):
    with pytest.raises(exc) as info:
        embeddings.GeminiEmbeddings(**{"api_key": "k", "model": "m", "dimensions": 8, **kwargs})
    assert type(info.value) is exc
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")
