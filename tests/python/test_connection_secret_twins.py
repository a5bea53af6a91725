"""Connection errors against a neutral twin: for a few hundred generated passwords per surface (each
of @ : / ? # % " ' \\ , ; = & + a blank and a backtick, unicode, valid and broken % escapes, 1 to 3
bytes, 150 bytes and more), each pasted raw and percent-encoded into the connection string of each
surface and failing in each ordinary way, the error text is set beside the text that a neutral twin
of the password gets: the same length, the same special characters (and escapes, and the same
number of bytes for each other character) in the same places, other letters and digits.

- The texts may differ only where the real one shows `***`: each `***` of the real text stands for
  some text of the twin's, and all the rest is the same.
- The real text holds no piece of 4 bytes of the password (as written, decoded or encoded) that the
  twin's text lacks.
- No word is lost: what a `***` of the real text stands for in the twin's text is the twin's
  password, or pieces of it; each of its words (letters and digits) is a piece of the twin password.
  A password with '@' pasted raw may make the URL name another host (a piece of the password); the
  twin, with its '@' in the same place, names its own piece the same way, so a host hidden there is
  a piece of the password, not a word lost. A host the URL means that is hidden is a word lost.

Besides, a tenth as many raw pastes of the shapes that run past the host the standard reading leaves
(raw_pastes): ending in '/', a second '@' inside, a '@' before a dotted name, a '%' written back, and
a fiftieth as many with a name past ASCII, which curl looks up in its IDNA spelling. The HTTP
surfaces and the exporter take each password before a host no URL holds, too (an unclosed bracket).
Each table runs in child processes (one per few hundred connections: a command line has a limit),
its connections side by side; the servers run here. A failed name look-up's reason is the resolver's,
not the URL's: the texts are compared with it as one placeholder, and each child asks the resolver with
a one-second time-out (test_connection_secrets.LOOKUP_ENV), so that a busy resolver neither tells the
twins apart nor holds a table past its time-out."""

import random
import re
import urllib.parse

import pytest

from redis_support import RedisServer, free_port
from test_connection_secrets import in_child, surface_error, without_resolver_reason

SEED = 20261215
COUNT = 200   # passwords per table
SLOW = 16     # of them, for the failures that wait on an export or a database's roles
LOOKUPS = 8   # of them, for an unknown host: name lookups here run a few at a time
SPECIALS = list("@:/?#%\"'\\,;=&+") + [" ", "`"]
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
DIGITS = "0123456789"
WIDE = {2: "éüßñøåçÆ", 3: "日本語中文字€☃"}
RIGHT = "Right-Pw-0"


def alnum(rng, n):
    return "".join(rng.choice(LETTERS + DIGITS) for _ in range(n))


def generated(count, seed):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        kind = i % 9
        if kind == 0:  # one special, each in turn
            base = alnum(rng, rng.randint(6, 20))
            at = rng.randint(0, len(base))
            pw = base[:at] + SPECIALS[(i // 9) % len(SPECIALS)] + base[at:]
        elif kind == 1:  # several specials
            pw = alnum(rng, rng.randint(8, 24))
            for _ in range(rng.randint(2, 4)):
                at = rng.randint(0, len(pw))
                pw = pw[:at] + rng.choice(SPECIALS) + pw[at:]
        elif kind == 2:  # unicode
            pw = alnum(rng, 5) + rng.choice(WIDE[2]) + alnum(rng, 4) + rng.choice(WIDE[3]) + alnum(rng, 3)
        elif kind == 3:  # valid escapes
            pw = alnum(rng, 4) + rng.choice(["%41", "%2F", "%40", "%23", "%3F", "%25", "%20", "%2C"]) + alnum(rng, 6)
        elif kind == 4:  # broken escapes
            pw = alnum(rng, 5) + rng.choice(["%zz", "%4", "%G1", "%%"]) + alnum(rng, 5) + rng.choice(["", "%"])
        elif kind == 5:  # 1 to 3 bytes
            pw = "".join(rng.choice(LETTERS + DIGITS + "".join(SPECIALS)) for _ in range(rng.randint(1, 3)))
        elif kind == 6:  # 150 bytes and more
            pw = alnum(rng, rng.randint(150, 220))
            for _ in range(rng.randint(0, 5)):
                at = rng.randint(0, len(pw))
                pw = pw[:at] + rng.choice(SPECIALS) + pw[at:]
        elif kind == 7:  # a raw '@' and then ',', '#', '?' or '/'
            pw = alnum(rng, rng.randint(1, 4)) + "@" + alnum(rng, rng.randint(4, 8)) + rng.choice(",#?/") + alnum(rng, rng.randint(4, 10))
        else:  # a quote early in a long one (a server's cut echo)
            pw = alnum(rng, 5) + rng.choice("'`\"") + alnum(rng, rng.randint(60, 170))
        out.append(pw)
    return out


CLASSES = [DIGITS, "abcdef", "ABCDEF", "ghijklmnopqrstuvwxyz", "GHIJKLMNOPQRSTUVWXYZ"]


def twin_of(pw, rng):
    out = []
    i = 0
    while i < len(pw):
        c = pw[i]
        if c == "%" and re.fullmatch(r"[0-9A-Fa-f]{2}", pw[i + 1:i + 3] or ""):
            out.append(pw[i:i + 3])
            i += 3
            continue
        if "%" in pw[max(0, i - 2):i] and c in LETTERS + DIGITS:  # a broken escape stays broken
            same = next(k for k in CLASSES if c in k)
            out.append(rng.choice([x for x in same if x != c]))
        elif c in LETTERS:
            out.append(rng.choice([x for x in LETTERS if x != c]))
        elif c in DIGITS:
            out.append(rng.choice([x for x in DIGITS if x != c]))
        elif ord(c) > 127:
            size = len(c.encode())
            out.append(rng.choice([x for x in WIDE.get(size, c) if x != c] or [c]))
        else:
            out.append(c)
        i += 1
    return "".join(out)


def pasted(pw, raw):
    return pw if raw else urllib.parse.quote(pw, safe="")


def raw_pastes(count, seed):
    """(password, twin) pairs, 4 to 64 bytes, of the shapes a raw paste takes past the host it leaves:
    ending in '/' ("summer2024/"), a ':@' and another '@' inside ("ab/cd:@ef@gh/"), a '@' before a
    dotted name ("P@ss.w0rd/2024"; under .invalid, which no resolver answers, in the twin too), a '%'
    a library writes back re-encoded ("P@%ssw0rd?2024"), and ones with '@ : / ? # %' anywhere."""
    rng = random.Random(seed + 2)
    out = []
    for i in range(count):
        kind = i % 5
        if kind == 0:
            parts = [(alnum(rng, rng.randint(3, 30)) + "/", None)]
        elif kind == 1:
            parts = [("/".join(alnum(rng, rng.randint(2, 6)) for _ in range(2)) + ":@" + alnum(rng, rng.randint(2, 6)) + "@"
                      + alnum(rng, rng.randint(2, 6)) + "/", None)]
        elif kind == 2:
            name = alnum(rng, rng.randint(2, 8))
            parts = [(alnum(rng, rng.randint(1, 6)) + "@", None), (name + ".invalid", twin_of(name, rng) + ".invalid"),
                     (rng.choice("/?#") + alnum(rng, rng.randint(4, 20)) + rng.choice(["", "/"]), None)]
        elif kind == 3:
            parts = [(alnum(rng, rng.randint(1, 6)) + "@%" + rng.choice("ghijkmnpqrstuvwxyz") + alnum(rng, rng.randint(3, 10))
                      + rng.choice("?/#") + alnum(rng, rng.randint(4, 10)), None)]
        else:
            pw = alnum(rng, rng.randint(4, 60))
            for _ in range(rng.randint(1, 4)):
                at = rng.randint(0, len(pw))
                pw = pw[:at] + rng.choice("@:/?#%") + pw[at:]
            parts = [(pw[:63] + rng.choice(["", "/"]), None)]
        out.append(("".join(p for p, _ in parts), "".join(t or twin_of(p, rng) for p, t in parts)))
    return out


def idna_pastes(count, seed):
    """(password, twin) pairs with a '@' before a dotted name past ASCII under .invalid ("Zq@Kvé.invalid/…"),
    which curl looks up, and writes back, in its IDNA spelling ("xn--kv-9ia.invalid")."""
    rng = random.Random(seed + 3)
    out = []
    for _ in range(count):
        name = alnum(rng, rng.randint(1, 4)) + rng.choice("éüñøåç") + alnum(rng, rng.randint(1, 4))
        parts = [(alnum(rng, rng.randint(1, 6)) + "@", None), (name + ".invalid", twin_of(name, rng) + ".invalid"),
                 (rng.choice("/?#") + alnum(rng, rng.randint(4, 20)), None)]
        out.append(("".join(p for p, _ in parts), "".join(t or twin_of(p, rng) for p, t in parts)))
    return out


def cases(count=COUNT, seed=SEED):
    """(password, twin, raw) for each password, pasted raw and encoded; a tenth as many raw pastes,
    and a fiftieth as many with a name past ASCII."""
    rng = random.Random(seed + 1)
    out = []
    for pw in generated(count, seed):
        twin = twin_of(pw, rng)
        for raw in (True, False):
            out.append((pw, twin, raw))
    for pw, twin in raw_pastes(max(8, count // 10), seed) + idna_pastes(max(4, count // 50), seed):
        for raw in (True, False):
            out.append((pw, twin, raw))
    return out


# A host no URL holds: an unclosed bracket (no digit in it, that a password of one digit read
# as a word would mask in one twin and not in the other).
NO_HOST = "[::"


def without_host(shape):
    """`shape` ("…:{}@host…") with the host after the password's place made NO_HOST (a port kept)."""
    return re.sub(r"(\{\}@)[^/:]+", lambda m: m.group(1) + NO_HOST, shape)


def before_no_host(case_list):
    """The cases for a URL whose host is none: but for a raw password with a '@' before a dotted name
    ahead of its first '/', '?' or '#' ("x@name.invalid/…"): its standard reading leaves a host a
    person writes, and only a host a person writes after a later '@' tells that '@' from one of the
    URL's own ("https://maps.example/@48.85,2.29,17z"), so such a URL is read the standard way."""
    return [c for c in case_list if not (c[2] and re.match(r"[^/?#]*@[^/?#@]*\.", c[0]))]


def normal(text):
    if text is None:
        return None
    return without_resolver_reason(re.sub(r"\d+ spans dropped", "N spans dropped", re.sub(r"after \d+ ms", "after N ms", text)))


def forms(pw):
    return {pw, urllib.parse.unquote(pw), urllib.parse.quote(pw, safe="")}


def pieces(text, size=4):
    b = text.encode()
    return {b[i:i + size] for i in range(max(0, len(b) - size + 1))}


def fault(text, twin_text, pw, twin):
    """Why `text` (the real password's) is not `twin_text` with only the password masked, or None."""
    if text is None or twin_text is None:
        return f"no error: {text!r} / {twin_text!r}"
    text, twin_text = normal(text), normal(twin_text)
    parts = text.split("***")
    m = re.fullmatch("(.*?)".join(re.escape(p) for p in parts), twin_text, re.S)
    if not m:
        return "the texts differ beyond ***"
    shown = set()
    for form in forms(pw):
        shown |= {p for p in pieces(form) if p in text.encode() and p not in twin_text.encode()}
    if shown:
        return f"shows {sorted(shown)[:3]}"
    twin_forms = forms(twin)
    for hidden in m.groups():
        for word in re.findall(r"[A-Za-z0-9]+", hidden.replace("***", " ")):
            if not any(word in f for f in twin_forms):
                return f"a word lost: {word!r}"
    return None


def check(table, texts):
    """`texts`: (case, failure) -> (real text, twin text). Every fault, listed."""
    faults = []
    for (case, how), (text, twin_text) in texts.items():
        pw, twin, raw = case
        if why := fault(text, twin_text, pw, twin):
            faults.append(f"{table}/{how} {'raw' if raw else 'encoded'} {pw!r}: {why}\n  {text!r}\n  {twin_text!r}")
    assert not faults, f"{len(faults)} of {len(texts)} cases:\n" + "\n".join(faults[:15])


def run_side_by_side(surface, targets, workers=48):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda t: surface_error(surface, t), targets))


def table(surface, shapes, case_list, workers=48):
    """Each shape ("…{}…" with the password's place) for each case, real and twin, in one child."""
    targets = []
    keys = []
    for how, shape in shapes.items():
        for case in case_list:
            pw, twin, raw = case
            keys.append((tuple(case), how))
            targets += [shape.format(pasted(pw, raw)), shape.format(pasted(twin, raw))]
    texts = in_children(run_side_by_side, surface, targets, workers)
    return {k: (texts[2 * i], texts[2 * i + 1]) for i, k in enumerate(keys)}


def in_children(fn, surface, targets, workers, chunk=300):
    """fn(surface, targets, workers) in a child per `chunk` targets (a command line has a limit),
    the children side by side."""
    from concurrent.futures import ThreadPoolExecutor

    parts = [targets[i:i + chunk] for i in range(0, len(targets), chunk)]
    with ThreadPoolExecutor(len(parts)) as pool:
        outs = pool.map(lambda part: in_child(fn, surface, part, max(4, workers // len(parts)), timeout=240), parts)
        return [text for out in outs for text in out]


@pytest.fixture(scope="module")
def scram_pg():
    from pg_support import PgServer

    with PgServer(password=RIGHT) as server:
        yield server


def test_postgres_errors_beside_their_twins(scram_pg):
    import psycopg
    from psycopg import sql

    port, refused = scram_pg.port, free_port()
    all_cases = cases()
    shapes = {
        "wrong-password": f"postgresql://postgres:{{}}@127.0.0.1:{port}/postgres?sslmode=disable",
        "refused": f"postgresql://app:{{}}@127.0.0.1:{refused}/appdb?connect_timeout=5",
    }
    texts = table("history", shapes, all_cases)
    texts |= table("history", {"unknown-host": "postgresql://app:{}@nosuchhost.invalid:5432/appdb?connect_timeout=5"},
                   all_cases[:LOOKUPS])
    # An unknown database: each password right for a role of its own, so that the database is looked up.
    encoded = [c for c in all_cases if not c[2]][:SLOW]
    with psycopg.connect(f"postgresql://postgres:{RIGHT}@127.0.0.1:{port}/postgres", autocommit=True) as c:
        for i, (pw, twin, _) in enumerate(encoded):
            for role, p in ((f"tw{i:03d}", pw), (f"tw{i:03d}n", twin)):
                c.execute(sql.SQL("DROP ROLE IF EXISTS {}").format(sql.Identifier(role)))
                c.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(sql.Identifier(role), sql.Literal(p)))
    targets = []
    for i, (pw, twin, _) in enumerate(encoded):
        targets += [f"postgresql://tw{i:03d}:{pasted(pw, False)}@127.0.0.1:{port}/nosuchdb?sslmode=disable",
                    f"postgresql://tw{i:03d}n:{pasted(twin, False)}@127.0.0.1:{port}/nosuchdb?sslmode=disable"]
    out = in_children(run_side_by_side, "history", targets, 16)
    for i, case in enumerate(encoded):
        assert 'database "nosuchdb" does not exist' in (out[2 * i] or ""), out[2 * i]
        texts[(case, "unknown-database")] = (out[2 * i], out[2 * i + 1])
    check("postgres", texts)


def test_redis_errors_beside_their_twins():
    all_cases = cases()
    with RedisServer(config=f"requirepass {RIGHT}\n") as auth, RedisServer(config='rename-command AUTH ""\n') as bare:
        shapes = {
            "wrong-password": f"redis://alice:{{}}@127.0.0.1:{auth.port}",
            "unknown-auth": f"redis://alice:{{}}@127.0.0.1:{bare.port}",
        }
        texts = table("redis", shapes, all_cases, workers=384)  # a raw paste may name a host to look up
        # A refused or unknown host is retried for seconds: all of them at once.
        texts |= table("redis", {"refused": f"redis://:{{}}@127.0.0.1:{free_port()}"}, all_cases[:SLOW * 2], workers=4 * SLOW)
        texts |= table("redis", {"unknown-host": "redis://:{}@nosuchhost.invalid:6379"}, all_cases[:LOOKUPS], workers=4 * LOOKUPS)
    check("redis", texts)


HTTP_TABLES = {
    "web_fetch": {"refused": "http://app:{}@127.0.0.1:{refused}/x"},
    "http_request": {"refused": "http://app:{}@127.0.0.1:{refused}/x"},
    "allowlist": {"refused-host": "http://app:{}@api.other.invalid/x"},
    "chat": {"refused": "http://app:{}@127.0.0.1:{refused}/v1"},
    "mcp": {"refused": "http://app:{}@127.0.0.1:{refused}/mcp"},
    "web_loader": {"refused": "http://app:{}@127.0.0.1:{refused}/page"},
}


@pytest.mark.parametrize("surface", list(HTTP_TABLES))
def test_http_errors_beside_their_twins(surface):
    refused = free_port()
    shapes = {how: s.replace("{refused}", str(refused)) for how, s in HTTP_TABLES[surface].items()}
    texts = table(surface, shapes, cases())
    texts |= table(surface, {f"{how}-no-host": without_host(s) for how, s in shapes.items()}, before_no_host(cases()))
    if surface in ("web_fetch", "http_request"):
        texts |= table(surface, {"unknown-host": "http://app:{}@api.example.invalid/x"}, cases()[:LOOKUPS])
    check(surface, texts)


def exporter_texts(targets):
    """Each target's text. Shutdown cancels an export still in flight after the exporter's time-out
    (a slow name lookup on a busy machine): such a text tells nothing of the URL, so that target is
    tried again, a few times at most."""
    out = []
    for t in targets:
        for _ in range(4):
            text = surface_error("exporter", t)
            if text is None or "(cancelled at shutdown)" not in text:
                break
        out.append(text)
    return out


def test_exporter_texts_beside_their_twins():
    """The exporter is one per process: its refusals and its failed-export lines, one after another."""
    refused = free_port()
    texts = {}
    for how, shape, subset in (("refused", f"http://app:{{}}@127.0.0.1:{refused}/v1/traces", cases()[:SLOW * 4]),
                               ("unknown-host", "http://app:{}@collector.invalid/v1/traces", cases()[:LOOKUPS]),
                               ("no-host", f"http://app:{{}}@{NO_HOST}:{refused}/v1/traces", before_no_host(cases())[::8])):
        targets = []
        for case in subset:
            pw, twin, raw = case
            targets += [shape.format(pasted(pw, raw)), shape.format(pasted(twin, raw))]
        out = in_child(exporter_texts, targets, timeout=240)
        for i, case in enumerate(subset):
            texts[(case, how)] = (out[2 * i], out[2 * i + 1])
    check("exporter", texts)
