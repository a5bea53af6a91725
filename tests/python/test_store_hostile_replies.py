"""Remote vector stores against servers that answer badly: error members of any shape, more hits
than were asked for, ids that must come back exactly as the server sent them."""

import json

import pytest

from corvane.retrieval import ChromaVectorStore, QdrantVectorStore, WeaviateVectorStore
from tests.fakes.base import Reply

COLL_ID = "0f4e1b3c-0000-4000-8000-000000000001"
MANY = 1000


@pytest.mark.parametrize("errors", [{"message": "no such class"}, "boom", 0, False, [{"message": "m"}]])
def test_weaviate_graphql_errors_of_any_shape_fail(weaviate_fake, errors):
    s = WeaviateVectorStore(weaviate_fake.url, "Article")
    hit = {"__content": "x", "_additional": {"id": "i1", "distance": 0.25}}
    weaviate_fake.script(Reply.json({"errors": errors, "data": {"Get": {"Article": [hit]}}}))
    with pytest.raises(RuntimeError) as e:
        s.similarity_search([1.0, 0.0])
    assert str(e.value) == "other: weaviate graphql error: " + json.dumps(errors, separators=(",", ":"))


@pytest.mark.parametrize("errors", [[], None])
def test_weaviate_empty_or_null_errors_read_normally(weaviate_fake, errors):
    s = WeaviateVectorStore(weaviate_fake.url, "Article")
    hit = {"__content": "x", "_additional": {"id": "i1", "distance": 0.25}}
    weaviate_fake.script(Reply.json({"errors": errors, "data": {"Get": {"Article": [hit]}}}))
    assert [h["id"] for h in s.similarity_search([1.0, 0.0])] == ["i1"]


def weaviate_flood(fake):
    hits = [{"__content": f"c{i}", "_additional": {"id": f"w{i}", "distance": 0.0}} for i in range(MANY)]
    fake.script(Reply.json({"data": {"Get": {"Article": hits}}}))
    return WeaviateVectorStore(fake.url, "Article"), "w"


def qdrant_flood(fake):
    hits = [{"id": f"q{i}", "score": 1.0, "payload": {"__content": f"c{i}"}} for i in range(MANY)]
    fake.script(Reply.json({"result": hits, "status": "ok", "time": 0.0}))
    return QdrantVectorStore(fake.url, "docs"), "q"


def chroma_flood(fake):
    ids = [f"h{i}" for i in range(MANY)]
    fake.script(Reply.json({"id": COLL_ID}),
                Reply.json({"ids": [ids], "documents": [[f"c{i}" for i in range(MANY)]],
                            "distances": [[0.5] * MANY], "metadatas": [[None] * MANY]}))
    return ChromaVectorStore(fake.url, "docs"), "h"


@pytest.mark.parametrize("flood,fake_name", [(weaviate_flood, "weaviate_fake"), (qdrant_flood, "qdrant_fake"),
                                             (chroma_flood, "scripted_fake")])
@pytest.mark.parametrize("k", [0, 2])
def test_search_returns_at_most_k_whatever_the_server_sends(request, flood, fake_name, k):
    store, prefix = flood(request.getfixturevalue(fake_name))
    hits = store.similarity_search([1.0, 0.0], k=k)
    assert [(h["id"], h["content"]) for h in hits] == [(f"{prefix}{i}", f"c{i}") for i in range(k)]


def test_qdrant_ids_round_trip_unchanged(qdrant_fake):
    ids = ['"q"', "a\\b", '\\"', "é ü", "", 42]
    qdrant_fake.script(Reply.json({"result": [{"id": i, "score": 0.5} for i in ids]}), Reply.json({"result": {}}))
    s = QdrantVectorStore(qdrant_fake.url, "docs")
    got = [h["id"] for h in s.similarity_search([1.0, 0.0], k=10)]
    assert got == ['"q"', "a\\b", '\\"', "é ü", "", "42"]
    s.delete(got)
    assert qdrant_fake.last_request().json() == {"points": got}
