"""Sequence arguments are read in iteration order, and an item taken from a container stays alive
while Python code runs during its conversion.

The first table gives every sequence surface the same items in several kinds of sequence and
compares the result with the one a plain list gives. Sequences whose `__getitem__` takes labels
rather than positions (like a pandas Series after a sort or a filter) must still give their items in
iteration order. The second group runs, in a child process under the interpreter's debug allocator,
conversions where Python code empties the container whose item is being converted."""

import array
import collections
import textwrap

import numpy as np
import pytest
from child_support import OUTCOME, script_output

from corvane import embeddings as EM
from corvane import evaluators as E
from corvane import parsers
from corvane import providers as P
from corvane import retrieval as R


class Labelled:
    """A sequence indexed by labels: `s[label]`, never `s[position]`; iterating gives the items in order."""

    def __init__(self, items, labels):
        self._labels = list(labels)
        self._by_label = dict(zip(self._labels, items))

    def __len__(self):
        return len(self._labels)

    def __iter__(self):
        return (self._by_label[label] for label in self._labels)

    def __getitem__(self, label):
        return self._by_label[label]


class LyingLength(Labelled):
    """Labelled by position, but claiming 2**62 items: the claim may size nothing beyond a small bound."""

    def __len__(self):
        return 2**62


def lying_length(items):
    return LyingLength(items, range(len(items)))


def reversed_labels(items):
    return Labelled(items, range(len(items) - 1, -1, -1))


def shifted_labels(items):
    return Labelled(items, range(10, 10 + len(items)))


def string_labels(items):
    return Labelled(items, [f"row{i}" for i in range(len(items))])


def pandas_kinds():
    try:
        import pandas as pd
    except ImportError:
        return []
    return [
        ("pandas reversed index", lambda items: pd.Series(items, index=range(len(items) - 1, -1, -1))),
        ("pandas shifted index", lambda items: pd.Series(items, index=range(10, 10 + len(items)))),
        ("pandas string index", lambda items: pd.Series(items, index=[f"row{i}" for i in range(len(items))])),
    ]


LABELLED = [("reversed labels", reversed_labels), ("shifted labels", shifted_labels),
            ("string labels", string_labels), ("__len__ of 2**62", lying_length)] + pandas_kinds()
ORDINARY = [("tuple", tuple), ("deque", collections.deque), ("numpy array", np.array)]
NUMBERS_ONLY = [("array.array",
                 lambda items: array.array("q" if all(isinstance(x, int) for x in items) else "d", items))]
INTEGERS_ONLY = [("range", lambda items: range(items[0], items[-1] + 1, items[1] - items[0]))]

DOCS = [{"content": "x", "id": "x"}, {"content": "y", "id": "y"}, {"content": "z", "id": "z"}]
AXES = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


def axes_store():
    store = R.MemoryVectorStore()
    store.add(DOCS, AXES)
    return store


def ids(docs):
    return [d["id"] for d in docs]


def bm25():
    index = R.Bm25Index()
    index.add([{"content": "bananas are yellow", "id": "b"}, {"content": "apples are red", "id": "a"}])
    return index


def length_embedder():
    return EM.FunctionEmbeddings(lambda texts: [[float(len(t)), 1.0, 0.0] for t in texts], 3)


def constant_embedder(seq):
    return EM.FunctionEmbeddings(lambda texts: [seq for _ in texts], 3)


VECTOR = [0.1, 0.2, 0.9]  # nearest to z; reversed, nearest to x
TEXTS = ["bananas", "apples", "kiwis"]

# (surface, items, call): `call(seq)` gives a result that shows the order of the items it read.
SURFACES = [
    ("embedding_cosine", [0.6, 0.8, 0.0], lambda s: E.embedding_cosine(s, [0.6, 0.8, 0.0])),
    ("similarity_search", VECTOR, lambda s: ids(axes_store().similarity_search(s, 1))),
    ("FunctionEmbeddings.embed_query vector", VECTOR, lambda s: constant_embedder(s).embed_query("q")),
    ("VectorRetriever vector", VECTOR,
     lambda s: ids(R.VectorRetriever(constant_embedder(s), axes_store()).retrieve("q", 1))),
    ("embed_documents_concurrent vectors", VECTOR,
     lambda s: EM.embed_documents_concurrent(constant_embedder(s), ["a", "b"])),
    ("mmr_select query", VECTOR, lambda s: ids(R.mmr_select(s, DOCS, AXES, 1))),
    ("mmr_select candidate_embeddings", [AXES[2], AXES[1], AXES[0]],
     lambda s: ids(R.mmr_select(VECTOR, DOCS, s, 1))),
    ("embedding_redundant_filter", [AXES[0], AXES[0], AXES[1]],
     lambda s: ids(R.embedding_redundant_filter(DOCS, s, 0.9))),
    ("PromptCachingChat cache_indices", [0, 2, 4],
     lambda s: repr(P.PromptCachingChat(P.OpenAIChat("sk", "m"), cache_indices=s))),
    ("contains_all", ["a", "b"], lambda s: E.contains_all("a b", s)),
    ("xml_format_instructions", TEXTS, lambda s: parsers.xml_format_instructions(s)),
    ("retrieve_concurrent", ["bananas", "apples"], lambda s: [ids(r) for r in R.retrieve_concurrent(bm25(), s, 1)]),
    ("embed_documents_concurrent texts", TEXTS, lambda s: EM.embed_documents_concurrent(length_embedder(), s)),
    ("run_eval contains_all required", ["a", "c"],
     lambda s: E.run_eval([{"input": "a b"}], lambda x: x, [{"name": "contains_all", "required": s}])["aggregate"]),
    ("PiiScrubber extra_patterns", [("FIRST", "foo"), ("SECOND", "foo bar")],
     lambda s: E.PiiScrubber(extra_patterns=s, only_custom=True).scrub("foo bar")["replacements"]),
]


def kinds_for(items):
    kinds = ORDINARY + LABELLED
    if all(isinstance(x, (int, float)) for x in items):
        kinds = kinds + NUMBERS_ONLY
    if all(isinstance(x, int) for x in items):
        kinds = kinds + INTEGERS_ONLY
    if any(isinstance(x, (list, tuple)) for x in items):
        kinds = [k for k in kinds if k[0] != "numpy array"]  # a 2-D array or an array of objects
    return kinds


CASES = [pytest.param(call, items, make, id=f"{surface}-{kind}")
         for surface, items, call in SURFACES for kind, make in kinds_for(items)]


@pytest.mark.parametrize("call, items, make", CASES)
def test_every_sequence_surface_reads_items_in_iteration_order(call, items, make):
    assert call(make(items)) == call(list(items))


# An empty float buffer is read without a Python call, like a full one, and must give what an empty
# list gives (under the sanitizers too: an empty vector has no storage to copy into).
EMPTY_BUFFERS = [
    ("numpy float32", lambda: np.zeros(0, np.float32)),
    ("numpy float64", lambda: np.zeros(0, np.float64)),
    ("array.array f", lambda: array.array("f")),
    ("array.array d", lambda: array.array("d")),
    ("memoryview of array.array f", lambda: memoryview(array.array("f"))),
    ("memoryview of numpy float32", lambda: memoryview(np.zeros(0, np.float32))),
]
EMPTY_VECTOR_SURFACES = [
    ("embedding_cosine", lambda v: E.embedding_cosine(v, v)),
    ("embedding_cosine length mismatch", lambda v: E.embedding_cosine([1.0], v)),
    ("similarity_search", lambda v: ids(axes_store().similarity_search(v, 1))),
    ("MemoryVectorStore.add", lambda v: len(R.MemoryVectorStore().add(DOCS[:1], [v]))),
    ("FunctionEmbeddings.embed_query vector", lambda v: constant_embedder(v).embed_query("q")),
    ("embed_documents_concurrent vectors", lambda v: EM.embed_documents_concurrent(constant_embedder(v), ["a"])),
    ("mmr_select query", lambda v: ids(R.mmr_select(v, DOCS, AXES, 1))),
    ("mmr_select candidate_embeddings", lambda v: ids(R.mmr_select(VECTOR, DOCS[:1], [v], 1))),
    ("embedding_redundant_filter", lambda v: ids(R.embedding_redundant_filter(DOCS[:2], [v, v], 0.9))),
]


def outcome(call, arg):
    try:
        return call(arg)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("call, make", [pytest.param(call, make, id=f"{surface}-{kind}")
                                        for surface, call in EMPTY_VECTOR_SURFACES for kind, make in EMPTY_BUFFERS])
def test_an_empty_float_buffer_reads_as_an_empty_list(call, make):
    assert outcome(call, make()) == outcome(call, [])


def test_the_labelled_sequences_would_be_misread_by_position():
    # The fixture itself: read by position, the labels give another order or no item at all.
    s = reversed_labels([1.0, 2.0, 3.0])
    assert [s[i] for i in range(len(s))] == [3.0, 2.0, 1.0] and list(s) == [1.0, 2.0, 3.0]
    with pytest.raises(KeyError):
        shifted_labels([1.0])[0]


# ------------------------------------------------------------------- containers emptied meanwhile

EMPTIED = textwrap.dedent("""
    import gc
    from corvane import evaluators as E, observability as O, providers as P

    def embedding_cosine():
        class F:
            def __float__(self):
                v.clear()
                return 1.0
        v = [F(), 1.0]
        return E.embedding_cosine(v, [1.0, 1.0])

    def run_eval():
        class Meta:
            def __str__(self):
                cases.clear()
                gc.collect()
                return "m"
        class Case(dict):
            pass
        cases = [Case(input="".join(["in", "put"]), metadata={"k": Meta()})]
        return E.run_eval(cases, lambda s: "a", [{"name": "exact_match"}])["per_case"][0]["input"]

    def cost_tracker():
        class T(tuple):
            pass
        class Evil:
            def __float__(self):
                prices.clear()
                gc.collect()
                return 1.0
        prices = {"m": T((Evil(), 2.0))}
        return repr(O.CostTracker(prices))

    def trajectory_names():
        # The names of `actual` are only held by that list; converting an input of `expected` empties it.
        class Input:
            def __str__(self):
                actual.clear()
                gc.collect()
                return "i"
        actual = ["".join(["sea", "rch"]), "".join(["fe", "tch"])]
        expected = [{"tool": "search", "input": Input()}, "fetch"]
        return E.evaluate_trajectory(actual, expected, "exact_order")

    def message_part():
        # A part dict held only by its content list, with a key whose equality test empties that list.
        armed = []
        class Key:
            def __hash__(self):
                return hash("type")
            def __eq__(self, other):
                if armed:
                    content.clear()
                    gc.collect()
                return False
        part = {Key(): 0, "type": "text", "text": "hello"}
        content = [part]
        del part
        armed.append(True)
        messages = [{"role": "user", "content": content}]
        model = P.OpenAIChat("sk", "m", base_url="http://127.0.0.1:9/v1", timeout_s=5)
        return model.invoke(messages)

    CASES = {f.__name__: f for f in (embedding_cosine, run_eval, cost_tracker, trajectory_names, message_part)}
""") + OUTCOME


@pytest.mark.parametrize("name, expected", [
    # the list lost its second item while the first converted: the lengths then differ
    ("embedding_cosine", "ValueError: "),
    ("run_eval", "result: 'input'"),
    # the dict changed size during its own conversion
    ("cost_tracker", "InternalFault: dictionary changed size during iteration"),
    ("trajectory_names", "result: 1.0"),
    ("message_part", "RuntimeError: "),
])
def test_a_container_emptied_during_its_conversion_ends_in_an_exception_or_a_result(name, expected):
    assert script_output(EMPTIED, name, env={"PYTHONMALLOC": "debug"}, timeout=60).startswith(expected)
