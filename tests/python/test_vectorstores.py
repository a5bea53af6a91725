"""MemoryVectorStore, HnswVectorStore and MemoryDocStore of corvane.retrieval."""

import math
import random
import re
import struct
import threading

import numpy as np
import pytest

from corvane.retrieval import HnswVectorStore, MemoryDocStore, MemoryVectorStore

KINDS = {"memory": (MemoryVectorStore, "m"), "hnsw": (HnswVectorStore, "h")}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return request.param


def make(kind, **kw):
    return KINDS[kind][0](**kw)


def docs(*contents, **fields):
    return [dict(content=c, **fields) for c in contents]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def f32_sum(values):
    acc = 0.0
    for v in values:
        acc = f32(acc + f32(v))
    return acc


def memory_score(query, stored):
    """The in-memory rule in 32-bit steps: the stored norm over the common prefix, the query's over all."""
    q, s = [f32(x) for x in query], [f32(x) for x in stored]
    n = min(len(q), len(s))
    dot = f32_sum(a * b for a, b in zip(q[:n], s[:n]))
    ss = f32_sum(b * b for b in s[:n])
    qn = f32(math.sqrt(f32_sum(a * a for a in q)))
    if n == 0 or qn == 0 or ss == 0:
        return 0.0
    return f32(dot / f32(f32(math.sqrt(ss)) * qn))


def hnsw_score(query, stored):
    """The HNSW rule in 32-bit steps: prefix norms on both sides, 1e-12 floor, 1 - distance."""
    q, s = [f32(x) for x in query], [f32(x) for x in stored]
    n = min(len(q), len(s))
    if n == 0:
        return f32(1.0 - 1.0)
    dot = f32_sum(a * b for a, b in zip(q[:n], s[:n]))
    qq = f32_sum(a * a for a in q[:n])
    ss = f32_sum(b * b for b in s[:n])
    denom = max(f32(f32(math.sqrt(qq)) * f32(math.sqrt(ss))), f32(1e-12))
    return f32(1.0 - f32(1.0 - f32(dot / denom)))


# -- ids ----------------------------------------------------------------------------------------

def test_generated_ids_count_on(kind):
    store, prefix = make(kind), KINDS[kind][1]
    assert store.add(docs("a", "b", "c"), [[1, 0]] * 3) == [f"{prefix}0", f"{prefix}1", f"{prefix}2"]
    assert store.add(docs("d"), [[1, 0]]) == [f"{prefix}3"]
    # A document with an id keeps it (the empty id too) and still counts as a position.
    assert store.add([{"content": "e", "id": ""}, {"content": "f"}], [[0, 1], [1, 1]]) == ["", f"{prefix}5"]
    hits = store.similarity_search([0, 1], k=1)
    assert (hits[0]["id"], hits[0]["content"]) == ("", "e")


def test_generated_ids_after_a_delete_never_collide(kind):
    """Three without ids, delete the first, add one more: it must not take "m2"/"h2" again."""
    store, prefix = make(kind), KINDS[kind][1]
    store.add(docs("a", "b", "c"), [[1, 0], [0, 1], [1, 1]])
    store.delete([f"{prefix}0"])
    assert store.add(docs("d"), [[-1, 0]]) == [f"{prefix}3"]
    assert len(store) == 3
    found = {h["id"]: h["content"] for h in store.similarity_search([1, 0], k=10)}
    assert found == {f"{prefix}1": "b", f"{prefix}2": "c", f"{prefix}3": "d"}
    store.delete([f"{prefix}2"])
    assert len(store) == 2
    # A caller's own id that lies in the sequence is skipped, not replaced or doubled.
    assert store.add([{"content": "e", "id": f"{prefix}4"}, {"content": "f"}], [[1, 0], [1, 0]]) == \
        [f"{prefix}4", f"{prefix}5"]
    assert len(store) == 4


@pytest.mark.parametrize("kind_, after_second, after_delete", [("memory", 1, 0), ("hnsw", 2, 0)])
def test_same_id_replaces_or_keeps_both(kind_, after_second, after_delete):
    store = make(kind_)
    assert store.add(docs("old", id="x", metadata={"v": 1}), [[1, 0]]) == ["x"]
    assert store.add(docs("new", id="x", metadata={"v": 2}), [[1, 0]]) == ["x"]
    assert len(store) == after_second
    contents = sorted(h["content"] for h in store.similarity_search([1, 0], k=5))
    assert contents == (["new"] if after_second == 1 else ["new", "old"])
    store.delete(["x"])
    assert len(store) == after_delete


def test_same_id_twice_in_one_call_on_memory():
    store = MemoryVectorStore()
    assert store.add(docs("first", "second", id="d"), [[1, 0], [0, 1]]) == ["d", "d"]
    assert len(store) == 1
    assert [h["content"] for h in store.similarity_search([1, 1])] == ["second"]


# -- search -------------------------------------------------------------------------------------

@pytest.fixture()
def tagged(kind):
    store = make(kind)
    store.add([{"content": "a", "metadata": {"year": 2024, "ok": True, "none": None}},
               {"content": "b", "metadata": {"year": 2025}},
               {"content": "c"}],
              [[1, 0], [0.8, 0.6], [0, 1]])
    return store


@pytest.mark.parametrize("flt, want", [
    ({"year": 2024}, ["a"]),
    ({"year": "2024"}, ["a"]),
    ({"year": 2025}, ["b"]),
    ({"year": 2023}, []),
    ({"ok": True}, ["a"]),
    ({"ok": "True"}, ["a"]),
    ({"none": None}, ["a"]),
    ({"year": 2024, "ok": False}, []),
    ({"missing": "x"}, []),
    ({}, ["a", "b", "c"]),
    (None, ["a", "b", "c"]),
])
def test_filters_compare_str_text(tagged, flt, want):
    assert [h["content"] for h in tagged.similarity_search([1, 0], k=10, filter=flt)] == want


def test_document_dicts_in(kind):
    """Keys other than content, id and metadata are ignored; every metadata value is kept as its str()."""
    store = make(kind)
    store.add([{"content": "a", "id": "x", "score": 0.25, "source": "web",
                "metadata": {"list": [1, "b"], "float": 0.5, "dict": {"k": None}}}], [[1, 0]])
    [hit] = store.similarity_search([1, 0])
    assert hit == {"content": "a", "id": "x", "score": 1.0,
                   "metadata": {"list": "[1, 'b']", "float": "0.5", "dict": "{'k': None}"}}


def test_result_dicts(tagged):
    hits = tagged.similarity_search([1, 0], 10)
    assert [list(h) for h in hits] == [["content", "id", "score", "metadata"]] * 3
    assert hits[0]["metadata"] == {"year": "2024", "ok": "True", "none": "None"}
    assert hits[2]["metadata"] == {}
    assert all(type(h["score"]) is float for h in hits)
    assert [h["score"] for h in hits] == [1.0, pytest.approx(0.8), 0.0]


@pytest.mark.parametrize("k, want", [(0, 0), (1, 1), (2, 2), (3, 3), (100, 3)])
def test_k(tagged, k, want):
    hits = tagged.similarity_search([1, 0], k)
    assert [h["content"] for h in hits] == ["a", "b", "c"][:want]
    assert tagged.similarity_search([1, 0], k, {"year": 2024}) == hits[:min(k, 1)]


def test_default_k_is_four(kind):
    store = make(kind)
    store.add(docs(*"abcdef"), [[1, i] for i in range(6)])
    assert len(store.similarity_search([1, 0])) == 4


def test_empty_store_and_empty_add(kind):
    store = make(kind)
    assert store.similarity_search([1, 0], 5) == []
    assert store.add([], []) == []
    assert store.similarity_search([1, 0], 5, {}) == []
    assert (len(store), bool(store)) == (0, False)


@pytest.mark.parametrize("query, stored", [
    ([0, 0], [[1, 0], [0.5, 0.5]]),                 # zero query: every score 0
    ([1, 2], [[0, 0], [3, 4]]),                     # stored zero vector
    ([3, 4, 12], [[3, 4], [1, 2, 3, 4], [5]]),      # shorter, longer and much shorter than the query
    ([0.1, -0.7, 0.3], [[0.2, 0.4, -0.9], [1e-20, 3e-20, 1e-20]]),
    ([], [[1, 2]]),                                 # nothing in common
])
def test_scores_are_f32_sums(kind, query, stored):
    store = make(kind)
    ids = store.add(docs(*[str(i) for i in range(len(stored))]), stored)
    rule = memory_score if kind == "memory" else hnsw_score
    hits = store.similarity_search(query, 10)
    assert sorted(h["id"] for h in hits) == sorted(ids)
    for h in hits:
        assert h["score"] == rule(query, stored[int(h["content"])]), h


def test_len_mismatch_stores_nothing(kind):
    store = make(kind)
    store.add(docs("kept"), [[1, 0]])
    for d, e in [(docs("a"), []), ([], [[1, 0], [0, 1]]), (docs("a", "b"), [[1]])]:
        with pytest.raises(RuntimeError) as err:
            store.add(d, e)
        assert str(err.value) == f"invalid input: len mismatch: docs={len(d)} embs={len(e)}"
        assert len(store) == 1


def test_search_after_add_and_after_delete(kind):
    store = make(kind)
    store.add(docs("a", "b"), [[1, 0], [0, 1]])
    assert [h["content"] for h in store.similarity_search([0, 1], 1)] == ["b"]
    store.add(docs("c"), [[0, 1]])
    assert sorted(h["content"] for h in store.similarity_search([0, 1], 2)) == ["b", "c"]
    ids = [h["id"] for h in store.similarity_search([0, 1], 2)]
    store.delete(ids + ["never-stored", ids[0]])
    assert [h["content"] for h in store.similarity_search([0, 1], 5)] == ["a"]
    store.delete([])
    assert len(store) == 1


# -- the HNSW candidate limits --------------------------------------------------------------------

def arc(n, step=0.02):
    return [[math.cos(i * step), math.sin(i * step)] for i in range(n)]


def test_hnsw_returns_at_most_ef_search():
    store = HnswVectorStore(ef_search=8)
    store.add(docs(*[str(i) for i in range(40)]), arc(40))
    assert len(store.similarity_search([1, 0], 15)) == 8
    assert len(HnswVectorStore(ef_search=0, ef_construction=3).similarity_search([1, 0], 3)) == 0
    one = HnswVectorStore(ef_search=0, ef_construction=3)
    one.add(docs("a", "b"), [[1, 0], [0, 1]])
    assert [h["content"] for h in one.similarity_search([1, 0], 3)] == ["a"]


def test_hnsw_one_document_per_add_equals_one_batch():
    """Adding one document per call gives the store that one batch gives: the same ids and the same
    results. With ef_search above the size a search sees every point, so the results are exact."""
    rng = random.Random(48)
    n = 300
    vectors = [[rng.uniform(-1, 1) for _ in range(6)] for _ in range(n)]
    items = [{"content": str(i), **({"id": f"own{i}"} if i % 7 == 0 else {})} for i in range(n)]
    one, batch = HnswVectorStore(ef_search=512), HnswVectorStore(ef_search=512)
    ids = [one.add([dict(d)], [v]) for d, v in zip(items, vectors)]
    assert [i for [i] in ids] == batch.add([dict(d) for d in items], vectors)
    assert len(one) == len(batch) == n
    for _ in range(10):
        query = [rng.uniform(-1, 1) for _ in range(6)]
        hits = one.similarity_search(query, n)
        assert hits == batch.similarity_search(query, n)
        assert sorted(int(h["content"]) for h in hits) == list(range(n))
        assert all(h["score"] == hnsw_score(query, vectors[int(h["content"])]) for h in hits)


@pytest.mark.parametrize("k, want", [(2, []), (4, []), (5, ["18", "19"]), (6, ["18", "19", "20", "21", "22", "23"])])
def test_hnsw_filtered_search_walks_max_4k_16(k, want):
    """Documents 18.. match; ranked by distance from the query, they are 18th and later. With
    k = 2 or 4 the 16 nearest are walked and none matches; with k = 5, 20; with k = 6, 24."""
    store = HnswVectorStore()
    store.add([{"content": str(i), "metadata": {"far": i >= 18}} for i in range(40)], arc(40))
    hits = store.similarity_search([1, 0], k, {"far": True})
    assert [h["content"] for h in hits] == want[:k]
    exact = MemoryVectorStore()
    exact.add([{"content": str(i), "metadata": {"far": i >= 18}} for i in range(40)], arc(40))
    assert [h["content"] for h in exact.similarity_search([1, 0], k, {"far": True})] == [str(18 + i) for i in range(k)]


def test_hnsw_filter_budget_k_times_4_does_not_overflow():
    store = HnswVectorStore()
    store.add(docs("a", "b"), [[1, 0], [0, 1]])
    assert len(store.similarity_search([1, 0], 2**64 - 1, {})) == 2


# -- arguments ----------------------------------------------------------------------------------

STR_REFUSAL = "Can't extract `str` to `Vec`"

ARGUMENT_ERRORS = [
    # (method, args, kwargs, exception, exact text or regex)
    ("add", (({"content": "a"},), []), {}, TypeError, "argument 'docs': 'tuple' object cannot be converted to 'PyList'"),
    ("add", ([{"content": "a"}], ([1],)), {}, TypeError,
     "argument 'embeddings': 'tuple' object cannot be converted to 'PyList'"),
    ("add", ("abc", []), {}, TypeError, "argument 'docs': 'str' object cannot be converted to 'PyList'"),
    ("add", ([{"content": "a"}], ["ab"]), {}, TypeError, STR_REFUSAL),
    ("add", ([{"content": "a"}], [5]), {}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ("add", ([{"content": "a"}], [[1, "x"]]), {}, TypeError, re.compile("^must be real number, not str$")),
    ("add", ([{"content": "a"}], [np.zeros((2, 2))]), {}, TypeError, re.compile("^only (length-1|0-dimensional) arrays")),
    ("add", (["a"], [[1]]), {}, ValueError, "doc must be dict"),
    ("add", ([{"id": "a"}], [[1]]), {}, ValueError, "missing 'content'"),
    ("add", ([{"content": "a", "metadata": None}], [[1]]), {}, ValueError, "metadata must be dict"),
    ("add", ([{"content": "a", "metadata": [("k", 1)]}], [[1]]), {}, ValueError, "metadata must be dict"),
    ("add", ([{"content": "a", "id": None}], [[1]]), {}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    ("add", ([{"content": 1}], [[1]]), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ("add", ([{"content": "a", "metadata": {1: "x"}}], [[1]]), {}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("add", ([{"content": "a"}, "b"], [[1], [2]]), {}, ValueError, "doc must be dict"),
    ("add", ([],), {}, TypeError, "add() missing required argument 'embeddings' (pos 2)"),
    ("add", ([], []), {"extra": 1}, TypeError, "add() got an unexpected keyword argument 'extra'"),
    ("similarity_search", ("abc",), {}, TypeError, f"argument 'query_embedding': {STR_REFUSAL}"),
    ("similarity_search", (3,), {}, TypeError, "argument 'query_embedding': 'int' object cannot be converted to 'Sequence'"),
    ("similarity_search", ([1, None],), {}, TypeError, re.compile(r"^argument 'query_embedding': must be real number")),
    ("similarity_search", ([1], -1), {}, OverflowError, re.compile("negative|can't convert")),
    ("similarity_search", ([1], 2**64), {}, OverflowError, re.compile("too big|int too large|out of range")),
    ("similarity_search", ([1], 2.0), {}, TypeError, re.compile(r"^argument 'k': 'float' object cannot be interpreted")),
    ("similarity_search", ([1], "2"), {}, TypeError, re.compile(r"^argument 'k': ")),
    ("similarity_search", ([1],), {"filter": [("a", "b")]}, TypeError,
     "argument 'filter': 'list' object cannot be converted to 'PyDict'"),
    ("similarity_search", ([1],), {"filter": {1: "a"}}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ("similarity_search", (), {"k": 1}, TypeError,
     "similarity_search() missing required argument 'query_embedding' (pos 1)"),
    ("delete", ("abc",), {}, TypeError, f"argument 'ids': {STR_REFUSAL}"),
    ("delete", (5,), {}, TypeError, "argument 'ids': 'int' object cannot be converted to 'Sequence'"),
    ("delete", ([1],), {}, TypeError, "argument 'ids': 'int' object cannot be converted to 'PyString'"),
    ("delete", (), {"id": ["a"]}, TypeError, "delete() got an unexpected keyword argument 'id'"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, text", ARGUMENT_ERRORS,
                         ids=[f"{m}-{i}" for i, (m, *_rest) in enumerate(ARGUMENT_ERRORS)])
def test_argument_errors(kind, method, args, kwargs, exc, text):
    store = make(kind)
    store.add(docs("kept"), [[1, 0]])
    with pytest.raises(exc) as err:
        getattr(store, method)(*args, **kwargs)
    if isinstance(text, str):
        assert str(err.value) == text
    else:
        assert text.search(str(err.value)), str(err.value)
    assert len(store) == 1
    assert [h["content"] for h in store.similarity_search([1, 0])] == ["kept"]


def test_str_failure_of_a_value_passes_unchanged(kind):
    class Loud:
        def __str__(self):
            raise KeyError("no text")

    store = make(kind)
    with pytest.raises(KeyError):
        store.add([{"content": "a", "metadata": {"x": Loud()}}], [[1]])
    with pytest.raises(KeyError):
        store.similarity_search([1], filter={"x": Loud()})
    assert len(store) == 0


def test_sequences_and_numpy(kind):
    store = make(kind)
    rows = np.array([[1, 0], [0, 1]], dtype=np.float32)
    assert len(store.add(docs("a", "b"), list(rows))) == 2
    assert store.add(docs("c"), [(1, 1)]) and len(store) == 3  # a tuple of ints is one embedding
    assert store.similarity_search(np.array([0.0, 1.0]), 1)[0]["content"] == "b"
    assert store.similarity_search((1, 1), 1, {})[0]["content"] == "c"
    assert store.similarity_search([True, 0], k=True)[0]["content"] == "a"  # bools are ints
    with pytest.raises(TypeError, match=r"^argument 'embeddings': 'ndarray' object cannot be converted to 'PyList'$"):
        store.add(docs("d", "e"), rows)
    store.delete(np.array(["nothing"]))  # any sequence of str (NumPy's str items are str)
    store.delete(("nothing",))
    assert len(store) == 3


def test_huge_values_narrow_to_infinity(kind):
    store = make(kind)
    store.add(docs("a"), [[1e39, 1]])
    # The stored vector is (inf, 1): scores are not numbers, and the document is still returned.
    hits = store.similarity_search([1, 0], 1)
    assert len(hits) == 1 and math.isnan(hits[0]["score"])


@pytest.mark.parametrize("cls, args, kwargs, exc, text", [
    (MemoryVectorStore, (1536,), {}, TypeError, "MemoryVectorStore() takes 0 positional arguments but 1 were given"),
    (MemoryVectorStore, (), {"dim": 1536}, TypeError, "MemoryVectorStore() got an unexpected keyword argument 'dim'"),
    (MemoryDocStore, (1,), {}, TypeError, "MemoryDocStore() takes 0 positional arguments but 1 were given"),
    (MemoryDocStore, (), {"x": 1}, TypeError, "MemoryDocStore() got an unexpected keyword argument 'x'"),
    (HnswVectorStore, (-1,), {}, OverflowError, None),
    (HnswVectorStore, (), {"ef_construction": 1.5}, TypeError, "argument 'ef_construction': "),
    (HnswVectorStore, (None,), {}, TypeError, "argument 'ef_search': "),
    (HnswVectorStore, (1, 2, 3), {}, TypeError, "HnswVectorStore() takes 2 positional arguments but 3 were given"),
])
def test_constructor_errors(cls, args, kwargs, exc, text):
    with pytest.raises(exc) as err:
        cls(*args, **kwargs)
    if text:
        assert str(err.value).startswith(text)


def test_class_surface():
    assert HnswVectorStore.__doc__ == ("Embedded HNSW VectorStore \u2014 sub-millisecond search over 100k+ docs.\n"
                                       "Rebuild happens lazily on first search after any add/delete.")
    assert HnswVectorStore.__text_signature__ == "(ef_search=64, ef_construction=200)"
    assert MemoryVectorStore.__text_signature__ == MemoryDocStore.__text_signature__ == "()"
    assert MemoryVectorStore.add.__doc__ == ("Add documents with pre-computed embeddings.\n"
                                             "`docs` is a list of dicts `{content, id?, metadata?}`;\n"
                                             "`embeddings` is a list of list[float] with matching length.")
    for cls in (MemoryVectorStore, HnswVectorStore):
        assert cls.add.__text_signature__ == "($self, docs, embeddings)"
        assert cls.similarity_search.__text_signature__ == "($self, query_embedding, k=4, filter=None)"
        assert cls.delete.__text_signature__ == "($self, ids)"
        assert cls.__module__ == "corvane.retrieval"
    assert not HnswVectorStore.add.__doc__ and not HnswVectorStore.delete.__doc__


def test_memory_doc_store():
    store = MemoryDocStore()
    assert (len(store), bool(store), repr(store)) == (0, False, "MemoryDocStore(len=0)")
    assert MemoryDocStore.__module__ == "corvane.retrieval"


# -- threads ------------------------------------------------------------------------------------

def test_threads_add_delete_and_search(kind):
    """Eight Python threads share one store: every hit is a document that was added, with its own
    content, and the final length is what the threads left behind."""
    store = make(kind, **({"ef_construction": 16} if kind == "hnsw" else {}))
    rounds = 120 if kind == "memory" else 40
    bad, alive, errors = [], [0] * 8, []

    def work(t):
        try:
            mine = []
            for r in range(rounds):
                batch = [{"content": f"content of t{t}-{r}-{i}", "id": f"t{t}-{r}-{i}"} for i in range(4)]
                vecs = [[math.sin(t + r + i), math.cos(t * r + i), (i + 1) / 4] for i in range(4)]
                mine += store.add(batch, vecs)
                if r % 3 == 2:
                    store.delete(mine[:5])
                    del mine[:5]
                for h in store.similarity_search([math.cos(r), math.sin(r), 0.5], 5):
                    if h["content"] != f"content of {h['id']}":
                        bad.append(h)
                len(store)
            alive[t] = len(mine)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == [] and bad == []
    assert len(store) == sum(alive)
