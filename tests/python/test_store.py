"""corvane.store: InMemoryStore (namespaces, values through json, expiry, search filters, order,
paging) and SemanticStore over FunctionEmbeddings."""

import math
import threading

import pytest

from corvane import embeddings
from corvane.store import InMemoryStore, SemanticStore

NS_ERROR = "namespace must be a tuple/list of strings or a single string"


def test_put_get_round_trip_and_item_dict():
    s = InMemoryStore()
    assert len(s) == 0 and not s and repr(s) == "InMemoryStore(items=0)"
    s.put(("users", "alice"), "k", {"a": 1})
    item = s.get(["users", "alice"], "k")
    assert list(item) == ["namespace", "key", "value", "expires_at_ms", "created_at_ms", "updated_at_ms"]
    assert item["namespace"] == ["users", "alice"] and item["value"] == {"a": 1}
    assert item["expires_at_ms"] is None and item["created_at_ms"] == item["updated_at_ms"] > 0
    s.put("a/b", "k", 1)  # a str is one component, never split
    assert s.get(("a/b",), "k")["value"] == 1 and s.get(("a", "b"), "k") is None
    assert len(s) == 2 and repr(s) == "InMemoryStore(items=2)"


VALUES = [
    ((1, 2), [1, 2]),
    ({1: "x", None: 2, 2.5: 3, False: 4}, {"1": "x", "null": 2, "2.5": 3, "false": 4}),
    (1.0, 1.0),
    (2 ** 70, float(2 ** 70)),
    (-(2 ** 63), -(2 ** 63)),
    (2 ** 64 - 1, 2 ** 64 - 1),
    ("ünï \u2014 \U0001F600", "ünï \u2014 \U0001F600"),
    (None, None),
    ({"b": 1, "a": [True, None]}, {"a": [True, None], "b": 1}),
]


@pytest.mark.parametrize("value,back", VALUES)
def test_values_through_json(value, back):
    s = InMemoryStore()
    s.put("n", "k", value)
    got = s.get("n", "k")["value"]
    assert got == back and type(got) is type(back)
    if isinstance(back, dict):
        assert list(got) == sorted(got)


def test_value_errors_store_nothing():
    s = InMemoryStore()
    with pytest.raises(TypeError):
        s.put("n", "k", {1, 2})
    with pytest.raises(RuntimeError, match="^json decode: "):
        s.put("n", "k", float("nan"))
    with pytest.raises(RuntimeError, match="^json decode: "):
        s.put("n", "k", [math.inf])
    assert len(s) == 0


ARG_ERRORS = [
    (lambda s: s.put(5, "k", 1), RuntimeError, NS_ERROR),
    (lambda s: s.put(("a", 5), "k", 1), TypeError, ""),
    (lambda s: s.put("n", 5, 1), TypeError, "argument 'key'"),
    (lambda s: s.put("n", "k", 1, ttl_ms=-1), OverflowError, ""),
    (lambda s: s.put("n", "k", 1, ttl_ms="1"), TypeError, "argument 'ttl_ms'"),
    (lambda s: s.get({"n"}, "k"), RuntimeError, NS_ERROR),
    (lambda s: s.search("n", query_text=3), TypeError, "argument 'query_text'"),
    (lambda s: s.search("n", matches=(("/a", 1),)), TypeError, "argument 'matches'"),
    (lambda s: s.search("n", matches=[["/a", 1]]), RuntimeError, "matches entries must be (path, value) tuples"),
    (lambda s: s.search("n", matches=[("/a", 1, 2)]), RuntimeError, "matches tuples must be length 2"),
    (lambda s: s.search("n", matches=[(5, 1)]), TypeError, ""),
    (lambda s: s.search("n", limit=-1), OverflowError, ""),
    (lambda s: s.search(3), RuntimeError, NS_ERROR),
    (lambda s: s.list_namespaces(limit=1.5), TypeError, "argument 'limit'"),
    (lambda s: s.pop("n", "missing"), KeyError, "'missing'"),
]


@pytest.mark.parametrize("call,exc,text", ARG_ERRORS)
def test_argument_errors(call, exc, text):
    s = InMemoryStore()
    with pytest.raises(exc) as info:
        call(s)
    assert str(info.value).startswith(text)
    assert len(s) == 0


def test_ttl_pop_delete_and_len_counts_expired():
    s = InMemoryStore()
    s.put("n", "gone", 1, ttl_ms=0)
    assert len(s) == 1  # expired but not removed yet
    assert s.list_namespaces() == [["n"]]
    assert s.delete("n", "gone") is True and s.delete("n", "gone") is False
    s.put("n", "gone", 1, ttl_ms=0)
    assert s.get("n", "gone") is None and len(s) == 0  # get removes it
    s.put("n", "late", 1, ttl_ms=0)
    with pytest.raises(KeyError) as info:
        s.pop("n", "late")
    assert info.value.args == ("late",)
    s.put("n", "k", {"v": 1}, ttl_ms=2 ** 64 - 1)  # far future: saturates, never wraps to the past
    first = s.get("n", "k")
    assert first["expires_at_ms"] == 2 ** 64 - 1
    s.put("n", "k", {"v": 2})  # a second put keeps created_at, drops the expiry
    second = s.get("n", "k")
    assert second["created_at_ms"] == first["created_at_ms"] and second["expires_at_ms"] is None
    assert second["updated_at_ms"] >= first["updated_at_ms"]
    popped = s.pop("n", "k")
    assert popped["value"] == {"v": 2} and list(popped) == list(second)
    with pytest.raises(KeyError):
        s.pop("n", "k")


def test_search_prefix_order_and_paging():
    s = InMemoryStore()
    s.put(("users",), "u", 1)
    s.put(("users", "alice"), "a", 2)
    s.put(("users2",), "x", 3)
    s.put(("use",), "y", 4)
    s.put((), "root", 5)
    keys = {i["key"] for i in s.search("users")}
    assert keys == {"u", "a"}
    assert {i["key"] for i in s.search(())} == {"u", "a", "x", "y", "root"}
    everything = s.search([])
    stamps = [i["updated_at_ms"] for i in everything]
    assert stamps == sorted(stamps, reverse=True)
    assert s.search([], offset=10) == [] and s.search([], limit=0) == []
    assert len(s.search([], limit=2, offset=1)) == 2
    assert s.list_namespaces() == [[], ["use"], ["users"], ["users", "alice"], ["users2"]]
    assert s.list_namespaces(prefix="users") == [["users"], ["users", "alice"]]
    assert s.list_namespaces(limit=0) == [] and s.list_namespaces(limit=2) == [[], ["use"]]


def test_search_equal_times_keep_map_order():
    s = InMemoryStore()
    for k in ["c", "a", "b"]:
        s.put("n", k, 0)
    items = s.search("n")
    # equal updated_at_ms keep map order (by key); a later put comes first
    by_time = {}
    for i in items:
        by_time.setdefault(i["updated_at_ms"], []).append(i["key"])
    for group in by_time.values():
        assert group == sorted(group)


MATCHES = [
    # (stored value, pointer, expected, found)
    ({"n": 1}, "/n", 1, True),
    ({"n": 1}, "/n", 1.0, False),
    ({"n": 1.0}, "/n", 1, False),
    ({"n": 1.0}, "/n", 1.0, True),
    ({"a": [10, 20]}, "a/0", 10, True),
    ({"a": [10, 20]}, "/a/0", 10, True),
    ({"a": [10, 20]}, "/a/+1", 20, True),
    ({"a": [10, 20]}, "/a/01", 20, True),
    ({"a": [10, 20]}, "/a/-1", 20, False),
    ({"a": [10, 20]}, "/a/2", 20, False),
    ({"a": [10, 20]}, "/a/", 10, False),
    ({"x/y": 1}, "/x~1y", 1, True),
    ({"x~y": 1}, "/x~0y", 1, True),
    ({"~1": 1}, "/~01", 1, True),
    ({"s": "str"}, "/s/0", "s", False),
    ({"k": 3}, "", {"k": 3}, True),
    ({"k": 3}, "/", {"k": 3}, True),
    ({"k": [1, {"z": None}]}, "/k", [1, {"z": None}], True),
    ({"k": [1, 2]}, "/k", [1, 2, 3], False),
    ({"k": "a"}, "/missing", None, False),
]


@pytest.mark.parametrize("value,pointer,expected,found", MATCHES)
def test_search_matches(value, pointer, expected, found):
    s = InMemoryStore()
    s.put("n", "k", value)
    assert len(s.search("n", matches=[(pointer, expected)])) == (1 if found else 0)


def test_search_text_filter():
    s = InMemoryStore()
    s.put("n", "k", {"name": "alice"})
    s.put("n", "other", {"name": "bob"})
    assert [i["key"] for i in s.search("n", query_text="ALICE")] == ["k"]
    assert [i["key"] for i in s.search("n", query_text="name")] != []
    assert len(s.search("n", query_text="")) == 2
    assert s.search("n", query_text='"name":"bob"')[0]["key"] == "other"
    assert s.search("n", query_text="n") != [] and s.search("n", query_text="k") == []  # key not searched


def test_threads_share_one_store():
    s = InMemoryStore()

    def writer(t):
        for i in range(200):
            s.put(("t", str(t)), str(i), i)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(s) == 1600 and len(s.search("t", limit=10**6)) == 1600


# -- SemanticStore ---------------------------------------------------------------------------------

class Embedder:
    def __init__(self):
        self.calls = 0

    def __call__(self, texts):
        self.calls += 1
        out = []
        for t in texts:
            try:
                out.append([float(x) for x in t.split(",")])
            except ValueError:
                out.append([1.0, 0.0, 0.0])
        return out


def sem():
    e = Embedder()
    base = InMemoryStore()
    return SemanticStore(base, embeddings.FunctionEmbeddings(e, 3)), base, e


@pytest.mark.parametrize("query,emb,score", [
    ("1,1,1", [1e20, 1e20, 1e20], 0.0),  # the item's sum of squares overflows: dot / inf
    ("0,0,0", [1e20, 1e20, 1e20], None),  # 0 * inf norms: not ranked
    ("1e-23,1e-23,1e-23", [1e-23, 1e-23, 1e-23], 0.0),  # both sums of squares underflow to 0
    ("1,0,0", [1e39, 1.0, 1.0], None),  # beyond float range: inf / inf
    ("1,0,0", [None, 2.0, "x", 0.0, 0.0], 1.0),  # only the numbers pair with the query
    ("1,0", [3.0, 4.0, 5.0], 0.6),  # over the shorter length
])
def test_semantic_search_edge_vectors(query, emb, score):
    s, base, _ = sem()
    base.put("edge", "k", {"_emb": emb, "_text": "t"})
    hits = s.search("edge", query)
    if score is None:
        assert hits == []
    else:
        assert [h["key"] for h in hits] == ["k"] and hits[0]["score"] == pytest.approx(score)


def test_semantic_put_get_and_shared_items():
    s, base, _ = sem()
    assert repr(s) == "SemanticStore()"
    s.put(("users", "alice"), "fact:1", "1,0,0", {"drink": "tea"})
    assert s.get(["users", "alice"], "fact:1") == {"text": "1,0,0", "value": {"drink": "tea"}}
    raw = base.get(("users", "alice"), "fact:1")["value"]
    assert raw == {"_emb": [1.0, 0.0, 0.0], "_text": "1,0,0", "value": {"drink": "tea"}}
    s.put("users", "novalue", "0,1,0")
    assert s.get("users", "novalue") == {"text": "0,1,0", "value": None}
    assert s.get("users", "nothing") is None
    base.put(("users", "alice"), "plain", {"x": 1})
    with pytest.raises(RuntimeError) as info:
        s.get(("users", "alice"), "plain")
    assert str(info.value) == 'other: SemanticStore: item at ["users", "alice"]/plain not in semantic shape'
    base.put("users", "textonly", {"_text": "t"})
    assert s.get("users", "textonly") == {"text": "t", "value": None}
    assert s.delete(("users", "alice"), "fact:1") is True and s.delete(("users", "alice"), "fact:1") is False
    assert base.get(("users", "alice"), "fact:1") is None


def test_semantic_search():
    s, base, e = sem()
    s.put(("users", "alice"), "a", "1,0,0", 1)
    s.put(("users",), "b", "0,1,0", 2)
    s.put(("users",), "c", "1,1,0", 3)
    s.put(("users",), "gone", "1,0,0", 4, ttl_ms=0)
    base.put("users", "plain", {"x": 1})  # no "_emb": left out
    base.put("users", "notobj", [1, 2])
    base.put("users", "mixed", {"_emb": ["skip", 0.0, 1.0], "_text": 5})  # the string is skipped
    calls = e.calls
    assert s.search("users", "1,0,0", k=0) == [] and e.calls == calls
    hits = s.search("users", "1,0,0")
    keys = [h["key"] for h in hits]
    # b and mixed both score 0: they keep the store's order, which two puts in one millisecond leave open.
    assert keys[:2] == ["a", "c"] and sorted(keys[2:]) == ["b", "mixed"]
    assert list(hits[0]) == ["namespace", "key", "text", "value", "score", "created_at_ms", "updated_at_ms"]
    assert hits[0]["namespace"] == ["users", "alice"] and hits[0]["score"] == 1.0
    assert hits[1]["score"] == pytest.approx(0.70710677) and hits[3]["score"] == 0.0
    mixed = next(h for h in hits if h["key"] == "mixed")
    assert mixed["score"] == 0.0 and mixed["text"] == "" and mixed["value"] is None
    assert len(s.search("users", "1,0,0", k=2)) == 2
    zero = s.search("users", "0,0,0", k=10)  # all scores 0: the store's order, newest first
    store_order = [i["key"] for i in base.search("users") if i["key"] in {"a", "b", "c", "mixed"}]
    assert [h["key"] for h in zero] == store_order
    with pytest.raises(TypeError, match="argument 'k'"):
        s.search("users", "q", k=None)
    with pytest.raises(OverflowError):
        s.search("users", "q", k=-1)


def test_semantic_constructor_errors():
    with pytest.raises(RuntimeError, match=r"^store must be a corvane InMemoryStore \(more backends to come\)$"):
        SemanticStore({}, "not checked yet")
    with pytest.raises(TypeError, match="expected a corvane embeddings class"):
        SemanticStore(InMemoryStore(), "x")


ORDER = [
    # the first failing argument in the documented order is the one reported
    (lambda s, m: s.put(7, 5, {1}, ttl_ms="x"), TypeError, "argument 'key'"),
    (lambda s, m: s.put(7, "k", {1}, ttl_ms="x"), TypeError, "argument 'ttl_ms'"),
    (lambda s, m: s.put(7, "k", {1}), RuntimeError, NS_ERROR),
    (lambda s, m: s.put("n", "k", {1}), TypeError, "Object of type set"),
    (lambda s, m: s.get(7, 5), TypeError, "argument 'key'"),
    (lambda s, m: s.search(7, query_text=1, matches=()), TypeError, "argument 'query_text'"),
    (lambda s, m: s.search(7, matches=(), limit="x"), TypeError, "argument 'matches'"),
    (lambda s, m: s.search(7, limit="x", offset="y"), TypeError, "argument 'limit'"),
    (lambda s, m: s.search(7, offset="y"), TypeError, "argument 'offset'"),
    (lambda s, m: s.search(7, matches=[[1]]), RuntimeError, NS_ERROR),
    (lambda s, m: s.list_namespaces(prefix=5, limit="x"), TypeError, "argument 'limit'"),
    (lambda s, m: s.list_namespaces(prefix=5), RuntimeError, NS_ERROR),
    (lambda s, m: m.put(7, 5, 6, ttl_ms="x"), TypeError, "argument 'key'"),
    (lambda s, m: m.put(7, "k", 6, ttl_ms="x"), TypeError, "argument 'text'"),
    (lambda s, m: m.put(7, "k", "t", ttl_ms="x"), TypeError, "argument 'ttl_ms'"),
    (lambda s, m: m.put(7, "k", "t", {1}), RuntimeError, NS_ERROR),
    (lambda s, m: m.search(7, 5, k="x"), TypeError, "argument 'query'"),
    (lambda s, m: m.search(7, "q", k="x"), TypeError, "argument 'k'"),
    (lambda s, m: m.search(7, "q"), RuntimeError, NS_ERROR),
    (lambda s, m: m.get(7, 5), TypeError, "argument 'key'"),
]


@pytest.mark.parametrize("call,exc,text", ORDER)
def test_argument_order(call, exc, text):
    s, base, e = sem()
    with pytest.raises(exc) as info:
        call(base, s)
    assert str(info.value).startswith(text)
    assert len(base) == 0 and e.calls == 0
