"""ParentDocumentRetriever and MultiVectorRetriever: indexing (ids, what reaches each store, the
embedding calls, failures after the parents are stored), retrieval over linked children, the
constructor and item checks, and the two classes as bases of other retrievers."""

import re

import pytest

from corvane import cache, embeddings as E, retrieval as R, splitters as S

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
QUERY = [1.0, 0.0]


class Embed:
    """FunctionEmbeddings' callable: records every call's texts; the query "q" is [1, 0], any
    other text [0, 1]; `short` drops that many vectors from document calls, `fail` raises."""

    def __init__(self, short=0, fail=False):
        self.calls, self.short, self.fail = [], short, fail

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail and texts != ["q"]:
            raise ValueError("embedder down")
        out = [QUERY if t == "q" else [0.0, 1.0] for t in texts]
        return out if texts == ["q"] else out[: len(out) - self.short]

    @property
    def documents(self):
        return [c for c in self.calls if c != ["q"]]


def everything(store):
    """Every document of a memory store (the search returns all when k covers them)."""
    return store.similarity_search([1.0, 1.0], k=1000)


def pdr(embed=None, splitter=None, **kw):
    embed = embed or Embed()
    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    r = R.ParentDocumentRetriever(splitter or S.RecursiveCharacterSplitter(10, 0), store,
                                  E.FunctionEmbeddings(embed, 2), parents, **kw)
    return r, store, parents, embed


def mvr(embed=None, **kw):
    embed = embed or Embed()
    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    r = R.MultiVectorRetriever(store, E.FunctionEmbeddings(embed, 2), parents, **kw)
    return r, store, parents, embed


# ------------------------------------------------------------------------------------ indexing

def test_parent_document_index_links_children_to_parents():
    r, store, parents, embed = pdr()
    docs = [{"content": "alpha beta gamma", "metadata": {"k": 1}},
            {"content": "delta", "id": "own"},
            {"content": "   "},  # no children, still stored
            {"content": "epsilon", "id": "own"}]
    ids = r.index_documents(docs)
    assert len(ids) == 4 and ids[1] == ids[3] == "own"
    assert all(UUID4.match(i) for i in (ids[0], ids[2])) and ids[0] != ids[2]
    assert len(parents) == 3  # "own" twice: the later one is stored
    # The splitter cuts each parent after its id is set (so source_id is the link); the children
    # lose the splitter's "{parent}#{i}" ids and gain "__parent_id".
    expected = []
    for d, pid in zip(docs, ids):
        for c in S.RecursiveCharacterSplitter(10, 0).split_documents([{**d, "id": pid}]):
            del c["id"]
            c["metadata"]["__parent_id"] = pid
            expected.append(c)
    assert len(expected) == 4
    assert embed.calls == [[c["content"] for c in expected]]  # one call, parent order
    children = everything(store)
    assert len(store) == 4 and all("#" not in c.pop("id") and c.pop("score") is not None for c in children)
    key = lambda c: c["content"]
    assert sorted(children, key=key) == sorted(expected, key=key)
    assert expected[1]["metadata"] == {"k": "1", "chunk_index": "1", "source_id": ids[0], "__parent_id": ids[0]}

    got = sorted(r.retrieve("q", k=4), key=lambda d: d["content"])
    assert got == [{"content": "alpha beta gamma", "id": ids[0], "metadata": {"k": "1"}},
                   {"content": "epsilon", "id": "own", "metadata": {}}]


def test_multi_vector_index_stores_perspectives():
    r, store, parents, embed = mvr()
    ids = r.index([
        {"parent": "plain text", "perspectives": ["  padded  ", "   ", "", "summary"]},
        {"parent": {"content": "doc", "id": "p2", "metadata": {"m": "x"}}, "perspectives": []},
        {"parent": {"content": "doc3"}, "perspectives": [" \n\u2003"]},
    ])
    assert ids[1] == "p2" and UUID4.match(ids[0]) and UUID4.match(ids[2])
    assert len(parents) == 3
    assert embed.calls == [["  padded  ", "summary"]]
    children = sorted(everything(store), key=lambda c: c["content"])
    assert [(c["content"], c["metadata"]) for c in children] == [
        ("  padded  ", {"__parent_id": ids[0]}), ("summary", {"__parent_id": ids[0]})]
    assert r.retrieve("q") == [{"content": "plain text", "id": ids[0], "metadata": {}}]


@pytest.mark.parametrize("make,index,arg", [
    (pdr, "index_documents", [{"content": "   "}, {"content": ""}]),
    (mvr, "index", [{"parent": "a", "perspectives": ["  "]}, {"parent": "b", "perspectives": []}]),
])
def test_no_children_stores_parents_without_embedding(make, index, arg):
    r, store, parents, embed = make()
    assert getattr(r, index)([]) == [] and len(parents) == 0
    ids = getattr(r, index)(arg)
    assert len(ids) == 2 and len(parents) == 2 and len(store) == 0 and embed.calls == []


@pytest.mark.parametrize("chunk,n,calls", [
    (2, 5, [2, 2, 1]),
    (0, 5, [5]),
    (1024, 5, [5]),
    (1, 3, [1, 1, 1]),
])
@pytest.mark.parametrize("concurrency", [0, 1, 4, 2**64 - 1])
def test_multi_vector_chunked_embedding(chunk, n, calls, concurrency):
    seen = []

    def embed(texts):
        seen.append(list(texts))
        return [[1.0, float(t[1:])] for t in texts]

    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    r = R.MultiVectorRetriever(store, E.FunctionEmbeddings(embed, 2), parents,
                               embed_chunk_size=chunk, embed_concurrency=concurrency)
    texts = [f"t{i}" for i in range(n)]
    r.index([{"parent": {"content": t, "id": t}, "perspectives": [t]} for t in texts])
    assert sorted(len(c) for c in seen) == sorted(calls)
    assert sorted(t for c in seen for t in c) == texts
    # Each perspective is stored with its own vector: searching a text's vector finds it first.
    for i, t in enumerate(texts):
        assert store.similarity_search([1.0, float(i)], k=1)[0]["content"] == t


@pytest.mark.parametrize("make,index,arg,embed,text", [
    (pdr, "index_documents", [{"content": "aaaaaa bbbbbb"}, {"content": "cccccc dddddd"}], Embed(short=1),
     "other: embed_documents returned 3 embeddings for 4 children"),
    (mvr, "index", [{"parent": "a", "perspectives": ["x", "y"]}, {"parent": "b", "perspectives": ["z"]}],
     Embed(short=1), "other: embed_documents_concurrent: expected 3 embeddings, got 2"),
    (pdr, "index_documents", [{"content": "aaa"}, {"content": "bbb"}], Embed(fail=True), "embedder down"),
    (mvr, "index", [{"parent": "a", "perspectives": ["x"]}, {"parent": "b", "perspectives": ["y"]}],
     Embed(fail=True), "embedder down"),
])
def test_embedding_failure_keeps_parents(make, index, arg, embed, text):
    r, store, parents, _ = make(embed)
    with pytest.raises(RuntimeError) as e:
        getattr(r, index)(arg)
    assert text in str(e.value)
    if text.startswith("other: "):
        assert str(e.value) == text
    assert len(parents) == 2 and len(store) == 0


# ----------------------------------------------------------------------------------- retrieval

def linked(store, links):
    """Children ranked in list order for the query (falling cosine), each linked to its parent
    (None: no link)."""
    docs = [{"content": f"c{i}", **({"metadata": {"__parent_id": p}} if p else {})} for i, p in enumerate(links)]
    if docs:
        store.add(docs, [[1.0, 0.05 * i] for i in range(len(links))])


def both(parent_ids, **kw):
    """A parent-document and a multi-vector retriever over one vector store and one parent store
    that holds the given parents (stored through indexing without perspectives)."""
    embed = Embed()
    store, parents = R.MemoryVectorStore(), R.MemoryDocStore()
    emb = E.FunctionEmbeddings(embed, 2)
    m = R.MultiVectorRetriever(store, emb, parents, **kw)
    m.index([{"parent": {"content": f"text of {p}", "id": p, "metadata": {"p": p}}, "perspectives": []}
             for p in parent_ids])
    p = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(), store, emb, parents, **kw)
    return [p, m], store, embed


@pytest.mark.parametrize("links,k,expected", [
    (["A", "A", "B", "A", "C"], 2, ["A", "B"]),
    (["A", "A", "B", "A", "C"], 5, ["A", "B", "C"]),
    ([None, "A", None, "B"], 1, ["A"]),
    (["A", "X", "B", "C"], 2, ["A"]),  # X is not stored: left out, not refilled
    (["X", "Y"], 2, []),
    ([None, None], 3, []),
    ([], 3, []),
])
def test_retrieve_distinct_parents_best_first(links, k, expected):
    retrievers, store, embed = both(["A", "B", "C"])
    linked(store, links)
    for r in retrievers:
        got = r.retrieve("q", k)
        assert [d["id"] for d in got] == expected
        assert all(d == {"content": f"text of {d['id']}", "id": d["id"], "metadata": {"p": d["id"]}} for d in got)


@pytest.mark.parametrize("k,factor,expected", [
    (1, 4, ["A"]),              # 16 children even for k 1
    (5, 4, list("ABCDE")),      # 20
    (5, 1, ["A"]),              # max(5, 16)
    (2, 0, ["A"]),              # factor 0 is 1
    (2**63, 4, list("ABCDEF")),  # the product saturates
])
def test_child_fetch_count(k, factor, expected):
    retrievers, store, _ = both(list("ABCDEF"), child_k_factor=factor)
    linked(store, [None] * 15 + list("ABCDEF"))
    for r in retrievers:
        assert [d["id"] for d in r.retrieve("q", k)] == expected


def test_retrieve_k0_calls_nothing():
    retrievers, store, embed = both(["A"])
    linked(store, ["A"])
    for r in retrievers:
        assert r.retrieve("q", 0) == []
    assert embed.calls == []


def test_retrieve_errors_pass_through():
    def embed(texts):
        raise ValueError("query embedder down")

    r = R.ParentDocumentRetriever(S.RecursiveCharacterSplitter(), R.MemoryVectorStore(),
                                  E.FunctionEmbeddings(embed, 2), R.MemoryDocStore())
    with pytest.raises(RuntimeError, match="query embedder down"):
        r.retrieve("q")
    with pytest.raises(TypeError, match="argument 'query'"):
        r.retrieve(1)
    with pytest.raises(OverflowError):
        r.retrieve("q", -1)


def test_index_again_replaces_parent_and_adds_children():
    r, store, parents, _ = pdr()
    r.index_documents([{"content": "one", "id": "p"}])
    r.index_documents([{"content": "two", "id": "p"}])
    assert len(parents) == 1 and len(store) == 2
    assert r.retrieve("q") == [{"content": "two", "id": "p", "metadata": {}}]


@pytest.mark.parametrize("splitter,text", [
    (S.MarkdownHeaderSplitter(), "# T\nbody\n## U\nmore"),
    (S.HtmlHeaderSplitter(), "<h1>T</h1><p>body</p><h2>U</h2><p>more</p>"),
    (S.RecursiveCharacterSplitter(8, 2), "one two three four"),
])
def test_child_splitters(splitter, text):
    r, store, _, _ = pdr(splitter=splitter)
    r.index_documents([{"content": text, "id": "p", "metadata": {"m": "v"}}])
    expected = splitter.split_documents([{"content": text, "id": "p", "metadata": {"m": "v"}}])
    assert len(expected) >= 2
    got = sorted(((c["content"], c["metadata"]) for c in everything(store)), key=lambda x: x[1]["chunk_index"])
    assert got == [(c["content"], {**c["metadata"], "__parent_id": "p"}) for c in expected]


# ------------------------------------------------------------------------------------- checks

def memory_embedder():
    return E.FunctionEmbeddings(Embed(), 2)


def retrying():
    return E.RetryingEmbeddings(memory_embedder())


def cached():
    return cache.CachedEmbeddings(memory_embedder(), cache.MemoryEmbeddingCache())


SPLIT, STORE, DOCS = S.RecursiveCharacterSplitter, R.MemoryVectorStore, R.MemoryDocStore
SPLITTER_TEXT = "child_splitter must be one of RecursiveCharacterSplitter, MarkdownHeaderSplitter, HtmlHeaderSplitter"
STORE_TEXT = ("vector_store must be MemoryVectorStore / HnswVectorStore / QdrantVectorStore / PgVectorStore / "
              "ChromaVectorStore / WeaviateVectorStore")
PDR_EMB_TEXT = "embeddings must be a corvane Embeddings type"
EXTRACT_TEXT = ("expected a corvane embeddings class (OpenAIEmbeddings / CohereEmbeddings / VoyageEmbeddings / "
                "GeminiEmbeddings / BedrockEmbeddings / JinaEmbeddings / FunctionEmbeddings / FallbackEmbeddings / "
                "RaceEmbeddings / TimeoutEmbeddings / RetryingEmbeddings / RateLimitedEmbeddings)")
DOC_STORE_MISMATCH = "argument 'parent_store': 'int' object cannot be converted to 'MemoryDocStore'"


@pytest.mark.parametrize("build,exc,text", [
    # ParentDocumentRetriever: parent_store, child_k_factor, child_splitter, vector_store, embeddings.
    (lambda: R.ParentDocumentRetriever(1, 1, 1, 1, -1), TypeError, DOC_STORE_MISMATCH),
    (lambda: R.ParentDocumentRetriever(1, 1, 1, DOCS(), -1), OverflowError, None),
    (lambda: R.ParentDocumentRetriever(1, 1, 1, DOCS(), "4"), TypeError, "argument 'child_k_factor': "),
    (lambda: R.ParentDocumentRetriever(1, 1, 1, DOCS(), None), TypeError, "argument 'child_k_factor': "),
    (lambda: R.ParentDocumentRetriever(S.TokenTextSplitter(), 1, 1, DOCS()), TypeError, SPLITTER_TEXT),
    (lambda: R.ParentDocumentRetriever(S.CodeSplitter("python"), 1, 1, DOCS()), TypeError, SPLITTER_TEXT),
    (lambda: R.ParentDocumentRetriever(SPLIT(), DOCS(), 1, DOCS()), TypeError, STORE_TEXT),
    (lambda: R.ParentDocumentRetriever(SPLIT(), STORE(), 1, DOCS()), TypeError, PDR_EMB_TEXT),
    (lambda: R.ParentDocumentRetriever(SPLIT(), STORE(), retrying(), DOCS()), TypeError, PDR_EMB_TEXT),
    (lambda: R.ParentDocumentRetriever(SPLIT(), STORE(), memory_embedder()), TypeError, None),
    (lambda: R.ParentDocumentRetriever(SPLIT(), STORE(), cached(), DOCS(), 0), None, None),
    (lambda: R.ParentDocumentRetriever(child_splitter=S.HtmlHeaderSplitter(), vector_store=R.HnswVectorStore(),
                                       embeddings=memory_embedder(), parent_store=DOCS(), child_k_factor=2**64 - 1),
     None, None),
    # MultiVectorRetriever: parent_store, child_k_factor, embed_chunk_size, embed_concurrency,
    # vector_store, embeddings.
    (lambda: R.MultiVectorRetriever(1, 1, 1, -1, -1, -1), TypeError, DOC_STORE_MISMATCH),
    (lambda: R.MultiVectorRetriever(1, 1, DOCS(), -1, "x", "x"), OverflowError, None),
    (lambda: R.MultiVectorRetriever(1, 1, DOCS(), 4, "x", -1), TypeError, "argument 'embed_chunk_size': "),
    (lambda: R.MultiVectorRetriever(1, 1, DOCS(), 4, 2, -1), OverflowError, None),
    (lambda: R.MultiVectorRetriever(1, 1, DOCS(), embed_concurrency=None), TypeError,
     "argument 'embed_concurrency': "),
    (lambda: R.MultiVectorRetriever(DOCS(), 1, DOCS()), TypeError, STORE_TEXT),
    (lambda: R.MultiVectorRetriever(STORE(), STORE(), DOCS()), TypeError, EXTRACT_TEXT),
    (lambda: R.MultiVectorRetriever(STORE(), cached(), DOCS()), None, None),  # the shared extractor takes it
    (lambda: R.MultiVectorRetriever(STORE(), retrying(), DOCS(), 0, 0, 0), None, None),
    (lambda: R.MultiVectorRetriever(STORE(), memory_embedder(), DOCS(), unknown=1), TypeError, None),
])
def test_constructor_checks_in_order(build, exc, text):
    if exc is None:
        build()
        return
    with pytest.raises(exc) as e:
        build()
    if text is not None:
        if text.endswith(": "):
            assert str(e.value).startswith(text)
        else:
            assert str(e.value) == text


@pytest.mark.parametrize("factor,shown", [(None, 4), (0, 1), (7, 7)])
def test_multi_vector_repr(factor, shown):
    kw = {} if factor is None else {"child_k_factor": factor}
    r, *_ = mvr(**kw)
    assert repr(r) == f"MultiVectorRetriever(child_k_factor={shown})"


GOOD = {"parent": "p", "perspectives": ["x"]}


@pytest.mark.parametrize("bad,exc,text", [
    (3, ValueError, "each item must be a dict {parent, perspectives}"),
    ({"perspectives": []}, ValueError, "missing 'parent' key"),
    ({"parent": 3, "perspectives": []}, TypeError, "parent must be a str or doc dict"),
    ({"parent": None, "perspectives": []}, TypeError, "parent must be a str or doc dict"),
    ({"parent": "p"}, ValueError, "missing 'perspectives' key"),
    ({"parent": "p", "perspectives": "x"}, ValueError, "'perspectives' must be a list of str"),
    ({"parent": "p", "perspectives": ("x",)}, ValueError, "'perspectives' must be a list of str"),
    ({"parent": "p", "perspectives": ["x", 3]}, TypeError, None),
    ({"parent": {"id": "a"}, "perspectives": []}, ValueError, "missing 'content'"),
    ({"parent": {"content": "c", "metadata": None}, "perspectives": []}, ValueError, "metadata must be dict"),
    ({"parent": {"content": "c", "id": None}, "perspectives": []}, TypeError, None),
])
def test_multi_vector_item_errors_store_nothing(bad, exc, text):
    r, store, parents, embed = mvr()
    with pytest.raises(exc) as e:
        r.index([GOOD, bad, GOOD])
    if text is not None:
        assert str(e.value) == text
    assert len(parents) == 0 and len(store) == 0 and embed.calls == []


@pytest.mark.parametrize("make,call", [
    (pdr, lambda r: r.index_documents(({"content": "a"},))),
    (pdr, lambda r: r.index_documents([{"content": "a"}, "b"])),
    (mvr, lambda r: r.index((GOOD,))),
])
def test_index_argument_errors_store_nothing(make, call):
    r, store, parents, embed = make()
    with pytest.raises((TypeError, ValueError)):
        call(r)
    assert len(parents) == 0 and len(store) == 0 and embed.calls == []


# ------------------------------------------------------------------------ as bases of others

def test_as_retriever_of_race_and_base_of_mmr():
    retrievers, store, _ = both(["A", "B"])
    linked(store, ["B", "A"])
    for r in retrievers:
        assert [d["id"] for d in R.RaceRetriever([r]).retrieve("q", 2)] == ["B", "A"]
    mmr = R.MaxMarginalRelevanceRetriever(retrievers[0], E.FunctionEmbeddings(lambda ts: [[1.0, 0.0]] * len(ts), 2),
                                          lambda_mult=1.0)
    assert [d["id"] for d in mmr.retrieve("q", 2)] == ["B", "A"]
    with pytest.raises(TypeError, match="^base must be a Corvane Retriever$"):
        R.MaxMarginalRelevanceRetriever(retrievers[1], memory_embedder())
