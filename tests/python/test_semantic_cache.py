"""SemanticCache and with_semantic_cache on OpenAIChat against the OpenAI fake: embedder calls,
threshold clamping, ties, eviction, clear, streams and calls without a user message."""

import pytest

from corvane import cache, embeddings, providers
from openai_support import openai_fake  # noqa: F401


class Embedder:
    """Answers each text with its vector from `table` (default [1, 0]) and records the calls."""

    def __init__(self, table=None):
        self.table = table or {}
        self.calls = []

    def __call__(self, texts):
        self.calls.extend(texts)
        return [list(self.table.get(t, [1.0, 0.0])) for t in texts]


def user(text, system=None):
    return ([{"role": "system", "content": system}] if system else []) + [{"role": "user", "content": text}]


def setup(fake, table=None, **kw):
    emb = Embedder(table)
    store = cache.SemanticCache(embeddings.FunctionEmbeddings(emb, 2), **kw)
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)
    assert model.with_semantic_cache(store) is None
    return model, store, emb


def test_embedder_calls_and_hits(openai_fake):
    model, store, emb = setup(openai_fake, {"x": [0.0, 1.0]})
    first = model.invoke(user("hello"))
    assert emb.calls == ["hello"]  # empty store: no lookup embedding, one for the insert
    assert (len(store), repr(store)) == (1, "SemanticCache(entries=1)")
    model.invoke(user("x"))  # orthogonal: a miss, embedded twice
    assert emb.calls == ["hello", "x", "x"]
    # Another system prompt and earlier turns, the same last user text: a hit.
    again = model.invoke([{"role": "system", "content": "other"}, {"role": "user", "content": "x"},
                          {"role": "assistant", "content": "y"}, {"role": "user", "content": "hello"}])
    assert again == first
    assert len(openai_fake.requests) == 2


def test_no_user_message_and_streams_skip_the_store(openai_fake):
    model, store, emb = setup(openai_fake)
    model.invoke([{"role": "system", "content": "only"}])
    list(model.stream(user("s")))
    assert (len(store), emb.calls) == (0, [])
    model.invoke(user("s"))
    list(model.stream(user("s")))
    assert len(openai_fake.requests) == 4


@pytest.mark.parametrize("threshold, query, hit", [
    (1.5, [1.0, 0.0], True),     # stored as 1.0: an identical unit vector scores exactly 1
    (1.5, [1.0, 0.01], False),
    (-0.2, [0.0, 1.0], True),    # stored as 0.0: an orthogonal vector scores 0
    (-0.2, [-1.0, 0.0], False),  # negative scores still miss
    (0.0, [0.0, 0.0], True),     # a zero query scores 0 against everything
    (1, [1.0, 0.0], True),
    (float("nan"), [1.0, 0.0], False),
])
def test_threshold_is_clamped(openai_fake, threshold, query, hit):
    model, store, emb = setup(openai_fake, {"q": query}, threshold=threshold)
    first = model.invoke(user("stored"))
    reply = model.invoke(user("q"))
    assert (reply == first) is hit
    assert len(openai_fake.requests) == (1 if hit else 2)


def test_ties_serve_the_later_entry_and_eviction_drops_the_oldest(openai_fake):
    table = {"a": [1.0, 0.0], "b": [0.0, 1.0], "c": [-1.0, 0.0], "q": [1.0, 1.0], "r": [3.0, 0.0, 1.0]}
    model, store, emb = setup(openai_fake, table, threshold=0.5, max_entries=2)
    first = model.invoke(user("a"))
    second = model.invoke(user("b"))
    assert first != second
    assert model.invoke(user("q")) == second  # 0.707 against both: the later entry wins
    assert model.invoke(user("r")) == first  # a longer query: 3 / sqrt(10) over the common prefix
    model.invoke(user("c"))  # full: "a" leaves, the count stays 2
    assert len(store) == 2
    assert len(openai_fake.requests) == 3
    model.invoke(user("a"))
    assert len(openai_fake.requests) == 4


def test_clear_empties_every_wrapped_model(openai_fake):
    model, store, emb = setup(openai_fake)
    other = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    other.with_semantic_cache(store)
    model.invoke(user("a"))
    other.invoke(user("a"))
    assert len(openai_fake.requests) == 1
    assert store.clear() is None
    assert len(store) == 0
    other.invoke(user("a"))
    assert len(openai_fake.requests) == 2


def test_zero_capacity_stores_nothing(openai_fake):
    model, store, emb = setup(openai_fake, max_entries=0)
    model.invoke(user("a"))
    model.invoke(user("a"))
    assert len(store) == 0 and len(openai_fake.requests) == 2


def test_embedder_failures(openai_fake):
    state = {"fail": False}

    def f(texts):
        if state["fail"]:
            raise ValueError("embedder down")
        return [[1.0, 0.0] for _ in texts]

    store = cache.SemanticCache(embeddings.FunctionEmbeddings(f, 2))
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    model.with_semantic_cache(store)
    state["fail"] = True
    model.invoke(user("a"))  # empty store: no lookup; the failed insert is only a warning
    assert len(store) == 0
    state["fail"] = False
    model.invoke(user("a"))
    state["fail"] = True
    with pytest.raises(RuntimeError, match="embedder down"):
        model.invoke(user("b"))  # the lookup fails: the model is not called
    assert len(openai_fake.requests) == 2


def test_constructor_arguments(openai_fake):
    f = embeddings.FunctionEmbeddings(Embedder(), 2)
    store = cache.SemanticCache(f)
    assert (len(store), repr(store)) == (0, "SemanticCache(entries=0)")
    o = embeddings.OpenAIEmbeddings("k", "m", 2, base_url=openai_fake.base_url)
    with pytest.raises(TypeError) as info:
        cache.SemanticCache(o)
    assert str(info.value) == "argument 'embeddings': 'OpenAIEmbeddings' object cannot be converted to 'FunctionEmbeddings'"
    with pytest.raises(TypeError, match="argument 'threshold'"):
        cache.SemanticCache(f, threshold="0.9")
    with pytest.raises(OverflowError):
        cache.SemanticCache(f, max_entries=-1)
    with pytest.raises(TypeError):
        cache.SemanticCache()
    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    with pytest.raises(TypeError, match="argument 'cache'"):
        model.with_semantic_cache(cache.MemoryCache())
    assert cache.SemanticCache.__doc__.startswith(
        "Semantic cache \u2014 looks up cached responses by embedding cosine similarity.")
