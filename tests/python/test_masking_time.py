"""The masking of error texts takes time linear in the text and the secret, whatever their bytes.

Each entry point (the allowlist refusal of `http_request`, which reads a URL's user info, what curl
misread of it and their IDNA spellings; a loader's repr; the PostgreSQL classes, which mask libpq's
messages and the host list it rebuilt) is fed adversarial inputs of two sizes, four times apart:
a password of host-name bytes whose 4-byte pieces all fall in one run of slots of the table they
were kept in under its old fixed hash, long runs of combining marks (raw and %-encoded, and cut by
joiners in a host's label or a misread path), many quoted parts after a misread name, many items of
a rebuilt host list, one repeated byte, and the mixes of the earlier cases. Four times the input may
cost at most eight times the processor time (the median of a few runs, in one child process held to
one core, so that a loaded machine's other work does not count): a linear cost is four, a quadratic
one sixteen, and a table of pieces four times larger, which outgrows the processor's caches, costs
up to about seven on a busy machine, whose other work shares those caches. The absolute bounds are
processor time on one core too."""

import random

import pytest

from child_support import in_child
from redis_support import free_port
from test_url_reading import short_labels

SEED = 20261217
HOST_BYTES = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"  # 64
OLD_MULTIPLIER = 0x9E3779B97F4A7C15  # the fixed hash the table of pieces had: (piece * this) >> 32
MAX_RATIO = 8.0
RUNS = 5


def crafted_name(size, seed=SEED):
    """`size` bytes of host-name bytes whose 4-byte blocks are each a different piece that the fixed
    hash put in the first 32nd of the slots of the table the name's pieces fill (a power of two, at
    least twice their number): a quarter of the pieces, four times what that 32nd holds, in one run,
    which each insert and look-up of one of them walks."""
    import numpy as np

    slots = 16
    while slots < 2 * size:
        slots *= 2
    rng = np.random.default_rng(seed)
    alphabet = np.frombuffer(HOST_BYTES.encode(), dtype=np.uint8)
    blocks = size // 4
    chosen = np.empty(0, dtype=np.uint64)
    while len(chosen) < blocks:
        idx = rng.integers(0, len(alphabet), size=(1 << 20, 4))
        b = alphabet[idx].astype(np.uint64)
        pieces = b[:, 0] | (b[:, 1] << np.uint64(8)) | (b[:, 2] << np.uint64(16)) | (b[:, 3] << np.uint64(24))
        with np.errstate(over="ignore"):
            slot = ((pieces * np.uint64(OLD_MULTIPLIER)) >> np.uint64(32)) & np.uint64(slots - 1)
        chosen = np.unique(np.concatenate([chosen, pieces[slot < slots // 32]]))
    chosen = rng.permutation(chosen)[:blocks]
    return chosen.astype("<u4").tobytes().decode() + "x" * (size - 4 * blocks)


def old_run_length(name):
    """The longest run of occupied slots of the old table holding `name`'s pieces (to show the
    crafting does what it says)."""
    pieces = {int.from_bytes(name[i:i + 4].encode(), "little") for i in range(len(name) - 3)}
    slots = 16
    while slots < 2 * len(pieces):
        slots *= 2
    table = [False] * slots
    for p in pieces:
        i = ((p * OLD_MULTIPLIER) % (1 << 64) >> 32) & (slots - 1)
        while table[i]:
            i = (i + 1) & (slots - 1)
        table[i] = True
    longest = run = 0
    for used in table + table:
        run = run + 1 if used else 0
        longest = max(longest, run)
    return min(longest, slots)


def marks(size):
    """`size` bytes of combining marks that normalization must reorder: below, above, in turn."""
    return "\u0301\u0316" * (size // 4)


def joined_marks(size):
    """About `size` bytes of marks as marks() gives them, with a joiner (U+200D, U+200C in turn) after
    every 250: short runs to the nontransitional mode, one run to the transitional one, which drops
    the joiners and normalizes again."""
    run = marks(500)
    return "".join(run + ("\u200d", "\u200c")[i % 2] for i in range(size // (len(run.encode()) + 3)))


def pct(text):
    return "".join(f"%{b:02X}" for b in text.encode())


def mix(size, seed=SEED):
    rng = random.Random(seed)
    return "".join(rng.choice(["@", "/", "?", "#", "%", ":", "=", "&", '"', "[", "]", ",", "Zq", "ü", "%zz", "Xw"])
                   for _ in range(size // 2))


def list_password(size):
    """A raw password that makes libpq read a long host list it cannot decode: a ',' every few bytes."""
    letters = "abcdefghjkmnpqrstuvwxyz"
    return "Winter@" + ",".join(letters[i % 23] + letters[i // 23 % 23] for i in range(size // 3)) + "%x"


# (entry point, input at `size` bytes of its adversarial part)
SHAPES = {
    "crafted pieces": ("allowlist", lambda n: f"http://app:Zq@{crafted_name(n)}/x@127.0.0.1:9/"),
    "crafted pieces, PostgreSQL": ("history", lambda n: f"postgresql://app:Zq@127.0.0.1:{{port}}/x{crafted_name(n)}@127.0.0.1:{{port}}/db"),
    "combining marks": ("allowlist", lambda n: f"http://app:Zq@a{marks(n)}.zx/x@127.0.0.1:9/"),
    "combining marks, %-encoded": ("allowlist", lambda n: f"http://app:Zq@a{pct(marks(n // 3))}.zx/x@127.0.0.1:9/"),
    "marks cut by joiners": ("allowlist", lambda n: f"http://app:Zq@a{joined_marks(n)}.zx/x@127.0.0.1:9/"),
    "marks cut by joiners, %-encoded": (
        "allowlist", lambda n: f"http://app:Zq@a{pct(joined_marks(n // 3))}.zx/x@127.0.0.1:9/"),
    "marks cut by joiners, a path": ("allowlist", lambda n: f"http://app:Zq@zx/a{joined_marks(n)}@127.0.0.1:9/"),
    "marks cut by joiners, a path %-encoded": (
        "allowlist", lambda n: f"http://app:Zq@zx/a{pct(joined_marks(n // 3))}@127.0.0.1:9/"),
    "marks cut by joiners, PostgreSQL": (
        "history", lambda n: f"postgresql://app:Zq@127.0.0.1:{{port}}/x{joined_marks(n)}@127.0.0.1:{{port}}/db"),
    "quoted parts after misread labels": (
        "allowlist", lambda n: f"http://app:Zq@{short_labels(n // 2)}zx/x@127.0.0.1:9/" + '"~"' * (n // 6)),
    "quoted parts, a repr": (
        "jira_repr", lambda n: f"https://app:Zq@{short_labels(n // 2)}zx/x@jira.example/" + "'~'" * (n // 6)),
    "one repeated byte": ("allowlist", lambda n: f"http://app:{'a' * (n // 2)}@{'a' * (n // 2)}/x@127.0.0.1:9/"),
    "short labels past ASCII": ("allowlist", lambda n: f"http://app:ZqXwKvJwQzXk@{short_labels(n)}zx/x@127.0.0.1:9/"),
    "mixed marks": ("allowlist", lambda n: f"http://app:J$\"w9q{mix(n)}@127.0.0.1:9/"),
    "mixed marks, PostgreSQL": ("history", lambda n: f"postgresql://app:J$\"w9q_k%zqW[;,{mix(n)}/@127.0.0.1:{{port}}/appdb"),
    "rebuilt host list": ("history", lambda n: f"postgresql://app:{list_password(n)}@db1:5432,db2:5432/app"),
}
# Sizes (the small one; the large is four times it), and calls per timed run where one is short.
SIZES = {"rebuilt host list": (800, 200), "crafted pieces, PostgreSQL": (48_000, 1), "mixed marks": (256_000, 1),
         "mixed marks, PostgreSQL": (256_000, 1), "one repeated byte": (256_000, 1)}
DEFAULT_SIZE = (64_000, 1)


def surface_text(surface, target):
    if surface == "jira_repr":
        from corvane import loaders

        return repr(loaders.JiraIssuesLoader(target, "project = X", bearer_token="tok"))
    from test_connection_secrets import surface_error

    return surface_error(surface, target)


def pinned():
    import os

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def cpu_seconds(surface, target, calls=1):
    import time

    start = time.process_time()
    for _ in range(calls):
        text = surface_text(surface, target)
    return (time.process_time() - start) / calls, text


def growth_rows(names, port):
    """For each shape of `names`: (median seconds at the small size, at four times it, the ratio)."""
    import statistics

    pinned()
    for surface in ("allowlist", "history", "jira_repr"):  # the imports, not timed
        surface_text(surface, "http://app:pw@127.0.0.1:9/" if surface != "history" else "postgresql://a:b@127.0.0.1:9/x?bogus=1")
    out = {}
    for name in names:
        surface, build = SHAPES[name]
        size, calls = SIZES.get(name, DEFAULT_SIZE)
        targets = [build(n).replace("{port}", str(port)) for n in (size, 4 * size)]
        times = [[], []]
        for _ in range(RUNS):
            for i, target in enumerate(targets):
                times[i].append(cpu_seconds(surface, target, calls)[0])
        small, large = (statistics.median(t) for t in times)
        out[name] = (small, large, large / max(small, 1e-6))
    return out


def test_the_crafted_pieces_fill_one_run_of_the_old_table():
    name = crafted_name(4000)
    assert len(name) == 4000 and set(name) <= set(HOST_BYTES)
    assert old_run_length(name) > 900  # of its ~4,000 pieces; at random, runs of a few dozen


@pytest.mark.parametrize("names", [
    ["crafted pieces", "crafted pieces, PostgreSQL", "one repeated byte"],
    ["combining marks", "combining marks, %-encoded", "short labels past ASCII"],
    ["quoted parts after misread labels", "quoted parts, a repr", "mixed marks"],
    ["mixed marks, PostgreSQL", "rebuilt host list"],
    ["marks cut by joiners", "marks cut by joiners, %-encoded", "marks cut by joiners, a path",
     "marks cut by joiners, a path %-encoded", "marks cut by joiners, PostgreSQL"],
], ids=["pieces", "marks", "quotes", "postgresql", "joiners"])
def test_four_times_the_input_costs_at_most_eight_times_the_time(names):
    rows = in_child(growth_rows, names, free_port(), timeout=300)
    shown = {name: f"{s * 1000:.1f} ms -> {l * 1000:.1f} ms (x{r:.1f})" for name, (s, l, r) in rows.items()}
    assert all(r <= MAX_RATIO for _, _, r in rows.values()), shown


def megabyte_seconds(port):
    """Processor seconds, on one core, and the text, of each input of a megabyte."""
    pinned()
    surface_text("allowlist", "http://app:pw@127.0.0.1:9/")
    surface_text("history", "postgresql://a:b@127.0.0.1:9/x?bogus=1")
    mb = 1 << 20
    cases = {
        "crafted pieces": ("allowlist", f"http://app:Zq@{crafted_name(mb)}/x@127.0.0.1:9/"),
        "combining marks": ("allowlist", f"http://app:Zq@a{marks(mb)}.zx/x@127.0.0.1:9/"),
        "combining marks, %-encoded": ("allowlist", f"http://app:Zq@a{pct(marks(mb // 3))}.zx/x@127.0.0.1:9/"),
        "marks cut by joiners": ("allowlist", f"http://app:Zq@a{joined_marks(mb)}.zx/x@127.0.0.1:9/"),
        "marks cut by joiners, a path": ("allowlist", f"http://app:Zq@zx/a{joined_marks(mb)}@127.0.0.1:9/"),
        "quoted parts": ("allowlist", f"http://app:Zq@{short_labels(mb // 2)}zx/x@127.0.0.1:9/" + '"~"' * (mb // 6)),
    }
    return {name: cpu_seconds(surface, target) for name, (surface, target) in cases.items()}


def test_a_megabyte_of_each_adversarial_input_is_masked_in_under_a_second():
    out = in_child(megabyte_seconds, free_port(), timeout=600)
    for name, (_, text) in out.items():
        assert text == "invalid input: http_request: host not in allowlist (url=http://***@127.0.0.1:9/)" or (
            name == "quoted parts" and text.startswith("invalid input: http_request: host not in allowlist "
                                                        '(url=http://***@127.0.0.1:9/"~"')), (name, text[:200])
    times = {name: round(seconds, 3) for name, (seconds, _) in out.items()}
    assert max(times.values()) < 1.0, times


def list_seconds():
    pinned()
    surface_text("history", "postgresql://a:b@127.0.0.1:9/x?bogus=1")
    url = f"postgresql://app:{list_password(3000)}@db1:5432,db2:5432/app"
    seconds, text = cpu_seconds("history", url, calls=20)
    return len(url), seconds, text


def test_a_4_kb_postgresql_url_with_a_3000_byte_password_is_masked_in_milliseconds():
    """Each item of the host list libpq rebuilt was masked with the password spelt again: items
    times password (13 ms here, 0.47 s with longer items)."""
    size, seconds, text = in_child(list_seconds, timeout=120)
    assert 3000 < size <= 4096
    assert text.endswith('invalid percent-encoded token: "***@db1,db2"'), text[-300:]
    assert seconds < 0.005, seconds
