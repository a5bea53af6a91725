"""CohereEmbeddings, JinaEmbeddings and VoyageEmbeddings against their fakes: what each call sends
(defaults, None rules, the query and document settings), replies and errors, the constructors."""

import pytest

from corvane import embeddings
from openai_support import proxy_recorder  # noqa: F401
from tests.fakes import cohere as C, jina as J, voyage as V
from tests.fakes.base import Reply
from tests.fakes.openai import vector_for


@pytest.fixture()
def cohere_fake(fake_service):
    return fake_service(C.CohereService)


@pytest.fixture()
def jina_fake(fake_service):
    return fake_service(J.JinaService)


@pytest.fixture()
def voyage_fake(fake_service):
    return fake_service(V.VoyageService)


def bodies(fake):
    return [r.json() for r in fake.requests]


def test_voyage_client_reaches_the_fake(voyage_fake):
    # The fake's shapes as the service documents them, read back by the same parser the class uses.
    e = embeddings.VoyageEmbeddings("vk", "voyage-3", 8, base_url=voyage_fake.base_url)
    assert e.embed_documents(["x", "y"]) == [vector_for("x", 8), vector_for("y", 8)]


@pytest.mark.parametrize("kw, doc_task, query_task, dims_sent, reported", [
    ({}, "retrieval.passage", "retrieval.query", None, 1024),
    ({"task_query": None}, "retrieval.passage", None, None, 1024),
    ({"task_document": "text-matching", "task_query": "classification"}, "text-matching", "classification", None, 1024),
    ({"output_dimensions": 256}, "retrieval.passage", "retrieval.query", 256, 256),
    ({"output_dimensions": 0}, "retrieval.passage", "retrieval.query", 0, 0),
    ({"output_dimensions": None}, "retrieval.passage", "retrieval.query", None, 1024),
])
def test_jina_requests(jina_fake, kw, doc_task, query_task, dims_sent, reported):
    e = embeddings.JinaEmbeddings("jk", "jina-embeddings-v3", 1024, base_url=jina_fake.base_url + "//", **kw)
    assert e.dimensions == reported and repr(e) == f"JinaEmbeddings(model='jina-embeddings-v3', dimensions={reported})"
    if dims_sent == 0:
        jina_fake.script(Reply.json(J.embeddings_reply([[0.5], [1.5]])), Reply.json(J.embeddings_reply([[1.0]])))
    e.embed_documents(["a", "b"])
    e.embed_query("q")
    expected = []
    for texts, task in ((["a", "b"], doc_task), (["q"], query_task)):
        body = {"input": texts, "model": "jina-embeddings-v3"}
        if task is not None:
            body["task"] = task
        if dims_sent is not None:
            body["dimensions"] = dims_sent
        expected.append(body)
    assert bodies(jina_fake) == expected
    req = jina_fake.last_request()
    assert req.route == "/v1/embeddings" and req.header("Authorization") == "Bearer jk"


@pytest.mark.parametrize("kw, doc_type, query_type", [
    ({}, "document", "query"),
    ({"input_type_document": None}, None, "query"),
    ({"input_type_document": None, "input_type_query": None}, None, None),
])
def test_voyage_requests(voyage_fake, kw, doc_type, query_type):
    e = embeddings.VoyageEmbeddings("vk", "voyage-3", 1024, base_url=voyage_fake.base_url, **kw)
    e.embed_documents(["a"])
    e.embed_query("q")
    got = bodies(voyage_fake)
    assert [b.get("input_type") for b in got] == [doc_type, query_type]
    assert all(("input_type" in b) == (t is not None) for b, t in zip(got, (doc_type, query_type)))
    assert got[0] == {"input": ["a"], "model": "voyage-3", **({"input_type": doc_type} if doc_type else {})}


@pytest.mark.parametrize("kw, doc_type, query_type", [
    ({}, "search_document", "search_query"),
    ({"input_type_query": None}, "search_document", "search_query"),
    ({"input_type_document": "classification"}, "classification", "search_query"),
])
def test_cohere_requests(cohere_fake, kw, doc_type, query_type):
    e = embeddings.CohereEmbeddings("ck", "embed-english-v3.0", 1024, base_url=cohere_fake.url + "//", **kw)
    assert e.embed_documents(["a", "b"]) == [vector_for("a", 8), vector_for("b", 8)]
    assert e.embed_query("q") == vector_for("q", 8)
    assert bodies(cohere_fake) == [
        {"embedding_types": ["float"], "input_type": doc_type, "model": "embed-english-v3.0", "texts": ["a", "b"]},
        {"embedding_types": ["float"], "input_type": query_type, "model": "embed-english-v3.0", "texts": ["q"]}]
    assert cohere_fake.last_request().route == "/v2/embed"


def make(kind, fake):
    if kind == "cohere":
        return embeddings.CohereEmbeddings("k", "m", 2, base_url=fake.url)
    cls = embeddings.JinaEmbeddings if kind == "jina" else embeddings.VoyageEmbeddings
    return cls("k", "m", 2, base_url=fake.base_url)


ROWS = {"cohere": lambda rows: {"embeddings": {"float": rows}},
        "jina": lambda rows: {"data": [{"index": i, "embedding": r} for i, r in enumerate(rows)]},
        "voyage": lambda rows: {"data": [{"index": i, "embedding": r} for i, r in enumerate(rows)]}}


@pytest.mark.parametrize("kind", ["jina", "voyage"])
def test_items_are_placed_by_index(kind, jina_fake, voyage_fake):
    fake = {"jina": jina_fake, "voyage": voyage_fake}[kind]
    fake.script(Reply.json({"data": [{"index": 1, "embedding": [2]}, {"index": 0, "embedding": [1]}]}),
                Reply.json({"data": [{"index": 2, "embedding": [2]}, {"index": 1, "embedding": [1]}]}))
    e = make(kind, fake)
    assert e.embed_documents(["a", "b"]) == [[1.0], [2.0]]
    with pytest.raises(RuntimeError, match=f"^provider error: {kind} embed: `index` 2 out of range or repeated$"):
        e.embed_documents(["a", "b"])


@pytest.mark.parametrize("kind", ["cohere", "jina", "voyage"])
def test_replies_and_errors(kind, cohere_fake, jina_fake, voyage_fake):
    fake = {"cohere": cohere_fake, "jina": jina_fake, "voyage": voyage_fake}[kind]
    e = make(kind, fake)
    shape = ROWS[kind]
    missing = "cohere embed: missing embeddings.float" if kind == "cohere" else f"{kind} embed: missing `data`"
    not_row = "cohere embed: row not array" if kind == "cohere" else f"{kind} embed: missing `embedding`"
    status_prefix = "embeddings" if kind == "cohere" else f"{kind} embed"
    cases = [
        (Reply.json(shape([[1, "s", 2.5], [3]])), "documents", [[1.0, 2.5], [3.0]]),
        (Reply.json(shape([[1], [2]])), "query", "provider error: embeddings: expected 1 vectors, got 2"),
        (Reply.json(shape([])), "documents", "provider error: embeddings: expected 2 vectors, got 0"),
        (Reply.json(shape([[1]])), "documents", "provider error: embeddings: expected 2 vectors, got 1"),
        (Reply.json(shape([[1], [2], [3]])), "documents", "provider error: embeddings: expected 2 vectors, got 3"),
        (Reply.json(shape([])), "query", "provider error: embed_query: empty result"),
        (Reply.json([]), "query", f"provider error: {missing}"),
        # Cohere takes no "embeddings" array in place of the object; for the others a plain row is no item.
        (Reply.json({"embeddings": [[1]]} if kind == "cohere" else {"data": [[1]]}), "query",
         f"provider error: {missing if kind == 'cohere' else not_row}"),
        (Reply.json({"embeddings": {"float": [1]}} if kind == "cohere" else {"data": [{"x": 1}]}), "documents",
         f"provider error: {not_row}"),
        (Reply.text("nope", 401), "query", f"provider error: {status_prefix} 401 Unauthorized: nope"),
        (Reply.text("oops", 500), "query", f"provider error: {status_prefix} 500 Internal Server Error: oops"),
        (Reply.rate_limited(), "query", "rate limited"),
        (Reply.text("{"), "query", "provider error: decode: "),
    ]
    for reply, call, expected in cases:
        fake.script(reply)
        if isinstance(expected, list):
            got = e.embed_documents(["a", "b"]) if call == "documents" else e.embed_query("a")
            assert got == expected
            continue
        with pytest.raises(RuntimeError) as info:
            e.embed_documents(["a", "b"]) if call == "documents" else e.embed_query("a")
        assert str(info.value).startswith(expected), (reply, str(info.value))
    before = len(fake.requests)
    assert e.embed_documents([]) == []
    assert len(fake.requests) == before


@pytest.mark.parametrize("cls", [embeddings.CohereEmbeddings, embeddings.JinaEmbeddings, embeddings.VoyageEmbeddings])
def test_constructors(cls):
    name = cls.__name__
    e = cls("k", "it's", 0)
    assert (e.name, e.dimensions, repr(e)) == ("it's", 0, f"{name}(model='it's', dimensions=0)")
    assert cls("k", "", 3).name == ""
    with pytest.raises(TypeError, match="^argument 'timeout_s'"):
        cls("k", "m", 3, timeout_s=None)
    with pytest.raises(TypeError, match="^argument 'dimensions'"):
        cls("k", "m", 1.5)
    with pytest.raises(OverflowError):
        cls("k", "m", -1)
    with pytest.raises(TypeError):
        cls("k", "m")


def test_default_endpoints(proxy_recorder):  # noqa: F811
    for e, host in ((embeddings.CohereEmbeddings("k", "m", 1), "api.cohere.com"),
                    (embeddings.JinaEmbeddings("k", "m", 1), "api.jina.ai"),
                    (embeddings.VoyageEmbeddings("k", "m", 1), "api.voyageai.com")):
        with pytest.raises(RuntimeError, match="^provider error: send: "):
            e.embed_query("x")
        assert proxy_recorder.heads[-1].startswith(f"CONNECT {host}:443 ")

