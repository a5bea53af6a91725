"""Token counting throughput, single thread, beside tiktoken on the same rank tables.

corvane.tokenizers.count_tokens against len(tiktoken.encode(text, allowed_special="all")) for
o200k_base and cl100k_base, over the deterministic mixed corpus of the tests (ASCII prose, CJK,
emoji, code, whitespace runs, special tokens, long runs without spaces), then over parts of it by
kind. Both count the same documents one call each; the best of three rounds counts.

Then the same corpus (8 MB) counted from 1, 4 and 8 threads of one ThreadPoolExecutor, beside
tiktoken in the same pool and tiktoken's own `encode_batch` with as many threads (medians of
interleaved rounds; the counts must be identical).

Run: .venv/bin/python bench/tokenizer_bench.py [--threads-only]
"""
import concurrent.futures
import hashlib
import os
import statistics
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


def threaded(tiktoken, docs, rounds=5):
    size = sum(len(d.encode()) for d in docs)
    for name, model in MODELS.items():
        enc = tiktoken.get_encoding(name)
        print(f"threads over the corpus ({size / 1e6:.1f} MB, {len(docs)} documents), {name}, "
              f"medians of {rounds} rounds, MB/s")
        for threads in (1, 4, 8):
            with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                runs = {
                    "corvane": lambda: sum(pool.map(lambda d: count_tokens(model, d), docs)),
                    "tiktoken pool": lambda: sum(pool.map(lambda d: len(enc.encode(d, allowed_special="all")), docs)),
                    "encode_batch": lambda: sum(map(len, enc.encode_batch(docs, num_threads=threads,
                                                                          allowed_special="all"))),
                }
                times = {k: [] for k in runs}
                counts = set()
                for _ in range(rounds):
                    for k, fn in runs.items():
                        start = time.perf_counter()
                        counts.add(fn())
                        times[k].append(time.perf_counter() - start)
                assert len(counts) == 1, counts
                t = {k: statistics.median(v) for k, v in times.items()}
                best_peer = min(t["tiktoken pool"], t["encode_batch"])
                print(f"  {threads} threads: corvane {size / t['corvane'] / 1e6:7.1f}  "
                      f"tiktoken pool {size / t['tiktoken pool'] / 1e6:7.1f}  "
                      f"encode_batch {size / t['encode_batch'] / 1e6:7.1f}  "
                      f"ratio to the faster tiktoken {best_peer / t['corvane']:5.2f}x")


def main():
    with tempfile.TemporaryDirectory() as cache:
        tiktoken = tiktoken_offline(cache)
        threaded(tiktoken, bpe_corpus.corpus(total_bytes=8_000_000))
        if "--threads-only" in sys.argv:
            return
        compare(tiktoken, "corpus (4 MB)", bpe_corpus.corpus(total_bytes=4_000_000))
        compare(tiktoken, "prose and code", by_kind([0, 1, 2, 6]))
        compare(tiktoken, "CJK", by_kind([11]))
        compare(tiktoken, "emoji and scripts", by_kind([4, 5, 9]))
        compare(tiktoken, "whitespace runs", by_kind([7]))
        compare(tiktoken, "long runs", by_kind([10]))


if __name__ == "__main__":
    main()
