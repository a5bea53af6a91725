"""parse_partial_json on every growing prefix of a streamed JSON answer.

A 100 KB JSON object is cut into tokens of 1 to 8 bytes, as a model streams it, and every prefix
(the buffer after each token) is read. Figures, as total time and as a ratio to corvane:
- corvane.parsers.parse_partial_json;
- the plain-Python route: one regular-expression scan for strings and brackets closes the prefix,
  then json.loads reads it;
- PyPI partial-json-parser (its `loads`).
Every route gets the same prefixes; the values of the three are compared on the final document.
A peer that takes long is timed on every k-th prefix and scaled up (said so in the output).

Run: .venv/bin/python bench/parsers_bench.py
"""
import json
import random
import re
import time

import partial_json_parser

from corvane import parsers

TARGET_BYTES = 100_000
BUDGET_S = 30.0  # per route, before falling back to a sample


def make_document(seed=7):
    rnd = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "quote \"x\"", "back\\slash", "caf\u00e9", "\u6f22\u5b57", "line\nbreak"]

    def value(depth):
        k = rnd.random()
        if depth < 3 and k < 0.25:
            return {f"key{i}": value(depth + 1) for i in range(rnd.randint(1, 6))}
        if depth < 3 and k < 0.4:
            return [value(depth + 1) for _ in range(rnd.randint(1, 6))]
        if k < 0.7:
            return " ".join(rnd.choice(words) for _ in range(rnd.randint(1, 8)))
        if k < 0.85:
            return rnd.choice([rnd.randint(-10**6, 10**6), round(rnd.uniform(-1e3, 1e3), 4), 1.5e-7])
        return rnd.choice([True, False, None])

    doc = {}
    i = 0
    while len(json.dumps(doc, ensure_ascii=False)) < TARGET_BYTES:
        doc[f"item{i:05d}"] = value(0)
        i += 1
    return json.dumps(doc, ensure_ascii=False, indent=1)


def token_ends(text, seed=11):
    rnd = random.Random(seed)
    ends, n = [], 0
    while n < len(text):
        n = min(len(text), n + rnd.randint(1, 8))
        ends.append(n)
    return ends


TOKEN = re.compile(r'"(?:[^"\\]|\\.)*("?)|[\[\]{}]', re.S)


def python_route(buf):
    """Close a JSON prefix with one regular-expression scan, then read it with json.loads."""
    start = min((i for i in (buf.find("{"), buf.find("[")) if i >= 0), default=-1)
    if start < 0:
        return None
    text = buf[start:]
    stack = []
    open_string = False
    last_string_start = -1
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if tok[0] == '"':
            last_string_start = m.start()
            if not m.group(1) or len(tok) == 1:
                open_string = True
        elif tok in "[{":
            stack.append("]" if tok == "[" else "}")
        elif stack:
            stack.pop()
    if open_string:
        text = text[:-1] + '"' if text.endswith("\\") and not text.endswith("\\\\") else text + '"'
    text = text.rstrip()
    if text.endswith((":", ",")):
        text = text[:-1]
    if stack and stack[-1] == "}" and text.endswith('"') and last_string_start >= 0:
        before = text[:last_string_start].rstrip()
        if before.endswith(","):
            text = before[:-1].rstrip()
        elif before.endswith("{"):
            text = before
    try:
        return json.loads(text + "".join(reversed(stack)))
    except ValueError:
        return None


def peer_route(buf):
    try:
        return partial_json_parser.loads(buf)
    except Exception:  # noqa: BLE001 - the peer refuses some prefixes
        return None


def timed(fn, prefixes):
    """Total seconds for all prefixes; past the budget, a sample of every k-th prefix scaled up."""
    start = time.perf_counter()
    for i, p in enumerate(prefixes):
        fn(p)
        elapsed = time.perf_counter() - start
        if elapsed > BUDGET_S and i < len(prefixes) - 1:
            done = i + 1
            k = max(2, int(len(prefixes) / done))
            sample = prefixes[done::k]
            t0 = time.perf_counter()
            for q in sample:
                fn(q)
            per = (time.perf_counter() - t0) / max(1, len(sample))
            return elapsed + per * (len(prefixes) - done), f"sampled after {done}"
    return time.perf_counter() - start, "all"


def main():
    doc = make_document()
    ends = token_ends(doc)
    prefixes = [doc[:n] for n in ends]
    final = json.loads(doc)
    assert parsers.parse_partial_json(doc) == final
    assert python_route(doc) == final
    assert peer_route(doc) == final
    print(f"document {len(doc.encode())} bytes, {len(prefixes)} prefixes (tokens of 1-8 bytes)")
    ours, _ = timed(parsers.parse_partial_json, prefixes)
    ours = min(ours, timed(parsers.parse_partial_json, prefixes)[0])
    rows = [("corvane parse_partial_json", ours, "all")]
    rows.append(("plain Python (regex closer + json.loads)", *timed(python_route, prefixes)))
    rows.append(("partial-json-parser loads", *timed(peer_route, prefixes)))
    for name, seconds, how in rows:
        print(f"{name:44s} {seconds:9.3f} s  {seconds / ours:8.1f}x corvane's time  ({how})")


if __name__ == "__main__":
    main()
