"""Splitter throughput beside plain-Python and tiktoken peers.

1. RecursiveCharacterSplitter.split_text on a seeded synthetic corpus (default 50 MB) beside a
   plain-Python implementation of the same algorithm written here; the chunks are checked to be
   identical first.
2. split_documents over 10,000 documents at chunk_size 1000 / overlap 200, on one core (taskset)
   and on all cores, beside the Python splitter looping over the documents.
3. TokenTextSplitter on 1 MB of text at 512 tokens beside a tiktoken splitter (encode, cut the ids
   into 512-token windows, decode) on the same rank tables.

Run: .venv/bin/python bench/splitters_bench.py [--mb 50]
"""

import argparse
import hashlib
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

from corvane.splitters import RecursiveCharacterSplitter, TokenTextSplitter  # noqa: E402


def corpus(size, seed=7):
    rnd = random.Random(seed)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 10))) for _ in range(5000)]
    words += ["naïve", "café", "東京", "über", "señor"]
    parts, total = [], 0
    while total < size:
        para = []
        for _ in range(rnd.randint(1, 6)):
            para.append(" ".join(rnd.choice(words) for _ in range(rnd.randint(4, 30))) + ".")
        text = "\n".join(para) + "\n\n"
        parts.append(text)
        total += len(text)
    return "".join(parts)[:size]


# -- the recursive splitter in plain Python, byte lengths over the UTF-8 text ---------------------

def is_boundary(b, i):
    return i >= len(b) or (b[i] & 0xC0) != 0x80


def forward(b, i):
    while i < len(b) and (b[i] & 0xC0) == 0x80:
        i += 1
    return i


def py_split(b, start, end, first, seps, size, overlap, out):
    if end - start <= size:
        out.append((start, end))
        return
    while first < len(seps) and seps[first] and b.find(seps[first], start, end) < 0:
        first += 1
    if first >= len(seps) or not seps[first]:
        step = max(size - overlap, 1)
        s = start
        while True:
            e = forward(b[:end], min(s + size, end))
            out.append((s, e))
            if e >= end:
                return
            s = forward(b[:end], s + step) if not is_boundary(b, s + step) else s + step
            if s >= end:
                return
    sep = seps[first]
    cuts = []
    at = b.find(sep, start, end)
    while at >= 0:
        cuts.append(at)
        at = b.find(sep, at + len(sep), end)
    bounds = [start] + cuts + [end]
    emitted, nested = [], []
    pb = pe = start
    for i in range(len(bounds) - 1):
        a, z = bounds[i], bounds[i + 1]
        if pe > pb and (pe - pb) + (z - a) > size:
            emitted.append((pb, pe)); nested.append(False)
            pb = pe = a
        if z - a > size:
            inner = []
            py_split(b, a, z, first + 1, seps, size, overlap, inner)
            for k, c in enumerate(inner):
                emitted.append(c); nested.append(k > 0)
            pb = pe = z
        else:
            if pe == pb:
                pb = a
            pe = z
    if pe > pb:
        emitted.append((pb, pe)); nested.append(False)
    if overlap == 0 or len(emitted) < 2:
        out.extend(emitted)
        return
    out.append(emitted[0])
    for j in range(1, len(emitted)):
        s, e = emitted[j]
        if not nested[j]:
            ps, pe2 = emitted[j - 1]
            s = forward(b, pe2 - min(overlap, pe2 - ps))
        out.append((s, e))


def py_split_text(text, size=1000, overlap=200):
    b = text.encode()
    spans = []
    py_split(b, 0, len(b), 0, [x.encode() for x in ("\n\n", "\n", " ", "")], size, overlap, spans)
    chunks = [b[s:e].decode() for s, e in spans]
    return [c for c in chunks if c.strip()]


# -- the same algorithm written plainly, on str pieces, as a Python library would -----------------

def blen(s):
    return len(s.encode())


def tail(s, n):
    b = s.encode()
    return b[len(b) - min(n, len(b)):].decode("utf-8", "ignore")


def windows(text, size, overlap):
    b, out, start, step = text.encode(), [], 0, max(size - overlap, 1)
    while True:
        end = forward(b, min(start + size, len(b)))
        out.append(b[start:end].decode())
        if end >= len(b):
            return out
        start = forward(b, start + step)
        if start >= len(b):
            return out


def plain_split(text, first, seps, size, overlap):
    if blen(text) <= size:
        return [text]
    while first < len(seps) and seps[first] and seps[first] not in text:
        first += 1
    if first >= len(seps) or not seps[first]:
        return windows(text, size, overlap)
    sep = seps[first]
    parts = text.split(sep)
    pieces = [parts[0]] + [sep + p for p in parts[1:]]
    emitted, nested, pending = [], [], ""
    for piece in pieces:
        if pending and blen(pending) + blen(piece) > size:
            emitted.append(pending); nested.append(False); pending = ""
        if blen(piece) > size:
            inner = plain_split(piece, first + 1, seps, size, overlap)
            emitted.extend(inner); nested.extend(k > 0 for k in range(len(inner)))
        else:
            pending += piece
    if pending:
        emitted.append(pending); nested.append(False)
    if overlap == 0 or len(emitted) < 2:
        return emitted
    out = [emitted[0]]
    for j in range(1, len(emitted)):
        out.append(emitted[j] if nested[j] else tail(emitted[j - 1], overlap) + emitted[j])
    return out


def plain_split_text(text, size=1000, overlap=200):
    return [c for c in plain_split(text, 0, ["\n\n", "\n", " ", ""], size, overlap) if c.strip()]


def chunk_dicts(doc, chunks):
    return [{"content": c, "id": f"{doc['id']}#{i}", "metadata": {"chunk_index": str(i), "source_id": doc["id"]}}
            for i, c in enumerate(chunks)]


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return time.perf_counter() - t, r


def split_documents_child(n_docs, mb):
    text = corpus(int(mb * 1e6))
    step = len(text) // n_docs
    docs = [{"content": text[i * step:(i + 1) * step], "id": f"d{i}"} for i in range(n_docs)]
    s = RecursiveCharacterSplitter(1000, 200)
    s.split_documents(docs[:10])
    best = min(timed(lambda: s.split_documents(docs))[0] for _ in range(3))
    print(best)


def tiktoken_offline():
    cache = tempfile.mkdtemp()
    name = "o200k_base"
    url = f"https://openaipublic.blob.core.windows.net/encodings/{name}.tiktoken"
    shutil.copyfile(ROOT / "data" / "bpe" / f"{name}.tiktoken", pathlib.Path(cache) / hashlib.sha1(url.encode()).hexdigest())
    os.environ["TIKTOKEN_CACHE_DIR"] = cache
    import tiktoken

    return tiktoken.get_encoding(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=50)
    ap.add_argument("--child-docs", type=int)
    args = ap.parse_args()
    if args.child_docs:
        split_documents_child(args.child_docs, args.mb)
        return

    text = corpus(int(args.mb * 1e6))
    s = RecursiveCharacterSplitter(1000, 200)
    sample = text[:2_000_000]
    assert s.split_text(sample) == py_split_text(sample) == plain_split_text(sample), "chunks differ"
    t_native, chunks = min((timed(lambda: s.split_text(text)) for _ in range(3)), key=lambda r: r[0])
    t_plain, plain_chunks = timed(lambda: plain_split_text(text))
    t_py, py_chunks = timed(lambda: py_split_text(text))
    assert chunks == py_chunks == plain_chunks
    print(f"recursive split_text, {args.mb:g} MB, {len(chunks)} chunks: corvane {t_native:.3f} s; "
          f"plain Python on str pieces {t_plain:.3f} s -> {t_plain / t_native:.1f}x; "
          f"Python over byte offsets {t_py:.3f} s -> {t_py / t_native:.1f}x")

    n_docs = 10_000
    step = len(text) // n_docs
    docs = [{"content": text[i * step:(i + 1) * step], "id": f"d{i}"} for i in range(n_docs)]
    t_py_docs = timed(lambda: [c for d in docs for c in chunk_dicts(d, plain_split_text(d["content"]))])[0]
    cmd = [sys.executable, __file__, "--mb", str(args.mb), "--child-docs", str(n_docs)]
    one = float(subprocess.run(["taskset", "-c", "0"] + cmd, capture_output=True, text=True, check=True).stdout)
    many = float(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)
    print(f"split_documents, {n_docs} docs at 1000/200: one core {one:.3f} s ({t_py_docs / one:.1f}x Python), "
          f"all {os.cpu_count()} cores {many:.3f} s ({t_py_docs / many:.1f}x Python, {one / many:.1f}x one core); "
          f"plain Python loop building the same dicts {t_py_docs:.3f} s")

    enc = tiktoken_offline()
    mb_text = text[:1_000_000]
    tok = TokenTextSplitter(512, 0, "gpt-4o")

    def tiktoken_split():
        ids = enc.encode(mb_text, allowed_special="all")
        return [enc.decode(ids[i:i + 512]) for i in range(0, len(ids), 512)]

    t_tok, tok_chunks = min((timed(lambda: tok.split_text(mb_text)) for _ in range(3)), key=lambda r: r[0])
    t_tik, tik_chunks = min((timed(tiktoken_split) for _ in range(3)), key=lambda r: r[0])
    print(f"TokenTextSplitter, 1 MB at 512 tokens: corvane {t_tok * 1e3:.1f} ms ({len(tok_chunks)} chunks), "
          f"tiktoken encode+cut+decode {t_tik * 1e3:.1f} ms ({len(tik_chunks)} chunks) -> {t_tik / t_tok:.2f}x")


if __name__ == "__main__":
    main()
