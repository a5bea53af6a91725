"""Keys an attacker would choose for a table that holds outside text, beside ordinary twins, and
the check that they cost what ordinary keys cost.

`colliding_keys` asks the `collide_keys` tool built with the C++ tests for strings that share one
`std::hash<std::string>` value (the fixed-seed hash libstdc++ links into every build): in a table
hashed that way each insert and look-up of them walks one bucket of all the others, so n of them
cost n squared. `random_keys` gives their twins: the same length, prefix, suffix and alphabet, drawn
at random. Both are cached under build/ so that child processes and later runs reuse them.
`cache_texts` and `random_texts` do the same for the caches' keys, digests of text: texts ground
until their digests share one shard and bucket of an unkeyed table, and ordinary texts beside them.

`assert_costs_like_random(work, crafted, random_)` times `work(keys)` (processor time, the best of
several rounds, so that a busy machine adds no failure) on the first 10,000, 20,000 and 40,000 of
each list: crafted keys must cost within 3 times what random keys cost at 10,000 and at 40,000, and
doubling the crafted keys must cost about twice as much (under 3 times, or 1.5 times what doubling
the random keys costs where the caches make that more than 2; quadratic work costs 4)."""

import gc
import glob
import hashlib
import os
import random
import subprocess
import time

__all__ = ["WORD", "colliding_keys", "random_keys", "cache_texts", "random_texts", "prepared", "assert_costs_like_random",
           "same_in_two_processes"]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORD = "abcdefghijklmnopqrstuvwxyz0123456789_"
SIZES = (10_000, 20_000, 40_000)
MAX_RATIO = 3.0  # crafted keys against random ones, at one size
MAX_GROWTH = 3.0  # twice the keys: about 2 when linear, 4 when quadratic
ENOUGH_S = 0.02  # the least a sample of the smallest size lasts
ROUNDS = 10


def _tool(area="core", name="collide_keys"):
    found = glob.glob(os.path.join(ROOT, "build", "*", "src", area, name))
    assert found, f"{name} is built with the C++ tests (scripts/build)"
    return found[0]


def _cached(kind, args, make):
    digest = hashlib.sha256(repr((kind, args)).encode()).hexdigest()[:24]
    path = os.path.join(ROOT, "build", "collision-keys", f"{kind}-{digest}.txt")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        pass
    keys = make()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = f"{path}.{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(k + "\n" for k in keys))
    os.replace(tmp, path)
    return keys


def colliding_keys(count, length, *, alphabet=WORD, prefix="", suffix=""):
    """`count` distinct strings of `length` characters, `prefix` + letters of `alphabet` + `suffix`
    (all ASCII), that share one std::hash value."""
    args = (count, length, alphabet, prefix, suffix)

    def make():
        out = subprocess.run([_tool(), "--count", str(count), "--length", str(length), "--alphabet", alphabet,
                              "--prefix", prefix, "--suffix", suffix], capture_output=True, text=True, check=True)
        return out.stdout.split("\n")[:-1]

    keys = _cached("crafted", args, make)
    assert len(keys) == count == len(set(keys)) and all(len(k) == length for k in keys)
    return keys


def cache_texts(count, *, namespace=None, model=None, smallest=None, prefix="chunk ", aim="bucket"):
    """`count` texts whose keys in the embedding cache (under `namespace`) or the response cache (one
    user message to `model`, no options) share one shard and one bucket of the caches' tables as they
    were when std::hash placed them, for every size of table from `smallest` to `count` keys. Ground
    by `grind_cache_keys` (built with the C++ tests): about 16 * count**2 digests, seconds for a few
    thousand, so the test keeps them. aim="shard": the texts share the shard alone (16 digests a
    text), where std::hash still places them."""
    kind, which = ("embedding", ["--namespace", namespace]) if model is None else ("chat", ["--model", model])
    args = (count, kind, which, smallest, prefix) + (() if aim == "bucket" else (aim,))

    def make():
        threads = str(min(8, os.cpu_count() or 1))
        out = subprocess.run([_tool("cache", "grind_cache_keys"), "--kind", kind, *which, "--count", str(count),
                              "--from", str(smallest or count), "--aim", aim, "--prefix", prefix, "--threads", threads],
                             capture_output=True, text=True, check=True)
        return out.stdout.split("\n")[:-1]

    texts = _cached("ground", args, make)
    assert len(texts) == count == len(set(texts))
    return texts


def random_texts(count, *, prefix="chunk ", seed=20261217):
    """Twins of cache_texts(...): the same form, numbers drawn at random."""
    rng = random.Random(seed)
    return [f"{prefix}{n}" for n in rng.sample(range(10**9, 10**10), count)]


def random_keys(count, length, *, alphabet=WORD, prefix="", suffix="", seed=20261217):
    """Twins of colliding_keys(...) with the same arguments: letters drawn at random."""
    rng = random.Random(seed)
    body = length - len(prefix) - len(suffix)
    keys, seen = [], set()
    while len(keys) < count:
        k = prefix + "".join(rng.choices(alphabet, k=body)) + suffix
        if k not in seen:
            seen.add(k)
            keys.append(k)
    return keys


def prepared(build, run):
    """work(keys) for assert_costs_like_random: `run` of what `build(keys)` made, built once per list
    of keys (the first call, untimed when the test warms every input first)."""
    made = {}

    def work(keys):
        key = (len(keys), keys[0], keys[-1])
        if key not in made:
            made[key] = build(keys)
        run(made[key])

    return work


def _sample(work, keys, repeats):
    start = time.process_time()
    for _ in range(repeats):
        work(keys)
    return (time.process_time() - start) / repeats


def assert_costs_like_random(work, crafted, random_, sizes=SIZES, max_ratio=MAX_RATIO, max_growth=MAX_GROWTH):
    """Fails unless crafted keys cost what random keys cost and grow in proportion (see the module's
    text). `work(keys)` does the same work each time it is given the same keys. Returns the best
    processor seconds per call, {(kind, size): seconds}, for the record."""
    inputs = {(kind, n): keys[:n] for kind, keys in (("crafted", crafted), ("random", random_)) for n in sizes}
    assert all(len(v) == k[1] for k, v in inputs.items()), "fewer keys than the largest size"
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        repeats = 1
        while _sample(work, inputs["random", sizes[0]], repeats) * repeats < ENOUGH_S:
            repeats *= 2
        best = dict.fromkeys(inputs, float("inf"))

        def holds():
            ratios = [best["crafted", n] / best["random", n] for n in (sizes[0], sizes[-1])]
            # Random keys themselves grow past 2x where the table outgrows the processor's caches:
            # crafted keys may grow as they do, half as fast again, before the check counts it.
            growth = [(best["crafted", b] / best["crafted", a], best["random", b] / best["random", a])
                      for a, b in zip(sizes, sizes[1:])]
            return all(r < max_ratio for r in ratios) and all(g < max(max_growth, 1.5 * o) for g, o in growth)

        for _ in range(ROUNDS):
            for key, keys in inputs.items():
                best[key] = min(best[key], _sample(work, keys, max(1, repeats * sizes[0] // key[1])))
            if holds():
                return best
    finally:
        if enabled:
            gc.enable()
    shown = ", ".join(f"{kind} {n}: {s * 1e3:.2f} ms" for (kind, n), s in best.items())
    raise AssertionError(f"crafted keys cost more than random ones or grow faster than linearly: {shown}")


def same_in_two_processes(fn, *args):
    """Runs the module-level `fn(*args)` in two fresh processes (each with its own hash key) and
    checks that their JSON results are the same to the byte; returns the result."""
    import json

    from child_support import in_child

    first, second = (in_child(fn, *args, timeout=300) for _ in range(2))
    assert json.dumps(first) == json.dumps(second)
    return first
