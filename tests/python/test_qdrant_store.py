"""QdrantVectorStore against the fake Qdrant server: exact request bodies, collection set-up, id
rules, named vectors, error texts, encoded collection names."""

import json
import threading
import uuid

import pytest

from corvane.retrieval import QdrantVectorStore
from tests.fakes.base import Reply


def store_for(fake, collection="docs", **kw):
    return QdrantVectorStore(fake.url, collection, **kw)


def test_constructor_sends_nothing_and_class_shape(qdrant_fake):
    s = QdrantVectorStore(qdrant_fake.url, "docs")
    assert qdrant_fake.requests == []
    with pytest.raises(TypeError):
        len(s)
    with pytest.raises(TypeError, match="argument 'timeout_s'"):
        QdrantVectorStore(qdrant_fake.url, "docs", timeout_s=None)
    with pytest.raises(OverflowError):
        QdrantVectorStore(qdrant_fake.url, "docs", timeout_s=-1)
    with pytest.raises(TypeError, match="argument 'collection'"):
        QdrantVectorStore(qdrant_fake.url, 3)
    assert QdrantVectorStore.__text_signature__ == "(url, collection, api_key=None, vector_name=None, timeout_s=30)"
    assert QdrantVectorStore.__doc__.startswith("Qdrant remote VectorStore (REST API).")


@pytest.mark.parametrize("vector_name,vectors", [
    (None, {"distance": "Cosine", "size": 3}),
    ("dense", {"dense": {"distance": "Cosine", "size": 3}}),
])
def test_ensure_collection_body_and_repeat(qdrant_fake, vector_name, vectors):
    s = store_for(qdrant_fake, vector_name=vector_name)
    s.ensure_collection(3)
    s.ensure_collection(3)  # 409 from the second: success
    reqs = qdrant_fake.requests
    assert [(r.method, r.path) for r in reqs] == [("PUT", "/collections/docs")] * 2
    assert reqs[0].body == json.dumps({"vectors": vectors}, separators=(",", ":"), sort_keys=True).encode()
    assert reqs[0].header("content-type") == "application/json"


def test_ensure_collection_failures(qdrant_fake, unreachable_url):
    s = store_for(qdrant_fake)
    for reply, text in [(Reply.text("bad size", 400), "other: qdrant collection create failed: bad size"),
                        (Reply.text("", 500), "other: qdrant collection create failed: ")]:
        qdrant_fake.script(reply)
        with pytest.raises(RuntimeError) as e:
            s.ensure_collection(3, "Dot")
        assert str(e.value) == text
    with pytest.raises(RuntimeError, match=r"^other: qdrant PUT collection: "):
        QdrantVectorStore(unreachable_url, "docs").ensure_collection(3)


def test_add_search_delete_round_trip_with_exact_bodies(qdrant_fake):
    s = store_for(qdrant_fake)
    s.ensure_collection(2)
    upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"
    braced = "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}"
    ids = s.add([{"content": "a", "id": upper, "metadata": {"k": "v"}},
                 {"content": "b", "id": braced},
                 {"content": "c", "id": "not-a-uuid"},
                 {"content": "d"},
                 {"content": "e", "id": "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
                  "metadata": {"__content": "replaced"}}],
                [[1, 0], [0, 1], [1, 1], [0.1, 0.7], [1, 0.5]])
    assert ids[:2] == [upper.lower(), braced[1:-1]]
    assert ids[4] == "6ba7b812-9dad-11d1-80b4-00c04fd430c8"
    for i in ids[2:4]:
        assert uuid.UUID(i).version == 4 and str(uuid.UUID(i)) == i
    put = qdrant_fake.requests[-1]
    assert (put.method, put.path) == ("PUT", "/collections/docs/points?wait=true")
    body = put.json()
    assert body["points"][0] == {"id": ids[0], "payload": {"__content": "a", "k": "v"}, "vector": [1.0, 0.0]}
    assert body["points"][3]["vector"] == [0.10000000149011612, 0.699999988079071]  # f32 widened
    assert body["points"][4]["payload"] == {"__content": "replaced"}
    hits = s.similarity_search([1, 0], k=2)
    req = qdrant_fake.requests[-1]
    assert (req.method, req.path) == ("POST", "/collections/docs/points/search")
    assert req.body == b'{"limit":2,"vector":[1.0,0.0],"with_payload":true}'
    assert [h["id"] for h in hits] == [ids[0], ids[4]]
    assert hits[0]["content"] == "a" and hits[0]["metadata"] == {"k": "v"}
    assert hits[0]["score"] == pytest.approx(1.0)
    assert hits[1]["content"] == "replaced"
    s.similarity_search([1, 0], filter={})
    assert qdrant_fake.requests[-1].json()["filter"] == {"must": []}
    assert [h["id"] for h in s.similarity_search([1, 0], filter={"k": "v"})] == [ids[0]]
    assert qdrant_fake.requests[-1].json()["filter"] == {"must": [{"key": "k", "match": {"value": "v"}}]}
    s.delete([ids[0], "never-stored"])
    req = qdrant_fake.requests[-1]
    assert (req.path, req.json()) == ("/collections/docs/points/delete?wait=true", {"points": [ids[0], "never-stored"]})
    assert len(qdrant_fake.collections["docs"]["points"]) == 4


def test_named_vector_round_trip(qdrant_fake):
    s = store_for(qdrant_fake, vector_name="dense")
    s.ensure_collection(2)
    (pid,) = s.add([{"content": "a"}], [[1, 0]])
    assert qdrant_fake.requests[-1].json()["points"][0]["vector"] == {"dense": [1.0, 0.0]}
    hits = s.similarity_search([1, 0], k=1)
    assert qdrant_fake.requests[-1].json() == {"limit": 1, "vector": {"name": "dense", "vector": [1.0, 0.0]},
                                               "with_payload": True}
    assert [h["id"] for h in hits] == [pid]


def test_reply_shapes(qdrant_fake):
    s = store_for(qdrant_fake)
    qdrant_fake.script(Reply.json({"result": [
        {"id": 42, "score": 0.5},
        {"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "score": 0.25, "payload": {"__content": 7, "x": [1]}},
        {"id": 1, "score": 0.1, "payload": None, "version": 3},
    ]}))
    hits = s.similarity_search([1, 0])
    assert [(h["id"], h["content"], h["metadata"], h["score"]) for h in hits] == [
        ("42", "", {}, 0.5), ("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "", {"x": "[1]"}, 0.25), ("1", "", {}, pytest.approx(0.1))]


def test_error_texts(qdrant_fake, unreachable_url):
    s = store_for(qdrant_fake)
    bad = QdrantVectorStore(unreachable_url, "docs")
    cases = [
        (lambda: s.add([{"content": "a"}, {"content": "b"}], [[1], [2], [3]]), None,
         "invalid input: len mismatch: docs=2 embs=3"),
        (lambda: s.add([{"content": "a"}], [[1]]), Reply.text("boom", 500), "other: qdrant upsert failed: boom"),
        (lambda: s.add([{"content": "a"}], [[1]]), Reply.text("not json"), "other: qdrant upsert decode: "),
        (lambda: s.similarity_search([1]), Reply.text("oops", 500), "other: qdrant search: oops"),
        (lambda: s.similarity_search([1]), Reply.json({"result": [{"id": 1}]}), "other: qdrant search decode: "),
        (lambda: s.similarity_search([1]), Reply.json({"hits": []}), "other: qdrant search decode: "),
        (lambda: s.delete(["a"]), Reply.text("gone", 404), "other: qdrant delete: gone"),
        (lambda: bad.add([], []), None, "other: qdrant upsert: "),
        (lambda: bad.similarity_search([1]), None, "other: qdrant search: "),
        (lambda: bad.delete([]), None, "other: qdrant delete: "),
    ]
    for call, reply, text in cases:
        qdrant_fake.reset()
        if reply is not None:
            qdrant_fake.script(reply)
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(text), (text, str(e.value))
        if text.startswith("invalid input"):
            assert qdrant_fake.requests == []


def test_empty_lists_are_still_sent(qdrant_fake):
    s = store_for(qdrant_fake)
    s.ensure_collection(2)
    assert s.add([], []) == []
    s.delete([])
    assert [(r.path, r.json()) for r in qdrant_fake.requests[1:]] == [
        ("/collections/docs/points?wait=true", {"points": []}),
        ("/collections/docs/points/delete?wait=true", {"points": []})]


@pytest.mark.parametrize("collection,path", [
    ("../../collections/other", "/collections/%2E%2E%2F%2E%2E%2Fcollections%2Fother/points/search"),
    ("a b", "/collections/a%20b/points/search"),
    ("v1.2", "/collections/v1%2E2/points/search"),
    ("ok_name-1", "/collections/ok_name-1/points/search"),
])
def test_collection_names_are_one_encoded_segment(qdrant_fake, collection, path):
    qdrant_fake.script(Reply.json({"result": []}))
    QdrantVectorStore(qdrant_fake.url + "///", collection).similarity_search([1])
    assert qdrant_fake.last_request().path == path


def test_api_key_header_only_when_set(qdrant_fake):
    for key, want in [(None, None), ("", ""), ("k-1", "k-1")]:
        qdrant_fake.reset()
        qdrant_fake.script(Reply.json({"result": []}))
        QdrantVectorStore(qdrant_fake.url, "docs", api_key=key).similarity_search([1])
        assert qdrant_fake.last_request().header("api-key") == want


def test_threads_mixing_calls(qdrant_fake):
    s = store_for(qdrant_fake)
    s.ensure_collection(2)
    errors = []

    def work(t):
        try:
            for i in range(10):
                (pid,) = s.add([{"content": f"{t}-{i}", "metadata": {"t": str(t)}}], [[t + 1, i]])
                assert all(h["metadata"]["t"] == str(t) for h in s.similarity_search([t + 1, i], filter={"t": t}))
                if i % 2:
                    s.delete([pid])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(qdrant_fake.collections["docs"]["points"]) == 40
