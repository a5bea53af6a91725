"""The evaluation metrics and run_eval beside the Python packages that share their definitions.

10,000 (output, expected) pairs: short answers in mixed scripts (Latin with accents, Cyrillic,
Greek, CJK, Arabic, emoji) and, one pair in twenty, long texts of 300 to 1,500 characters. Each
figure is the total time of one pass over all pairs, and the peer's time as a multiple of corvane's:
- levenshtein: corvane.evaluators.levenshtein, rapidfuzz.distance.Levenshtein.distance, and nltk's
  edit_distance (on a sample of the pairs when it would take long, scaled up; said so);
- levenshtein_ratio: rapidfuzz's normalized_similarity;
- jaccard_similarity: 1 - nltk.metrics.distance.jaccard_distance over sets of str.lower() words;
- evaluate_trajectory: "subsequence" beside rapidfuzz LCSseq over name lists, "levenshtein" beside
  rapidfuzz over the U+001F-joined names;
- embedding_cosine over vectors of 1,536 dimensions (1,000 pairs): scipy.spatial.distance.cosine, both
  on NumPy float32 arrays (read through the buffer protocol), and corvane on lists beside scipy on them;
- run_eval with the exact_match, levenshtein, jaccard, contains_all and regex scorers over 10,000
  cases, beside a plain-Python loop computing the same scores (rapidfuzz for the ratio, re for the
  pattern) and the same means; medians of interleaved rounds, each side timed with the cyclic
  collector paused (as timeit does) and run between rounds.

Run: .venv/bin/python bench/eval_bench.py
"""
import gc
import random
import re
import statistics
import time

import numpy as np
from nltk.metrics.distance import edit_distance, jaccard_distance
from rapidfuzz.distance import LCSseq, Levenshtein
from scipy.spatial.distance import cosine

from corvane import evaluators as E

N = 10_000
ROUNDS = 7
BUDGET_S = 20.0

WORDS = ["Paris", "caf\u00e9", "na\u00efve", "\u041c\u043e\u0441\u043a\u0432\u0430", "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2",
         "\u6771\u4eac", "\u5317\u4eac\u5e02", "\u0645\u0631\u062d\u0628\u0627", "\U0001F600", "answer", "the", "is",
         "42", "yes", "no", "Stra\u00dfe", "\u0130stanbul", "r\u00e9sum\u00e9"]


def make_pairs(seed=1):
    rnd = random.Random(seed)
    pairs = []
    for i in range(N):
        if i % 20 == 0:
            a = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(60, 250)))
            words = a.split()
            for _ in range(rnd.randint(1, 20)):
                words[rnd.randrange(len(words))] = rnd.choice(WORDS)
            b = " ".join(words)
        else:
            a = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 6)))
            b = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 6)))
        pairs.append((a, b))
    return pairs


def timed(fn, items):
    start = time.perf_counter()
    out = [fn(*x) for x in items]
    return time.perf_counter() - start, out


def timed_sampled(fn, items):
    """The whole list, or a sample scaled up when a first slice shows it would pass the budget."""
    probe = items[:200]
    t, _ = timed(fn, probe)
    if t / len(probe) * len(items) <= BUDGET_S:
        return timed(fn, items)[0], ""
    k = max(50, int(len(items) * BUDGET_S / (t / len(probe) * len(items))))
    sample = random.Random(0).sample(items, k)
    return timed(fn, sample)[0] * len(items) / len(sample), f" ({k} random pairs, scaled)"


def row(name, ours, peer_name, peer, note=""):
    print(f"{name:<28} corvane {ours * 1e3:9.1f} ms   {peer_name:<26} {peer * 1e3:10.1f} ms   "
          f"ratio {peer / ours:7.1f}x{note}")


def jaccard_nltk(a, b):
    sa, sb = {w.lower() for w in a.split()}, {w.lower() for w in b.split()}
    return 1.0 if not sa and not sb else 1 - jaccard_distance(sa, sb)


def main():
    pairs = make_pairs()
    t_ours, ours = timed(E.levenshtein, pairs)
    t_rf, theirs = timed(Levenshtein.distance, pairs)
    assert ours == theirs
    row("levenshtein", t_ours, "rapidfuzz", t_rf)
    t_nltk, note = timed_sampled(edit_distance, pairs)
    row("levenshtein", t_ours, "nltk edit_distance", t_nltk, note)

    t_ours, _ = timed(E.levenshtein_ratio, pairs)
    t_rf, _ = timed(Levenshtein.normalized_similarity, pairs)
    row("levenshtein_ratio", t_ours, "rapidfuzz", t_rf)

    t_ours, _ = timed(E.jaccard_similarity, pairs)
    t_nltk, _ = timed(jaccard_nltk, pairs)
    row("jaccard_similarity", t_ours, "nltk jaccard_distance", t_nltk)

    rnd = random.Random(3)
    tools = ["search", "fetch", "read_file", "write_file", "calculator", "\u691c\u7d22"]
    trajectories = [([rnd.choice(tools) for _ in range(rnd.randint(0, 8))],
                     [rnd.choice(tools) for _ in range(rnd.randint(1, 8))]) for _ in range(N)]
    t_ours, _ = timed(lambda a, e: E.evaluate_trajectory(a, e, "subsequence"), trajectories)
    t_rf, _ = timed(lambda a, e: LCSseq.similarity(a, e) / len(e), trajectories)
    row("trajectory subsequence", t_ours, "rapidfuzz LCSseq", t_rf)

    def rf_joined(a, e):
        ja, je = "\x1f".join(a), "\x1f".join(e)
        m = max(len(ja), len(je))
        return 1.0 if m == 0 else 1 - Levenshtein.distance(ja, je) / m

    t_ours, _ = timed(lambda a, e: E.evaluate_trajectory(a, e, "levenshtein"), trajectories)
    t_rf, _ = timed(rf_joined, trajectories)
    row("trajectory levenshtein", t_ours, "rapidfuzz (joined)", t_rf)

    rng = np.random.default_rng(5)
    vectors = [(rng.standard_normal(1536).astype(np.float32).tolist(), rng.standard_normal(1536).astype(np.float32).tolist())
               for _ in range(1000)]
    arrays = [(np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)) for a, b in vectors]
    t_ours, from_lists = timed(E.embedding_cosine, vectors)
    t_ours_arrays, from_arrays = timed(E.embedding_cosine, arrays)
    assert from_arrays == from_lists
    t_sp, _ = timed(lambda a, b: 1 - cosine(a, b), arrays)
    row("embedding_cosine (1536)", t_ours_arrays, "scipy (numpy arrays)", t_sp, " (both on the float32 arrays)")
    t_sp_lists, _ = timed(lambda a, b: 1 - cosine(a, b), vectors)
    row("embedding_cosine (1536)", t_ours, "scipy (the same lists)", t_sp_lists)

    cases = [{"input": f"q{i}", "expected": b} for i, (a, b) in enumerate(pairs)]
    answers = {f"q{i}": a for i, (a, b) in enumerate(pairs)}
    specs = [{"name": "exact_match"}, {"name": "levenshtein"}, {"name": "jaccard"},
             {"name": "contains_all", "required": ["the", "is"]}, {"name": "regex", "pattern": r"\d+"}]
    def plain(with_regex=True):
        sums = dict.fromkeys(["exact_match", "levenshtein", "jaccard", "contains_all", "regex"], 0.0)
        per_case = []
        for c in cases:
            out = answers[c["input"]]
            exp = c["expected"]
            scores = {
                "exact_match": 1.0 if out.strip().lower() == exp.strip().lower() else 0.0,
                "levenshtein": 1.0 if not out and not exp else Levenshtein.normalized_similarity(out, exp),
                "jaccard": jaccard_nltk(out, exp),
                "contains_all": 1.0 if all(n in out for n in ("the", "is")) else 0.0,
            }
            if with_regex:
                scores["regex"] = 1.0 if re.search(r"\d+", out) else 0.0
            for k, v in scores.items():
                sums[k] += v
            per_case.append({"input": c["input"], "output": out, "scores": scores})
        return {k: v / len(cases) for k, v in sums.items() if k in scores}, per_case

    # Medians of interleaved rounds: the two sides see the same state of the machine. As timeit does,
    # the cyclic collector is paused while a side is timed and run between rounds: its pauses walk
    # every object of this process (NumPy, SciPy, NLTK…), whichever side happens to trigger them.
    rounds = {"ours": [], "py": [], "ours_nr": [], "py_nr": []}
    gc.disable()
    for _ in range(ROUNDS):
        gc.collect()
        start = time.perf_counter()
        report = E.run_eval(cases, answers.__getitem__, specs, max_parallel=8)
        rounds["ours"].append(time.perf_counter() - start)
        start = time.perf_counter()
        means, rows = plain()
        rounds["py"].append(time.perf_counter() - start)
        start = time.perf_counter()
        report_nr = E.run_eval(cases, answers.__getitem__, specs[:4], max_parallel=8)
        rounds["ours_nr"].append(time.perf_counter() - start)
        start = time.perf_counter()
        means_nr, rows_nr = plain(with_regex=False)
        rounds["py_nr"].append(time.perf_counter() - start)
        for k, v in means.items():
            assert abs(report["aggregate"]["means"][k] - v) < 1e-6, k
        for k, v in means_nr.items():
            assert abs(report_nr["aggregate"]["means"][k] - v) < 1e-6, k
        assert len(rows) == len(report["per_case"]) and len(rows_nr) == len(report_nr["per_case"])
        # Both sides' per-case results are dropped before the next round, so neither times the
        # collector walking the other's leftovers.
        del report, report_nr, rows, rows_nr
    gc.enable()
    med = {k: statistics.median(v) for k, v in rounds.items()}
    row("run_eval (5 text scorers)", med["ours"], "plain-Python loop", med["py"], f" (medians of {ROUNDS} rounds)")
    row("run_eval (no regex scorer)", med["ours_nr"], "plain-Python loop", med["py_nr"], f" (medians of {ROUNDS} rounds)")


if __name__ == "__main__":
    main()
