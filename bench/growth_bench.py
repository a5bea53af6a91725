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
