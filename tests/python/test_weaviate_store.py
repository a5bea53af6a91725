"""WeaviateVectorStore against the fake Weaviate server: class set-up, GraphQL texts, typed filters,
object ids, batch and delete errors, encoded paths."""

import threading
import uuid

import pytest

from corvane.retrieval import WeaviateVectorStore
from tests.fakes.base import Reply

V = '( nearVector: { vector: [1,0] }, limit: 4'
TAIL = " ) { __content _additional { id distance } } } }"


def object_id(cls, doc_id):
    return str(uuid.uuid5(uuid.uuid5(uuid.NAMESPACE_OID, cls), doc_id))


@pytest.fixture()
def store(weaviate_fake):
    s = WeaviateVectorStore(weaviate_fake.url, "Article")
    s.ensure_class()
    weaviate_fake.requests.clear()
    return s


def test_constructor(weaviate_fake):
    WeaviateVectorStore(weaviate_fake.url, "Article", api_key="k", timeout_s=5)
    assert weaviate_fake.requests == []
    for bad in ["../../schema/Article", "Art icle", "1Article", "", "A-b", "Article{"]:
        with pytest.raises(ValueError, match="invalid Weaviate class name"):
            WeaviateVectorStore(weaviate_fake.url, bad)
    with pytest.raises(TypeError, match="argument 'timeout_s'"):
        WeaviateVectorStore(weaviate_fake.url, "A", timeout_s=None)
    with pytest.raises(TypeError):
        len(WeaviateVectorStore(weaviate_fake.url, "A"))
    assert WeaviateVectorStore.__text_signature__ == "(url, class, api_key=None, timeout_s=30)"
    assert "```python" in WeaviateVectorStore.__doc__


def test_ensure_class(weaviate_fake, unreachable_url):
    s = WeaviateVectorStore(weaviate_fake.url + "//", "Article", api_key="sekret")
    s.ensure_class()
    s.ensure_class()  # 422: already there
    first = weaviate_fake.requests[0]
    assert (first.method, first.path) == ("POST", "/v1/schema")
    assert first.body == (b'{"class":"Article","properties":[{"dataType":["text"],"name":"__content"}],'
                          b'"vectorizer":"none"}')
    assert first.header("authorization") == "Bearer sekret"
    for reply, text in [(Reply.text("boom", 500), "other: weaviate ensure_class 500 Internal Server Error: boom"),
                        (Reply.text("", 400), "other: weaviate ensure_class 400 Bad Request: ")]:
        weaviate_fake.script(reply)
        with pytest.raises(RuntimeError) as e:
            s.ensure_class()
        assert str(e.value) == text
    with pytest.raises(RuntimeError, match="^other: weaviate ensure_class: "):
        WeaviateVectorStore(unreachable_url, "Article").ensure_class()


@pytest.mark.parametrize("filter,where", [
    (None, ""),
    ({}, ", where: {operands:[],operator:And}"),
    ({"topic": "ai"}, ', where: {operator:Equal,path:["topic"],valueString:"ai"}'),
    ({"a": "x", "b": 'q"'}, ', where: {operands:[{operator:Equal,path:["a"],valueString:"x"},'
                            '{operator:Equal,path:["b"],valueString:"q\\""}],operator:And}'),
    ({"flag": True}, ', where: {operator:Equal,path:["flag"],valueBoolean:true}'),
    ({"year": 2024}, ', where: {operator:Equal,path:["year"],valueInt:2024}'),
    ({"x": 0.5}, ', where: {operator:Equal,path:["x"],valueString:"0.5"}'),
    ({"x": None}, ', where: {operator:Equal,path:["x"],valueString:"None"}'),
    ({"x": 2**63}, ', where: {operator:Equal,path:["x"],valueString:"9223372036854775808"}'),
])
def test_graphql_texts(store, weaviate_fake, filter, where):
    store.similarity_search([1, 0], filter=filter)
    assert weaviate_fake.last_request().json() == {"query": "{ Get { Article" + V + where + TAIL}


def test_round_trip_ids_and_scores(store, weaviate_fake):
    ids = store.add([{"content": "one", "id": "a", "metadata": {"topic": "ai", "tags": "x"}},
                     {"content": "two", "id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                     {"content": "three", "metadata": {"__content": "replaced"}},
                     {"content": "four", "id": ""}],
                    [[1, 0], [0, 1], [1, 1], [0.5, 0.5]])
    assert ids[0] == object_id("Article", "a")
    assert ids[1] == object_id("Article", "6ba7b810-9dad-11d1-80b4-00c04fd430c8")  # hashed like any text
    assert uuid.UUID(ids[2]).version == 4 and ids[3] == object_id("Article", "")
    body = weaviate_fake.last_request().json()
    assert body["objects"][0] == {"class": "Article", "id": ids[0], "vector": [1.0, 0.0],
                                  "properties": {"__content": "one", "topic": "ai", "tags": "x"}}
    assert body["objects"][2]["properties"] == {"__content": "replaced"}
    # Same id, same class: the same object; another class gives another id.
    assert store.add([{"content": "uno", "id": "a", "metadata": {"topic": "ai"}}], [[1, 0]]) == [ids[0]]
    assert ids[0] != object_id("Other", "a")
    hits = store.similarity_search([1, 0], k=2, filter={"topic": "ai"})
    assert [(h["id"], h["content"], h["metadata"]) for h in hits] == [(ids[0], "uno", {})]
    hits = store.similarity_search([1, 0], k=2)
    assert hits[0]["score"] == pytest.approx(1.0) and hits[1]["score"] == pytest.approx(0.70710677)


def test_typed_filters_against_stored_types(weaviate_fake):
    # Objects written by another client with typed properties.
    s = WeaviateVectorStore(weaviate_fake.url, "T")
    s.ensure_class()
    weaviate_fake.classes["T"]["objects"].update({
        "1": {"properties": {"__content": "a", "n": 5, "b": True}, "vector": [1, 0]},
        "2": {"properties": {"__content": "b", "n": "5", "b": "True"}, "vector": [1, 0]},
    })
    assert [h["content"] for h in s.similarity_search([1, 0], filter={"n": 5, "b": True})] == ["a"]
    assert [h["content"] for h in s.similarity_search([1, 0], filter={"n": "5"})] == ["b"]


def test_reply_shapes(store, weaviate_fake):
    weaviate_fake.script(Reply.json({"errors": [], "data": {"Get": {"Article": [
        {"__content": "x", "_additional": {"id": "i1", "distance": 0.25}, "extra": 1},
        {"__content": 3},
        "not an object",
    ]}}}))
    hits = store.similarity_search([1, 0])
    assert [(h.get("id"), h["content"], h.get("score"), h["metadata"]) for h in hits] == [
        ("i1", "x", 0.75, {"extra": "1"}), (None, "", None, {}), (None, "", None, {})]
    weaviate_fake.script(Reply.json({"nodata": 1}))
    assert store.similarity_search([1, 0]) == []


def test_error_texts(store, weaviate_fake, unreachable_url):
    bad = WeaviateVectorStore(unreachable_url, "Article")
    cases = [
        (lambda: store.add([{"content": "a"}], []), None, "invalid input: len mismatch: docs=1 embs=0"),
        (lambda: store.add([{"content": "a"}], [[1]]), Reply.text("nope", 422),
         "other: weaviate batch 422 Unprocessable Content: nope"),
        (lambda: store.add([{"content": "a"}], [[1]]), Reply.json({"x": 1}), "other: weaviate batch decode: "),
        (lambda: store.add([{"content": "a"}], [[1]]), Reply.json([{"result": []}]), "other: weaviate batch decode: "),
        (lambda: store.add([{"content": "a"}, {"content": "b"}, {"content": "c"}], [[1], [1], [1]]),
         Reply.json([{"result": {"status": "SUCCESS", "errors": {"e": 0}}},
                     {"result": {"status": "FAILED", "errors": {"error": [{"message": "bad"}]}}},
                     {"result": {"errors": {"later": 1}}}]),
         'other: weaviate batch object 1 failed: {"error":[{"message":"bad"}]}'),
        (lambda: store.similarity_search([1]), Reply.text("down", 503), "other: weaviate search: down"),
        (lambda: store.similarity_search([1]), Reply.text("{"), "other: weaviate search decode: "),
        (lambda: store.similarity_search([1]), Reply.json({"errors": [{"message": "m"}]}),
         'other: weaviate graphql error: [{"message":"m"}]'),
        (lambda: store.delete(["x"]), Reply.text("no", 500), "other: weaviate delete 500 Internal Server Error: no"),
        (lambda: bad.add([], []), None, "other: weaviate batch upsert: "),
        (lambda: bad.similarity_search([1]), None, "other: weaviate search: "),
        (lambda: bad.delete(["x"]), None, "other: weaviate delete: "),
    ]
    for call, reply, text in cases:
        weaviate_fake.requests.clear()
        if reply is not None:
            weaviate_fake.script(reply)
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(text), (text, str(e.value))
        if text.startswith("invalid input"):
            assert weaviate_fake.requests == []
    # An entry with errors and the status SUCCESS passes; an empty batch is still sent.
    weaviate_fake.script(Reply.json([{"result": {"status": "SUCCESS", "errors": {"e": 0}}}]))
    assert len(store.add([{"content": "a"}], [[1]])) == 1
    assert store.add([], []) == [] and weaviate_fake.last_request().json() == {"objects": []}


def test_delete_stops_at_failure_and_counts_404_as_deleted(store, weaviate_fake):
    ids = store.add([{"content": c, "id": c} for c in "abc"], [[1, 0]] * 3)
    weaviate_fake.requests.clear()
    weaviate_fake.route("DELETE", f"/v1/objects/Article/{ids[1]}", Reply.text("kaput", 500))
    with pytest.raises(RuntimeError, match="^other: weaviate delete 500 Internal Server Error: kaput$"):
        store.delete(ids)
    assert [r.path for r in weaviate_fake.requests] == [f"/v1/objects/Article/{i}" for i in ids[:2]]
    assert set(weaviate_fake.classes["Article"]["objects"]) == set(ids[1:])
    weaviate_fake.requests.clear()
    store.delete([])
    assert weaviate_fake.requests == []
    store.delete([ids[0]])  # already gone: 404 counts as deleted


def test_delete_path_segments_are_encoded(store, weaviate_fake):
    store.add([{"content": "a"}], [[1, 0]])
    weaviate_fake.requests.clear()
    store.delete(["../../schema/Article"])
    assert weaviate_fake.last_request().path == "/v1/objects/Article/%2E%2E%2F%2E%2E%2Fschema%2FArticle"
    assert "Article" in weaviate_fake.classes and len(weaviate_fake.classes["Article"]["objects"]) == 1


def test_auth_header_only_when_set(weaviate_fake):
    for key, want in [(None, None), ("k", "Bearer k")]:
        weaviate_fake.requests.clear()
        weaviate_fake.script(Reply.json({"data": {"Get": {"A": []}}}))
        WeaviateVectorStore(weaviate_fake.url + "/", "A", api_key=key).similarity_search([1])
        req = weaviate_fake.last_request()
        assert req.path == "/v1/graphql" and req.header("authorization") == want


def test_threads_mixing_calls(store, weaviate_fake):
    errors = []

    def work(t):
        try:
            for i in range(10):
                (oid,) = store.add([{"content": f"{t}-{i}", "id": f"{t}-{i}", "metadata": {"t": str(t)}}], [[t + 1, i]])
                assert all(h["content"].startswith(f"{t}-") for h in store.similarity_search([t + 1, i], filter={"t": str(t)}))
                if i % 2:
                    store.delete([oid])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(weaviate_fake.classes["Article"]["objects"]) == 40
