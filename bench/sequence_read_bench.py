"""The binding's sequence readers on the embedding paths: how long the conversions of Python
sequences take, run by one interpreter (run it with each build to compare them).

- embed_documents_concurrent with a FunctionEmbeddings callable that returns 256 vectors of 1,536
  floats, as lists, as tuples and as NumPy float32 arrays (the callable's result is made once);
- embed_documents_concurrent's texts: 10,000 str as a list, a tuple and a deque;
- MemoryVectorStore.add of 1,000 vectors of 384 floats as lists;
- embedding_cosine on two lists of 1,536 floats.
Each figure is the median of 9 rounds, in microseconds per call.

Run: .venv/bin/python bench/sequence_read_bench.py
"""
import collections
import random
import statistics
import time

import numpy as np

from corvane import embeddings as EM
from corvane import evaluators as E
from corvane import retrieval as R

ROUNDS = 9


def median_us(fn, repeat):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        times.append((time.perf_counter() - t0) / repeat * 1e6)
    return statistics.median(times)


def main():
    rng = random.Random(7)
    vectors = [[rng.random() for _ in range(1536)] for _ in range(256)]
    texts = [f"text {i}" for i in range(256)]
    results = {
        "lists": vectors,
        "tuples": [tuple(v) for v in vectors],
        "float32 arrays": [np.array(v, dtype=np.float32) for v in vectors],
    }
    for name, result in results.items():
        emb = EM.FunctionEmbeddings(lambda ts, r=result: r, 1536)
        us = median_us(lambda: EM.embed_documents_concurrent(emb, texts, chunk_size=256), 5)
        print(f"FunctionEmbeddings vectors ({name}, 256 x 1536): {us:10.1f} us")

    many = [f"text number {i}" for i in range(10_000)]
    cheap = EM.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)
    for name, seq in [("list", many), ("tuple", tuple(many)), ("deque", collections.deque(many))]:
        us = median_us(lambda: EM.embed_documents_concurrent(cheap, seq, chunk_size=10_000), 5)
        print(f"texts ({name}, 10,000 str): {us:10.1f} us")

    docs = [{"content": f"d{i}"} for i in range(1000)]
    small = [[rng.random() for _ in range(384)] for _ in range(1000)]
    us = median_us(lambda: R.MemoryVectorStore().add(docs, small), 3)
    print(f"MemoryVectorStore.add (1,000 x 384 lists): {us:10.1f} us")

    a, b = vectors[0], vectors[1]
    us = median_us(lambda: E.embedding_cosine(a, b), 2000)
    print(f"embedding_cosine (two lists of 1536): {us:10.1f} us")


if __name__ == "__main__":
    main()
