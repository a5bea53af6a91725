"""The in-memory caches' tables, keyed by digests of outside text: texts ground until their digests
share one shard and one bucket of the tables as std::hash placed them cost what ordinary texts cost,
and a full cache gives up the same entries in every process.

The surfaces: `CachedEmbeddings` over a `MemoryEmbeddingCache` (`embed_documents`, the first call all
misses, the second all hits) and a chat model's `MemoryCache` (hits; its misses are a server's
round trips). Grinding costs about 16 * n**2 digests for n texts, so the texts are a few thousand:
aimed at the bucket count of a table of COUNT keys, which a table of SMALLEST keys has too, so that
both sizes timed share one bucket whole."""

import pytest

from agent_support import model as chat_model
from collision_support import assert_costs_like_random, cache_texts, prepared, random_texts, same_in_two_processes
from corvane import cache, embeddings
from openai_support import openai_fake  # noqa: F401

SMALLEST, COUNT = 1_200, 2_350
SIZES = (SMALLEST, COUNT)
NAMESPACE = "ns"
MODEL = "gpt-4o"  # agent_support.model's


def cached_embeddings(capacity=100_000):
    inner = embeddings.FunctionEmbeddings(lambda texts: [[0.5, 0.25]] * len(texts), 2, name=NAMESPACE)
    return cache.CachedEmbeddings(inner, cache.MemoryEmbeddingCache(max_capacity=capacity))


def shown(figures):
    print({f"{kind} {n}": round(s * 1e3, 2) for (kind, n), s in figures.items()})


def asked(texts):
    return [{"role": "user", "content": t} for t in texts]


@pytest.fixture(scope="module")
def embedding_texts():
    return cache_texts(COUNT, namespace=NAMESPACE, smallest=SMALLEST), random_texts(COUNT)


@pytest.fixture(scope="module")
def chat_texts():
    return cache_texts(COUNT, model=MODEL, smallest=SMALLEST), random_texts(COUNT)


def test_embeddings_first_call(embedding_texts):
    shown(assert_costs_like_random(lambda texts: cached_embeddings().embed_documents(texts), *embedding_texts,
                                   sizes=SIZES))


def test_embeddings_second_call(embedding_texts):
    def fill(texts):
        ce = cached_embeddings()
        ce.embed_documents(texts)
        return ce, texts

    shown(assert_costs_like_random(prepared(fill, lambda made: made[0].embed_documents(made[1])), *embedding_texts,
                                   sizes=SIZES))


def test_chat_model_hits(chat_texts, openai_fake):
    def fill(texts):
        model = chat_model(openai_fake)
        model.with_cache(cache.MemoryCache())
        messages = [[m] for m in asked(texts)]
        for m in messages:
            model.invoke(m)
        return model, messages

    def hits(made):
        model, messages = made
        for m in messages:
            model.invoke(m)

    work = prepared(fill, hits)
    for texts in chat_texts:  # fill every size first: only hits are timed
        for n in SIZES:
            work(texts[:n])
    sent_before = len(openai_fake.requests)
    shown(assert_costs_like_random(work, *chat_texts, sizes=SIZES))
    assert len(openai_fake.requests) == sent_before


def evictions(texts, capacity):
    """The texts a full cache no longer holds after all of them were embedded one by one, in order."""
    seen = []
    inner = embeddings.FunctionEmbeddings(lambda ts: seen.extend(ts) or [[1.0, 0.0]] * len(ts), 2, name=NAMESPACE)
    ce = cache.CachedEmbeddings(inner, cache.MemoryEmbeddingCache(max_capacity=capacity))
    for t in texts:
        ce.embed_query(t)
    del seen[:]
    ce.embed_documents(texts)  # every look-up before the misses are stored
    return seen


def test_a_full_cache_gives_up_the_same_entries_in_every_process():
    texts = random_texts(400)
    gone = same_in_two_processes(evictions, texts, 100)
    assert len(gone) == 300
