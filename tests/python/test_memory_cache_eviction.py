"""What a full in-memory cache gives up, counted as the calls that reach the provider again (each a
paid embedding or model call that nothing reports): never the entry it has just stored, and the
oldest entries of all whichever shard their keys fall in, whoever is reading them and however many
calls store at once, so that texts ground for one shard push out only each other; and a text read
since it was stored before one never read. The choice stays the same in every process."""

import threading

import pytest
from agent_support import model as chat_model
from collision_support import cache_texts, random_texts, same_in_two_processes
from corvane import cache, embeddings
from openai_support import openai_fake  # noqa: F401

NAMESPACE = "ns"
MODEL = "gpt-4o"  # agent_support.model's
CAPACITY = 1000  # the caches the ground texts fill
ASKED = 200  # ordinary texts asked twice after the fill


class Embedder:
    """CachedEmbeddings over a MemoryEmbeddingCache; `sent` lists the texts that reached the embedder."""

    def __init__(self, capacity=None, memory=None):
        self.sent = []
        inner = embeddings.FunctionEmbeddings(lambda ts: self.sent.extend(ts) or [[1.0, 0.0]] * len(ts), 2,
                                              name=NAMESPACE)
        self.memory = memory or cache.MemoryEmbeddingCache(max_capacity=capacity)
        self.cached = cache.CachedEmbeddings(inner, self.memory)

    def ask(self, text):
        """Whether embedding `text` reached the embedder."""
        before = len(self.sent)
        self.cached.embed_query(text)
        return len(self.sent) > before


def test_a_text_just_embedded_is_kept():
    lost = {}
    for capacity in (4, 16, 64, 256, 1024):
        e = Embedder(capacity)
        e.cached.embed_documents(random_texts(capacity, prefix="fill "))
        lost[capacity] = 0
        for text in random_texts(10 * capacity, prefix="new "):
            assert e.ask(text)
            lost[capacity] += e.ask(text)
    assert lost == dict.fromkeys(lost, 0)


def asked_twice(ask, fill):
    """Of ASKED ordinary texts asked twice after `fill`, how many reached the provider twice."""
    for text in fill:
        ask(text)
    ordinary = random_texts(ASKED, prefix="asked ", seed=112)
    assert all(ask(t) for t in ordinary)
    return sum(ask(t) for t in ordinary)


def test_texts_ground_for_one_shard_leave_the_embeddings_of_others():
    ground = cache_texts(CAPACITY, namespace=NAMESPACE, aim="shard")
    again = {name: asked_twice(Embedder(CAPACITY).ask, fill)
             for name, fill in (("ground", ground), ("random", random_texts(CAPACITY)))}
    assert again == {"ground": 0, "random": 0}


@pytest.mark.parametrize("capacity", [4, 16, CAPACITY])
def test_a_text_just_read_outlives_texts_never_read(capacity):
    # A cache that has just filled, its first text asked again, one new text: the second goes.
    e = Embedder(capacity)
    texts = random_texts(capacity + 1, prefix="filled ")
    e.cached.embed_documents(texts[:capacity])
    assert not e.ask(texts[0])
    assert e.ask(texts[capacity])
    assert (e.ask(texts[0]), e.ask(texts[1])) == (False, True)


READERS = 4
READ = 16  # texts of the ground fill that the readers ask again and again


def test_readers_of_one_shard_leave_the_embeddings_of_others():
    ground = cache_texts(CAPACITY, namespace=NAMESPACE, aim="shard")
    e = Embedder(CAPACITY)
    e.cached.embed_documents(ground)
    readers = [Embedder(memory=e.memory) for _ in range(READERS)]  # each counts its own texts sent
    stop = threading.Event()
    reading = [threading.Event() for _ in readers]

    def read(reader, started):
        while not stop.is_set():
            reader.cached.embed_documents(ground[:READ])
            started.set()

    threads = [threading.Thread(target=read, args=pair) for pair in zip(readers, reading)]
    for t in threads:
        t.start()
    try:
        assert all(r.wait(timeout=60) for r in reading)
        again = asked_twice(e.ask, [])
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert (again, [r.sent for r in readers]) == (0, [[]] * READERS)


@pytest.mark.parametrize("concurrency,readers", [(4, 0), (16, 0), (16, READERS)])
def test_texts_embedded_at_once_push_out_the_oldest_not_each_other(concurrency, readers):
    # A cache full of texts of one shard, never asked again (but for the readers' 16), then ASKED new
    # texts embedded in chunks of 5 by `concurrency` calls at once: every new text is kept.
    ground = cache_texts(CAPACITY, namespace=NAMESPACE, aim="shard")
    e = Embedder(CAPACITY)
    e.cached.embed_documents(ground)
    stop = threading.Event()
    reading = [threading.Event() for _ in range(readers)]

    def read(started):
        while not stop.is_set():
            e.cached.embed_documents(ground[:READ])
            started.set()

    threads = [threading.Thread(target=read, args=(r,)) for r in reading]
    for t in threads:
        t.start()
    fresh = random_texts(ASKED, prefix="fresh ", seed=121)
    try:
        assert all(r.wait(timeout=60) for r in reading)
        embeddings.embed_documents_concurrent(e.cached, fresh, chunk_size=5, max_concurrency=concurrency)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert sorted(e.sent[CAPACITY:]) == sorted(fresh)  # the readers' texts were never sent again
    assert sum(e.ask(t) for t in fresh) == 0


def test_texts_ground_for_one_shard_leave_the_responses_of_others(openai_fake):
    ground = cache_texts(CAPACITY, model=MODEL, aim="shard")
    again = {}
    for name, fill in (("ground", ground), ("random", random_texts(CAPACITY))):
        model = chat_model(openai_fake)
        model.with_cache(cache.MemoryCache(max_capacity=CAPACITY))

        def ask(text):
            before = len(openai_fake.requests)
            model.invoke([{"role": "user", "content": text}])
            return len(openai_fake.requests) > before

        again[name] = asked_twice(ask, fill)
    assert again == {"ground": 0, "random": 0}


def held_after_mixed_use(capacity, pile, ordinary):
    """The texts a full cache still holds after puts, hits and a clear over texts of one shard and
    ordinary ones, in that order."""
    e = Embedder(capacity)
    e.cached.embed_documents(pile)
    e.memory.clear()
    for i, text in enumerate(pile + ordinary):
        e.ask(text)
        if i % 3 == 0:
            e.ask((pile + ordinary)[i // 2])
    del e.sent[:]
    everything = pile + ordinary
    e.cached.embed_documents(everything)  # every look-up before the misses are stored
    gone = set(e.sent)
    return [t for t in everything if t not in gone]


def test_the_entries_kept_after_mixed_use_are_the_same_in_every_process():
    pile = cache_texts(300, namespace=NAMESPACE, aim="shard")
    held = same_in_two_processes(held_after_mixed_use, 100, pile, random_texts(300))
    assert len(held) == 100
