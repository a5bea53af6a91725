"""Telling work that grows in proportion to its input from work that grows with its square, by
timing it on a machine that other processes may keep busy.

A sample is the CPU time of this process (time spent waiting for a core does not count) over a
few runs of the work, with the garbage collector off; it repeats the work until the smaller size
lasts tens of milliseconds, and the larger size is run as many times. The two sizes are sampled in
turn, so both see the same load, and each keeps its best sample. The check passes as soon as the
best samples stand within the bound, and fails only when they never have after many rounds: load
adds time to a sample and never takes any away, so linear work measured often enough comes out
under the bound, while quadratic work never does."""

import gc
import time

__all__ = ["assert_grows_linearly"]

ENOUGH_S = 0.03  # the least a sample of the smaller size lasts
ROUNDS = 12  # rounds of both sizes before the check fails


def _sample(work, n, repeats):
    start = time.process_time()
    for _ in range(repeats):
        work(n)
    return time.process_time() - start


def assert_grows_linearly(work, small, large, bound):
    """Fails unless `work(large)` costs less than `bound` times `work(small)`. `work(n)` does the
    same work each time it is called with `n` (inputs are built beforehand, outside it). With
    `large` k times `small`, work in proportion costs about k times as much and quadratic work
    k squared times: `bound` lies between the two, with room on both sides."""
    assert small < large and large / small < bound < (large / small) ** 2
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        repeats = 1  # found with the first runs, which also warm the caches
        while _sample(work, small, repeats) < ENOUGH_S:
            repeats *= 2
        best = {small: float("inf"), large: float("inf")}
        for _ in range(ROUNDS):
            for n in best:
                best[n] = min(best[n], _sample(work, n, repeats))
            if best[large] < bound * best[small]:
                return
    finally:
        if enabled:
            gc.enable()
    raise AssertionError(f"work on {large} costs {best[large] / best[small]:.1f} times the work on {small}, "
                         f"not under {bound} ({best[large] * 1e3:.1f} ms against {best[small] * 1e3:.1f} ms, "
                         f"best of {ROUNDS} rounds of {repeats} runs each)")
