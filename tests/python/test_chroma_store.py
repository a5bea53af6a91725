"""ChromaVectorStore against a real Chroma server (chromadb 0.6.3) and, for exact bodies and error
paths, the scripted fake."""

import threading
import uuid

import pytest

from chroma_support import chroma_url  # noqa: F401
from corvane.retrieval import ChromaVectorStore
from tests.fakes.base import Reply

COLL_ID = "0f4e1b3c-0000-4000-8000-000000000001"


def fresh_name():
    return "c_" + uuid.uuid4().hex[:12]


def test_round_trip_on_the_server(chroma_url):
    s = ChromaVectorStore(chroma_url + "//", fresh_name())
    ids = s.add([{"content": "east", "id": "e", "metadata": {"dir": "x", "kind": "a"}},
                 {"content": "north", "id": "n", "metadata": {"dir": "y", "kind": "a"}},
                 {"content": "plain"}],
                [[1, 0], [0, 1], [0.9, 0.1]])
    assert ids[:2] == ["e", "n"] and uuid.UUID(ids[2]).version == 4
    hits = s.similarity_search([1, 0], k=3)
    assert [h["id"] for h in hits] == ["e", ids[2], "n"]
    # Scores are the server's (squared L2) distances: nearest first, smallest score.
    assert hits[0]["score"] == pytest.approx(0.0, abs=1e-6)
    assert hits[0]["score"] < hits[1]["score"] < hits[2]["score"]
    assert hits[2]["score"] == pytest.approx(2.0, abs=1e-5)
    assert hits[1]["metadata"] == {"source": "corvane"} and hits[0]["content"] == "east"
    # One key, two keys ($and), an empty filter.
    assert [h["id"] for h in s.similarity_search([1, 0], filter={"dir": "y"})] == ["n"]
    assert [h["id"] for h in s.similarity_search([1, 0], filter={"kind": "a", "dir": "y"})] == ["n"]
    assert [h["id"] for h in s.similarity_search([1, 0], filter={"kind": "b", "dir": "y"})] == []
    assert len(s.similarity_search([1, 0], k=10, filter={})) == 3
    s.delete(["e", "missing"])
    assert [h["id"] for h in s.similarity_search([1, 0], k=10)] == [ids[2], "n"]


def test_two_concurrent_first_calls(chroma_url):
    s = ChromaVectorStore(chroma_url, fresh_name())
    barrier = threading.Barrier(2)
    results, errors = [], []

    def first(i):
        try:
            barrier.wait()
            results.append(s.add([{"content": str(i), "id": str(i)}], [[1.0, float(i)]]))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=first, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and sorted(results) == [["0"], ["1"]]
    assert sorted(h["id"] for h in s.similarity_search([1, 0], k=5)) == ["0", "1"]


def test_threads_mixing_calls(chroma_url):
    s = ChromaVectorStore(chroma_url, fresh_name())
    # The collection is made once up front: the server may refuse concurrent creations of one name
    # more than once under load, which is the server's race, not the store's.
    s.add([{"content": "warm", "id": "warm"}], [[0.0, 0.0, 1.0]])
    s.delete(["warm"])
    errors = []

    def work(t):
        try:
            for i in range(5):
                s.add([{"content": f"{t}-{i}", "id": f"{t}-{i}", "metadata": {"t": t}}], [[t + 1.0, float(i), 1.0]])
                hits = s.similarity_search([t + 1.0, float(i), 1.0], k=2, filter={"t": t})
                assert hits and all(h["metadata"]["t"] == str(t) for h in hits)
                if i % 2:
                    s.delete([f"{t}-{i}"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(s.similarity_search([1, 0, 0], k=100)) == 8 * 3


def scripted_store(fake, **kw):
    return ChromaVectorStore(fake.url + "/", "docs", **kw)


def test_lazy_collection_and_exact_bodies(scripted_fake):
    s = scripted_store(scripted_fake, tenant="t 1&x=y", database="d/b")
    assert s.add([], []) == []
    s.delete([])
    with pytest.raises(RuntimeError) as e:
        s.add([{"content": "a"}, {"content": "b"}], [[1.0]])
    assert str(e.value) == "other: chroma add: docs.len()=2 != embeddings.len()=1"
    assert scripted_fake.requests == []
    scripted_fake.script(Reply.json({"id": COLL_ID, "name": "docs"}), Reply.json(True),
                         Reply.json({"ids": [["a", "b", "c"]], "documents": [["A", None]],
                                     "metadatas": [[{"k": "v"}]], "embeddings": None}),
                         Reply.json({"ids": []}), Reply.json(None))
    ids = s.add([{"content": "A", "id": "a", "metadata": {"k": "v"}}, {"content": "B"}], [[0.5, 1.0], [0.1, 0.0]])
    hits = s.similarity_search([1.0, 0.0], k=3, filter={"b": 2, "a": "x"})
    assert s.similarity_search([1.0, 0.0], filter={}) == []
    s.delete(["a"])
    reqs = scripted_fake.requests
    assert [(r.method, r.path) for r in reqs] == [
        ("POST", "/api/v1/collections?tenant=t%201%26x%3Dy&database=d%2Fb"),
        ("POST", f"/api/v1/collections/{COLL_ID}/add"),
        ("POST", f"/api/v1/collections/{COLL_ID}/query"),
        ("POST", f"/api/v1/collections/{COLL_ID}/query"),
        ("POST", f"/api/v1/collections/{COLL_ID}/delete"),
    ]
    assert reqs[0].body == b'{"get_or_create":true,"name":"docs"}'
    assert reqs[1].json() == {"documents": ["A", "B"], "embeddings": [[0.5, 1.0], [0.10000000149011612, 0.0]],
                              "ids": ["a", ids[1]], "metadatas": [{"k": "v"}, {"source": "corvane"}]}
    assert reqs[2].body == (b'{"include":["documents","metadatas","distances"],"n_results":3,'
                            b'"query_embeddings":[[1.0,0.0]],"where":{"$and":[{"a":"x"},{"b":"2"}]}}')
    assert "where" not in reqs[3].json()
    assert reqs[4].json() == {"ids": ["a"]}
    assert [(h["id"], h["content"], h["metadata"], h.get("score")) for h in hits] == [
        ("a", "A", {"k": "v"}, None), ("b", "", {}, None), ("c", "", {}, None)]


def test_one_key_filter_and_distances(scripted_fake):
    s = scripted_store(scripted_fake)
    scripted_fake.script(Reply.json({"id": COLL_ID}), Reply.json({"ids": [["a"]], "distances": [[0.25]]}))
    (hit,) = s.similarity_search([1.0], filter={"year": 2024})
    assert scripted_fake.last_request().json()["where"] == {"year": "2024"}
    assert hit["score"] == 0.25


def test_error_texts(scripted_fake, unreachable_url):
    cases = [
        ([Reply.text("no tenant", 404)], "other: chroma create_collection 404 Not Found: no tenant"),
        ([Reply.text("{")], "other: decode: "),
        ([Reply.json({"name": "x"})], "other: chroma: collection response missing `id`"),
        ([Reply.json({"id": 5})], "other: chroma: collection response missing `id`"),
        ([Reply.json({"id": COLL_ID}), Reply.text("bad where", 400)], "other: chroma query 400 Bad Request: bad where"),
        ([Reply.json({"id": COLL_ID}), Reply.json({"documents": []})], "other: chroma query decode: "),
        ([Reply.json({"id": COLL_ID}), Reply.json({"ids": [[1]]})], "other: chroma query decode: "),
        ([Reply.json({"id": COLL_ID}), Reply.json({"ids": [["a"]], "distances": [["x"]]})], "other: chroma query decode: "),
    ]
    for replies, text in cases:
        scripted_fake.reset()
        scripted_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            scripted_store(scripted_fake).similarity_search([1.0])
        assert str(e.value).startswith(text), (text, str(e.value))
    scripted_fake.reset()
    s = scripted_store(scripted_fake)
    scripted_fake.script(Reply.json({"id": COLL_ID}), Reply.text("dup", 409), Reply.text("gone", 500))
    with pytest.raises(RuntimeError, match="^other: chroma add 409 Conflict: dup$"):
        s.add([{"content": "a"}], [[1.0]])
    with pytest.raises(RuntimeError, match="^other: chroma delete 500 Internal Server Error: gone$"):
        s.delete(["a"])  # the kept id: no second collection request
    assert len(scripted_fake.requests) == 3
    down = ChromaVectorStore(unreachable_url, "docs")
    for call in (lambda: down.add([{"content": "a"}], [[1.0]]), lambda: down.similarity_search([1.0]),
                 lambda: down.delete(["a"])):
        with pytest.raises(RuntimeError, match="^other: chroma create_collection: "):
            call()


def test_a_lost_creation_race_is_asked_again(scripted_fake):
    # Chroma answers 409 to a get_or_create that raced another creating the same collection.
    s = scripted_store(scripted_fake)
    scripted_fake.script(Reply.text('{"error":"UniqueConstraintError"}', 409), Reply.json({"id": COLL_ID}),
                         Reply.json({"ids": [[]]}), Reply.text("x", 409), Reply.text("y", 409))
    assert s.similarity_search([1.0]) == []
    assert [r.route for r in scripted_fake.requests] == ["/api/v1/collections"] * 2 + [
        f"/api/v1/collections/{COLL_ID}/query"]
    with pytest.raises(RuntimeError, match="^other: chroma create_collection 409 Conflict: y$"):
        scripted_store(scripted_fake).similarity_search([1.0])  # asked once more only


def test_a_failed_lookup_keeps_nothing(scripted_fake):
    s = scripted_store(scripted_fake)
    scripted_fake.script(Reply.text("busy", 503), Reply.json({"id": COLL_ID}), Reply.json({"ids": [[]]}))
    with pytest.raises(RuntimeError, match="503"):
        s.similarity_search([1.0])
    assert s.similarity_search([1.0]) == []
    assert [r.route for r in scripted_fake.requests] == ["/api/v1/collections", "/api/v1/collections",
                                                           f"/api/v1/collections/{COLL_ID}/query"]


def test_constructor(scripted_fake):
    ChromaVectorStore(scripted_fake.url, "docs")
    assert scripted_fake.requests == []
    with pytest.raises(TypeError, match="argument 'tenant'"):
        ChromaVectorStore(scripted_fake.url, "docs", tenant=None)
    with pytest.raises(OverflowError):
        ChromaVectorStore(scripted_fake.url, "docs", timeout_s=-1)
    with pytest.raises(TypeError, match="argument 'timeout_s'"):
        ChromaVectorStore(scripted_fake.url, "docs", timeout_s=2.5)
    with pytest.raises(TypeError):
        len(ChromaVectorStore(scripted_fake.url, "docs"))
    assert ChromaVectorStore.__text_signature__ == \
        '(url, collection, tenant="default_tenant", database="default_database", timeout_s=30)'
    assert ChromaVectorStore.__doc__.startswith("ChromaDB remote VectorStore (HTTP v1 API).")


def test_a_retriever_searches_a_chroma_store(scripted_fake):
    """The retrievers accept the remote stores: a VectorRetriever embeds the query and searches Chroma."""
    from corvane import embeddings
    from corvane.retrieval import VectorRetriever

    store = scripted_store(scripted_fake)
    scripted_fake.script(Reply.json({"id": COLL_ID}), Reply.json({"ids": [["a"]], "documents": [["A"]],
                                                                    "metadatas": [[None]], "distances": [[0.25]]}))
    r = VectorRetriever(embeddings.FunctionEmbeddings(lambda texts: [[1.0, 0.0] for _ in texts], 2), store)
    hits = r.retrieve("q", 1)
    assert [h["content"] for h in hits] == ["A"]
    assert scripted_fake.requests[-1].json()["query_embeddings"] == [[1.0, 0.0]]
