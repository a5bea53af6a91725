"""How the cost of a call grows with its input: each case is timed at n and at 8n (median of 3 runs,
each in a child process of its own), and the growth per doubling is (t(8n) / t(n)) ** (1/3): about 2
for a call that is linear in its input, about 4 for a quadratic one.

Run: .venv/bin/python bench/growth_bench.py [NAME ...]
"""

import statistics
import subprocess
import sys
import textwrap

# A case: (name, n, setup, call). `setup` builds the input from `n` (not timed), `call` is timed once.
# Both are Python source run in a fresh interpreter.
CASES = []

# -- retrieval and splitting ------------------------------------------------------------------------

CASES_RETRIEVAL = [
    # Headings with nothing but a blank line between them: the blank text is carried from heading
    # to heading when the heading lines are left out.
    ("MarkdownHeaderSplitter strip split_text", 500_000,
     "from corvane.splitters import MarkdownHeaderSplitter\n"
     "splitter = MarkdownHeaderSplitter(3, True)\ntext = '# A\\n\\n' * n",
     "splitter.split_text(text)"),
    # Documents arriving one at a time.
    ("Bm25Index.add one document per call", 20_000,
     "from corvane.retrieval import Bm25Index\nindex = Bm25Index()\n"
     "docs = [[{'content': f'word{i % 97} other{i % 13} text'}] for i in range(n)]",
     "for d in docs: index.add(d)"),
    ("HnswVectorStore.add one document per call", 20_000,
     "from corvane.retrieval import HnswVectorStore\nstore = HnswVectorStore()\n"
     "items = [([{'content': str(i)}], [[float(i % 7), 1.0, float(i % 5)]]) for i in range(n)]",
     "for d, e in items: store.add(d, e)"),
    # A conversation's messages embedded as they come, one flush per message.
    ("VectorStoreMemory flush per message", 20_000,
     "from corvane import embeddings, memory\n"
     "embedder = embeddings.FunctionEmbeddings(lambda ts: [[1.0, float(len(t))] for t in ts], 2)\n"
     "mem = memory.VectorStoreMemory(embedder)\n"
     "messages = [{'role': 'user', 'content': f'm{i}'} for i in range(n)]",
     "for m in messages: mem.append(m); mem.flush()"),
    # k grows over a fixed set of candidates: each pick should cost one pass over them.
    ("mmr_select k=n of 20,000 candidates", 200,
     "import random\nfrom corvane.retrieval import mmr_select\nrng = random.Random(7)\n"
     "cands = [{'content': str(i)} for i in range(20_000)]\n"
     "embs = [[rng.uniform(-1, 1) for _ in range(16)] for _ in cands]\n"
     "query = [rng.uniform(-1, 1) for _ in range(16)]",
     "mmr_select(query, cands, embs, n, 0.5)"),
]

# -- text and parsing -------------------------------------------------------------------------------

CASES_TEXT = [
    ("html_to_markdown: <p>a</p><pre>x</pre> * n", 20000,
     "from corvane import loaders as L\nhtml = '<p>a</p><pre>x</pre>' * n",
     "L.html_to_markdown(html)"),
    ("html_to_markdown: '<a ' * n + '</a>'", 200000,
     "from corvane import loaders as L\nhtml = '<a ' * n + '</a>'",
     "L.html_to_markdown(html)"),
    ("parse_nested_xml: '<a' * n", 5000000,
     "from corvane import parsers as P\ntext = '<a' * n",
     "P.parse_nested_xml(text)"),
]

CASES += CASES_RETRIEVAL + CASES_TEXT

CHILD = """
import time
n = {n}
{setup}
t0 = time.perf_counter()
{call}
print(time.perf_counter() - t0)
"""


def time_once(n, setup, call):
    src = CHILD.format(n=n, setup=textwrap.dedent(setup), call=textwrap.dedent(call))
    out = subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def median_time(n, setup, call, runs=3):
    return statistics.median(time_once(n, setup, call) for _ in range(runs))


def main(names):
    print(f"{'call':<44} {'n':>9} {'t(n) s':>9} {'t(8n) s':>9} {'per doubling':>13}")
    for name, n, setup, call in CASES:
        if names and name not in names:
            continue
        small = median_time(n, setup, call)
        large = median_time(8 * n, setup, call)
        growth = (large / small) ** (1 / 3) if small > 0 else float("nan")
        print(f"{name:<44} {n:>9} {small:>9.4f} {large:>9.4f} {growth:>13.2f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
