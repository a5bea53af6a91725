"""Token counting throughput, single thread, beside tiktoken on the same rank tables.

corvane.tokenizers.count_tokens against len(tiktoken.encode(text, allowed_special="all")) for
o200k_base and cl100k_base, over the deterministic mixed corpus of the tests (ASCII prose, CJK,
emoji, code, whitespace runs, special tokens, long runs without spaces), then over parts of it by
kind. Both count the same documents one call each; the best of three rounds counts.

Run: .venv/bin/python bench/tokenizer_bench.py
"""
import hashlib
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import bpe_corpus  # noqa: E402
from corvane.tokenizers import count_tokens  # noqa: E402

MODELS = {"o200k_base": "gpt-4o", "cl100k_base": "gpt-4"}


def tiktoken_offline(cache):
    for name in MODELS:
        url = f"https://openaipublic.blob.core.windows.net/encodings/{name}.tiktoken"
        shutil.copyfile(ROOT / "data" / "bpe" / f"{name}.tiktoken", pathlib.Path(cache) / hashlib.sha1(url.encode()).hexdigest())
    os.environ["TIKTOKEN_CACHE_DIR"] = cache
    import tiktoken

    return tiktoken


def best_of(rounds, fn):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def by_kind(kinds, size=400_000):
    """Documents made of chunks of the given corpus kinds only, joined by a space."""
    rng = random.Random(7)
    original = rng.randrange
    rng.randrange = lambda *a: rng.choice(kinds) if a == (12,) else original(*a)
    docs, doc, n = [], [], 0
    while n < size:
        chunk = bpe_corpus._chunk(rng)  # noqa: SLF001 - the corpus's own chunk maker
        doc.append(chunk)
        n += len(chunk.encode())
        if len(doc) == 50:
            docs.append(" ".join(doc))
            doc = []
    docs.append(" ".join(doc))
    return docs


def compare(tiktoken, label, docs):
    size = sum(len(d.encode()) for d in docs)
    for name, model in MODELS.items():
        enc = tiktoken.get_encoding(name)
        enc.encode("warm up")
        count_tokens(model, "warm up")
        t_ref, n_ref = best_of(3, lambda: sum(len(enc.encode(d, allowed_special="all")) for d in docs))
        t_ours, n_ours = best_of(3, lambda: sum(count_tokens(model, d) for d in docs))
        assert n_ref == n_ours, (name, label, n_ref, n_ours)
        print(f"{label:<22} {name:<12} {size / 1e6:6.2f} MB  corvane {n_ours / t_ours / 1e6:6.2f} Mtok/s "
              f"({size / t_ours / 1e6:6.1f} MB/s)  tiktoken {n_ref / t_ref / 1e6:6.2f} Mtok/s "
              f"({size / t_ref / 1e6:5.1f} MB/s)  ratio {t_ref / t_ours:5.2f}x")


def main():
    with tempfile.TemporaryDirectory() as cache:
        tiktoken = tiktoken_offline(cache)
        compare(tiktoken, "corpus (4 MB)", bpe_corpus.corpus(total_bytes=4_000_000))
        compare(tiktoken, "prose and code", by_kind([0, 1, 2, 6]))
        compare(tiktoken, "CJK", by_kind([11]))
        compare(tiktoken, "emoji and scripts", by_kind([4, 5, 9]))
        compare(tiktoken, "whitespace runs", by_kind([7]))
        compare(tiktoken, "long runs", by_kind([10]))


if __name__ == "__main__":
    main()
