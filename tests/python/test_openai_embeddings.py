"""OpenAIEmbeddings, tei_embeddings and together_embeddings against the OpenAI fake."""

import pytest

from corvane import embeddings
from openai_support import Reply, fake_mod as F, openai_fake, proxy_recorder  # noqa: F401


def embedder(fake, **kw):
    return embeddings.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 8, base_url=fake.base_url, **kw)


def test_embed_documents_and_query(openai_fake):
    e = embedder(openai_fake)
    assert e.embed_documents(["alpha", "beta", "gamma"]) == [F.vector_for(t, 8) for t in ("alpha", "beta", "gamma")]
    req = openai_fake.last_request()
    assert req.route == "/v1/embeddings"
    assert req.header("Authorization") == "Bearer sk-test"
    assert req.header("OpenAI-Organization") is None
    assert req.body == b'{"input":["alpha","beta","gamma"],"model":"text-embedding-3-small"}'
    assert e.embed_query("") == F.vector_for("", 8)
    assert openai_fake.last_request().json()["input"] == [""]
    assert e.embed_documents(("a", "b")) == [F.vector_for("a", 8), F.vector_for("b", 8)]


def test_empty_list_sends_nothing(openai_fake):
    assert embedder(openai_fake).embed_documents([]) == []
    assert openai_fake.requests == []


@pytest.mark.parametrize("data, vectors", [
    # Placed by "index" when every item has one; non-numbers are left out.
    ([{"index": 1, "embedding": [0.5, "x", 1, -2]}, {"index": 0, "embedding": [0.25]}], [[0.25], [0.5, 1.0, -2.0]]),
    ([{"index": 0, "embedding": [1]}, {"index": 1, "embedding": [2]}], [[1.0], [2.0]]),
    # List order when one item has none.
    ([{"index": 1, "embedding": [1]}, {"embedding": [2]}], [[1.0], [2.0]]),
    ([{"index": None, "embedding": [1]}, {"index": 0, "embedding": [2]}], [[1.0], [2.0]]),
])
def test_reply_order_and_values(openai_fake, data, vectors):
    openai_fake.script(Reply.json({"data": data}))
    assert embedder(openai_fake).embed_documents(["a", "b"]) == vectors
    openai_fake.script(Reply.json({"data": [{"embedding": [0.1]}]}))
    assert embedder(openai_fake).embed_query("q") == [pytest.approx(0.1, rel=1e-7)]  # an f32, widened


@pytest.mark.parametrize("data, text", [
    ([{"index": 0, "embedding": [1]}], "provider error: embeddings: expected 2 vectors, got 1"),
    ([{"embedding": [1]}] * 3, "provider error: embeddings: expected 2 vectors, got 3"),
    ([], "provider error: embeddings: expected 2 vectors, got 0"),
    ([{"index": 1, "embedding": [1]}, {"index": 1, "embedding": [2]}],
     "provider error: embeddings: `index` 1 out of range or repeated"),
    ([{"index": 0, "embedding": [1]}, {"index": 2, "embedding": [2]}],
     "provider error: embeddings: `index` 2 out of range or repeated"),
    ([{"index": 0, "embedding": [1]}, {"index": "1", "embedding": [2]}],
     'provider error: embeddings: `index` "1" out of range or repeated'),
])
def test_short_long_and_misnumbered_replies_fail(openai_fake, data, text):
    openai_fake.script(Reply.json({"data": data}))
    with pytest.raises(RuntimeError) as info:
        embedder(openai_fake).embed_documents(["a", "b"])
    assert str(info.value) == text


def test_override_dimensions(openai_fake):
    e = embedder(openai_fake, override_dimensions=4)
    assert (e.dimensions, repr(e)) == (4, "OpenAIEmbeddings(model='text-embedding-3-small', dimensions=4)")
    assert len(e.embed_query("x")) == 4
    assert openai_fake.last_request().json()["dimensions"] == 4
    plain = embeddings.OpenAIEmbeddings("k", "m", 1536, openai_fake.base_url)
    assert plain.dimensions == 1536 and len(plain.embed_query("x")) == 8  # the width is never checked
    assert "dimensions" not in openai_fake.last_request().json()


@pytest.mark.parametrize("reply, text", [
    (Reply.text('{"error":{"message":"bad input"}}', 400, "application/json"),
     'provider error: embeddings 400 Bad Request: {"error":{"message":"bad input"}}'),
    (F.error(429, "slow down"), "rate limited"),
    (Reply.text("nope"), "provider error: decode: *"),
    (Reply.json({"object": "list"}), "provider error: embeddings: missing `data`"),
    (Reply.json({"data": [{"embedding": [1]}, {"index": 1}]}), "provider error: embeddings: missing `embedding`"),
    (Reply.json({"data": []}), "provider error: embed_query: empty result"),
])
def test_errors(openai_fake, reply, text):
    openai_fake.script(reply)
    e = embedder(openai_fake)
    with pytest.raises(RuntimeError) as info:
        e.embed_query("x")
    assert str(info.value).startswith(text[:-1]) if text.endswith("*") else str(info.value) == text
    assert len(e.embed_query("x")) == 8  # still usable


def test_a_query_answered_with_two_vectors_fails(openai_fake):
    openai_fake.script(Reply.json({"data": [{"embedding": [1]}, {"embedding": [2]}]}))
    with pytest.raises(RuntimeError, match="^provider error: embeddings: expected 1 vectors, got 2$"):
        embedder(openai_fake).embed_query("q")


@pytest.mark.parametrize("call, exc, arg", [
    (lambda e: e.embed_documents("one text"), TypeError, "texts"),
    (lambda e: e.embed_documents(["a", 1]), TypeError, "texts"),
    (lambda e: e.embed_documents(None), TypeError, "texts"),
    (lambda e: e.embed_query(None), TypeError, "text"),
    (lambda e: e.embed_query(), TypeError, None),
    (lambda e: e.embed_query("a", "b"), TypeError, None),
])
def test_argument_errors(openai_fake, call, exc, arg):
    with pytest.raises(exc) as info:
        call(embedder(openai_fake))
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")
    assert openai_fake.requests == []


@pytest.mark.parametrize("kwargs, exc, arg", [
    ({"dimensions": -1}, OverflowError, None),
    ({"dimensions": "8"}, TypeError, "dimensions"),
    ({"timeout_s": None}, TypeError, "timeout_s"),
    ({"override_dimensions": 1.5}, TypeError, "override_dimensions"),
    ({"base_url": 1}, TypeError, "base_url"),
])
def test_constructor_errors(kwargs, exc, arg):
    args = {"api_key": "k", "model": "m", "dimensions": 8, **kwargs}
    with pytest.raises(exc) as info:
        embeddings.OpenAIEmbeddings(**args)
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")


def test_tei_embeddings(openai_fake):
    e = embeddings.tei_embeddings(openai_fake.url, 8)
    assert type(e) is embeddings.OpenAIEmbeddings
    assert (e.name, e.dimensions, repr(e)) == ("tei", 8, "OpenAIEmbeddings(model='tei', dimensions=8)")
    e.embed_query("x")
    req = openai_fake.last_request()
    assert req.route == "/embeddings"
    assert req.header("Authorization") == "Bearer "
    assert req.json()["model"] == "tei"
    with pytest.raises(TypeError, match="^argument 'base_url': "):
        embeddings.tei_embeddings(None, 8)
    assert embeddings.tei_embeddings.__text_signature__ == '(base_url, dimensions, model="tei", api_key="", timeout_s=120)'


def test_together_embeddings(openai_fake):
    e = embeddings.together_embeddings("tk", "m2-bert", 768, openai_fake.url + "/tg/v1")
    assert repr(e) == "OpenAIEmbeddings(model='m2-bert', dimensions=768)"
    e.embed_query("x")
    assert openai_fake.last_request().route == "/tg/v1/embeddings"
    assert openai_fake.last_request().header("Authorization") == "Bearer tk"


def test_together_default_endpoint(proxy_recorder):
    default = embeddings.together_embeddings("tk", "m2-bert", 768)
    with pytest.raises(RuntimeError, match=r"^provider error: send: https://api\.together\.xyz/v1/embeddings"):
        default.embed_query("x")
    assert proxy_recorder.heads[-1].startswith("CONNECT api.together.xyz:443 ")


def test_default_endpoint(proxy_recorder):
    with pytest.raises(RuntimeError, match=r"^provider error: send: https://api\.openai\.com/v1/embeddings"):
        embeddings.OpenAIEmbeddings("k", "m", 8).embed_query("x")
