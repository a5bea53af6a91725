"""How every surface reads a URL for its error texts.

- An ordinary valid URL keeps its host: generated URLs with a host a person writes (an IP address on
  the surfaces that connect, to ports that refuse; dotted names and addresses in the allowlist
  refusal, which refuses before any name is looked up), with and without user info, a password, a
  port or a path, and a query or fragment holding `@name/...`, a handle, an e-mail or a URL with
  user info. Each text names the host and port contacted, and no other host; `***` stands only for
  the user info, a query or a fragment. A fragment's '@' before a dotted name after a ':' reads as the
  end of a password pasted with '#' too: such a URL shows no password, and may be masked to it.
- Passwords pasted raw in the shapes that a URL reads into other parts (a '/' first, digits then
  '/', '@' then '/' then '#' or '?'), with and without a path after the host, and user names pasted
  raw with '/', '?' or '#' (and '=' or '&' after a '/' or '#'): each text beside its neutral twin's
  (test_connection_secret_twins.fault): no piece shown, no word lost.
- Passwords pasted raw that run past the host the standard reading leaves (ending in '/', a second
  '@' inside, a '@' before a dotted name or an address, a '%' curl writes back as "%25", a name past
  ASCII curl looks up in its IDNA spelling), before a host no URL holds (an unclosed bracket), and
  user names with '=' or '&' outside a query, on every surface that takes a URL (its errors, the
  loader reprs, the exporters' lines) and in a redirect: no piece of 4 bytes shown, nor one of a
  host's IDNA spelling decoded.

No row of the first two asks the resolver: the user name is 2130706433, a bare word to a person and 127.0.0.1 to
curl and libpq; each piece of a password a library reads as a host is 127.0.0.1 spelt as one number
too, and each it reads as a port is a port that refuses (other spellings and ports in the twin). The rows that make curl or libpq connect to their default
port skip when something listens there on 127.0.0.1."""

import random
import re
import socket
import urllib.parse

import pytest

from child_support import in_child
from redis_support import free_port
from test_connection_secrets import in_child as in_lookup_child, surface_error
from test_connection_secret_twins import check, exporter_texts, in_children, pasted, run_side_by_side, table, twin_of

SEED = 20261216
USER = "2130706433"  # 127.0.0.1 as one number
HOST_PIECE, TWIN_PIECE = "0x7f000001", "017700000001"  # and as two others, in a password and its twin
SECRET = "Pw12Xy"
ENCODED = "P%40ss%2Fw0rd%23"  # "P@ss/w0rd#"
INFOS = ["", "user@", f"user:{SECRET}@", f"user:{ENCODED}@"]
# What a query or fragment holds, and the names in it that no text may name as a host.
TAILS = ["/-/v1/search?text=@scope/name", "/x?next=/@alice/post", "/x?url=http://bob@files.example.com/a",
         "/x#see@other.example/z", "/x?to=a@b.com", "/x?h=@alice", "?q=a@b.com", "#see@other.example/z", "/@scope/pkg",
         "/x?u=http://u:p@h.example:1/a"]
PG_TAILS = ["/db?application_name=job@worker/1", "/db?application_name=a@b.com", "?application_name=job@worker/1"]
OTHER_NAMES = ["scope", "alice", "files.example.com", "other.example", "b.com", "worker", "h.example"]
CONNECTING = ["web_fetch", "http_request", "chat", "mcp", "web_loader", "history", "pgvector"]


def refuses(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def read_both_ways(url):
    """A fragment's '@' before a dotted name, with a ':' before it (a port or a password), reads as the
    end of a password pasted with a '#' as well ("x@ab.cd#…@host"): such a URL may be masked to it."""
    rest = url.split("://", 1)[1]
    return "#" in rest and "@" in rest.split("#", 1)[1] and ":" in rest[:rest.rfind("@")]


def valid_fault(surface, text, info, host, port, tail, url=""):
    """Why `text` does not keep the host and port contacted and name no other, or None."""
    if text is None:
        return "no error"
    if read_both_ways(url):
        shown = SECRET in text or "P@ss/w0rd" in text or ENCODED in text
        return "shows the password" if shown else None
    if surface == "allowlist":
        quoted = f"http://{'***@' if info else ''}{host}{':' + port if port else ''}{tail}"
        if f"host not in allowlist (url={quoted})" not in text:
            return "the URL is not quoted with its host"
    elif surface in ("history", "pgvector"):
        if f'connection to server at "{host}", port {port} failed' not in text:
            return "the host or port contacted is not named"
    elif f"Failed to connect to {host} port {port} " not in text or f"{host}:{port}" not in text:
        return "the host or port contacted is not named"
    rest = text.replace(tail, "")
    if named := [n for n in OTHER_NAMES if n in rest]:
        return f"names {named}"
    if "***" in re.sub(r"\*\*\*@|[?#]\*\*\*", "", text):
        return "*** stands for more than the user info, a query or a fragment"
    if SECRET in text or "P@ss/w0rd" in text or ENCODED in text:
        return "shows the password"
    return None


def valid_rows(surface, refused):
    """(url, info, host, port, tail) for `surface`."""
    rows = []
    if surface == "allowlist":  # refused before any lookup: dotted names too, with and without a port
        for host in ["api.example.com", "files.intra.test", "127.0.0.1", "10.1.2.3", "[::1]", "localhost"]:
            for port in ["", "8080"]:
                for info in INFOS:
                    for tail in TAILS:
                        rows.append((f"http://{info}{host}{':' + port if port else ''}{tail}", info, host, port, tail))
        return rows
    scheme, tails = ("postgresql", PG_TAILS) if surface in ("history", "pgvector") else ("http", TAILS)
    for info in INFOS:
        for tail in tails:
            if scheme == "postgresql" and not info and tail.startswith("?"):
                continue  # libpq ends the user info at the first '@' before a '/', even in a query
            rows.append((f"{scheme}://{info}127.0.0.1:{refused}{tail}", info, "127.0.0.1", str(refused), tail))
    return rows


@pytest.mark.parametrize("surface", CONNECTING + ["allowlist", "exporter"])
def test_a_valid_url_keeps_its_host_on_every_surface(surface):
    refused = free_port()
    rows = valid_rows("http_request" if surface == "exporter" else surface, refused)
    if surface == "exporter":  # one exporter per process, one text after another
        rows = rows[::3]
        texts = in_child(exporter_texts, [u for u, *_ in rows], timeout=240)
    else:
        texts = in_children(run_side_by_side, surface, [u for u, *_ in rows], 32)
    faults = [f"{url}: {why}\n  {text!r}" for (url, *row), text in zip(rows, texts)
              if (why := valid_fault(surface, text, *row, url=url))]
    assert not faults, f"{len(faults)} of {len(rows)}:\n" + "\n".join(faults[:12])


def raw_passwords(ports, host=True, count=12):
    """(password, twin) pairs of the shapes a raw paste reads into other parts. A piece a library
    reads as a host is 127.0.0.1 as one number (HOST_PIECE, and TWIN_PIECE in the twin; letters and
    digits when not `host`), one it reads as a port is a port that refuses (another in the twin)."""
    rng = random.Random(SEED)

    def alnum(lo, hi):
        return "".join(rng.choice("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789")
                       for _ in range(rng.randint(lo, hi)))

    out = []
    for i in range(count):
        mark = "#?"[i % 2]
        kind = i % 3
        if kind == 0:  # a '/' first
            parts = [("/", "/"), (alnum(6, 12) + mark + alnum(4, 10), None)]
        elif kind == 1:  # digits then '/'
            parts = [(f"{ports[0]}/", f"{ports[1]}/"), (alnum(6, 12) + mark + alnum(4, 10), None)]
        else:  # '@', then '/', then '#' or '?'
            piece = (HOST_PIECE, TWIN_PIECE) if host else (alnum(4, 8), None)
            parts = [(alnum(2, 5) + "@", None), piece, ("/" + alnum(3, 6) + mark + alnum(4, 10), None)]
        twin_rng = random.Random(SEED + i)
        out.append(("".join(p for p, _ in parts), "".join(t or twin_of(p, twin_rng) for p, t in parts)))
    return out


def raw_cases(host=True):
    ports = (free_port(), free_port())
    return [(pw, twin, raw) for pw, twin in raw_passwords(ports, host) for raw in (True, False)]


RAW_SURFACES = {
    "web_fetch": "/x", "http_request": "/x", "allowlist": "/x", "chat": "/v1", "mcp": "/mcp", "web_loader": "/page",
    "history": "/db", "pgvector": "/db",
}


def raw_shapes(surface, port):
    """Each shape ("…{}…" where the password goes): with a path, without one, and a user name raw."""
    scheme = "postgresql" if surface in ("history", "pgvector") else "http"
    host = "api.other.invalid" if surface == "allowlist" else f"127.0.0.1:{port}"
    path = RAW_SURFACES.get(surface, "/v1/traces")
    shapes = {"path": f"{scheme}://{USER}:{{}}@{host}{path}", "no-path": f"{scheme}://{USER}:{{}}@{host}"}
    if scheme == "postgresql":
        shapes["no-path"] += "?sslmode=disable"
    for name, c in (("user-slash", "/"), ("user-query", "?"), ("user-hash", "#"), ("user-equals", "/a="), ("user-amp", "#a&")):
        shapes[name] = f"{scheme}://{USER}{c}svc:{{}}@{host}{path}"
    return shapes


@pytest.fixture(scope="module")
def default_ports_refuse():
    """Rows whose raw paste makes curl or libpq connect to 127.0.0.1 on its default port need that
    port to refuse, as the rest do."""
    if not (refuses(80) and refuses(5432)):
        pytest.skip("something listens on 127.0.0.1 port 80 or 5432")


@pytest.mark.parametrize("surface", list(RAW_SURFACES))
def test_a_raw_paste_beside_its_twin_shows_no_piece_and_loses_no_word(surface, default_ports_refuse):
    texts = table(surface, raw_shapes(surface, free_port()), raw_cases(), workers=32)
    if surface in ("history", "pgvector"):  # a raw '@' in the user name, a ',' and a broken '%' escape
        texts |= table(surface, {"user-at": f"postgresql://admin@myserver:{{}}@127.0.0.1:{free_port()}/db"},
                       broken_escape_cases())
        port = free_port()  # and a '"' too, which libpq quotes in the token it cannot decode
        texts |= table(surface, {"user-at": f"postgresql://admin@myserver:{{}}@127.0.0.1:{port}/db",
                                 "path": f"postgresql://app:{{}}@127.0.0.1:{port}/appdb"}, quoted_escape_cases())
    check(surface, texts)


def broken_escape_cases(count=8):
    rng = random.Random(SEED + 1)
    out = []
    for i in range(count):
        pw = f"{rng.randint(1, 99)},{''.join(rng.choice('ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijk23456789') for _ in range(10))}"
        pw += ["%4Z", "%zz", "%G1", "%"][i % 4]
        out.append((pw, twin_of(pw, rng), True))
    return out


def quoted_escape_cases(count=120):
    """Raw passwords with a '"' and a broken '%' escape, among ',', '#', ':', '?', '/' and others that
    make libpq cut the string into a host and port list (the shapes of "J$"w9q_k%zqW[;,]xZ#:X^z…"). No
    digits: a piece of one to three bytes of the password that is also one of the port meant stays."""
    rng = random.Random(SEED + 4)
    marks = list(',#:?/[];$^<>|(-.') + ['"']
    out = [('J$"w9q_k%zqW[;,]xZ#:X^zJJ.<zj-WX:#Xv"?j(::|Z/', True), ('p0,Q%zz"QzWxKvJk', True)]
    for i in range(count - len(out)):
        pw = "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijk") for _ in range(rng.randint(8, 30)))
        for piece in ['"', ["%zz", "%4Z", "%G1", "%"][i % 4]] + [rng.choice(marks) for _ in range(rng.randint(1, 6))]:
            at = rng.randint(0, len(pw))
            pw = pw[:at] + piece + pw[at:]
        out.append((pw, True))
    return [(pw, twin_of(pw, rng), raw) for pw, raw in out]


def host_list_cases(count=160):
    """Raw passwords with '@', ',', '"' and a '%' escape, broken after the first '@', so that libpq
    reads the rest as a host list it cannot decode and quotes it rebuilt without its ports: the pieces
    of the password run across its commas and stop short before "@127.0.0.1". Letters only beside
    them (no digits: a short piece of a port meant stays readable). The issue's two first."""
    rng = random.Random(SEED + 6)
    out = [("Winter@,9%x", True), ("XKVJ@,K%2", True), ("Winter@9%x", True), ("Wi@ab,cd,ef%x", True)]
    letters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijk"
    for i in range(count - len(out)):
        pw = "".join(rng.choice(letters) for _ in range(rng.randint(2, 24)))
        for piece in [","] * rng.randint(1, 4) + ['"'] * rng.randint(0, 2) + ["@"] * rng.randint(0, 1) + [rng.choice(["%2C", "%22"])] * (i % 3 == 0):
            at = rng.randint(0, len(pw))
            pw = pw[:at] + piece + pw[at:]
        first = rng.randint(0, len(pw))
        tail = pw[first:]
        broken = rng.randint(0, len(tail))
        pw = pw[:first] + "@" + tail[:broken] + ["%zz", "%4Z", "%G1", "%"][i % 4] + tail[broken:]
        out.append((pw, True))
    return [(pw, twin_of(pw, rng), raw) for pw, raw in out]


@pytest.mark.parametrize("surface", ["history", "pgvector"])
def test_a_raw_password_read_into_a_host_list_beside_its_twin_shows_no_piece(surface):
    """Over two and three hosts, and a host left to the default: no piece of 4 bytes of the password
    (across a comma too) in the text that the twin's lacks, no word lost."""
    ports = [free_port() for _ in range(3)]
    hosts = {"two": f"127.0.0.1:{ports[0]},127.0.0.1:{ports[1]}", "three": ",".join(f"127.0.0.1:{p}" for p in ports),
             "default": f"127.0.0.1:{ports[0]},:{ports[1]}", "user-at": f"127.0.0.1:{ports[0]},127.0.0.1:{ports[1]}"}
    shapes = {how: f"postgresql://{'admin@myserver' if how == 'user-at' else 'app'}:{{}}@{h}/appdb" for how, h in hosts.items()}
    texts = table(surface, shapes, host_list_cases(), workers=16)
    assert sum("invalid percent-encoded token" in (t or "") for t, _ in texts.values()) > len(texts) // 2
    check(surface, texts)


def test_the_exporter_beside_its_twin_shows_no_piece_and_loses_no_word(default_ports_refuse):
    texts = {}
    for how, shape in raw_shapes("exporter", free_port()).items():
        if how not in ("no-path", "user-slash"):
            continue
        subset = raw_cases()[::2]
        targets = [shape.format(pasted(p, raw)) for pw, twin, raw in subset for p in (pw, twin)]
        out = in_child(exporter_texts, targets, timeout=240)
        for i, case in enumerate(subset):
            texts[(case, how)] = (out[2 * i], out[2 * i + 1])
    check("exporter", texts)


def redirect_texts(locations, tool="http_request"):
    """The error of `tool` (http_request allows 127.0.0.1 only) fetching a page that redirects to
    each of `locations`, each from a one-shot server here."""
    import threading

    from corvane.agents import tool_dispatch_concurrent
    from corvane.tools import HttpRequestTool, WebFetchTool

    out = []
    for location in locations:
        server = socket.create_server(("127.0.0.1", 0))
        server.settimeout(20)

        def answer(loc=location, sock=server):
            try:
                conn, _ = sock.accept()
                with conn:
                    conn.settimeout(10)
                    data = b""
                    while b"\r\n\r\n" not in data and (more := conn.recv(65536)):
                        data += more
                    conn.sendall(f"HTTP/1.1 302 Found\r\nLocation: {loc}\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n".encode())
            except OSError:
                pass
            finally:
                sock.close()

        thread = threading.Thread(target=answer, daemon=True)
        thread.start()
        url = f"http://127.0.0.1:{server.getsockname()[1]}/x"
        if tool == "web_fetch":
            call = (WebFetchTool(), ("web_fetch", {"url": url}))
        else:
            call = (HttpRequestTool(allowed_hosts=["127.0.0.1"]), ("http_request", {"method": "GET", "url": url}))
        [res] = tool_dispatch_concurrent([call[0]], [call[1]])
        thread.join(25)
        text = res.get("error") if isinstance(res, dict) else None
        out.append(text.replace(url, "http://127.0.0.1:PORT/x") if text else text)
    return out


def test_a_redirect_to_a_raw_paste_beside_its_twin_shows_no_piece():
    """The host check refuses the hop before any lookup (a host read out of the password included)."""
    texts = {}
    cases = raw_cases(host=False)
    for how, shape in {"path": "http://svc:{}@internal.example:8080/y", "no-path": "http://svc:{}@internal.example:8080",
                       "user-slash": "http://svc/ops:{}@internal.example/y"}.items():
        targets = [shape.format(pasted(p, raw)) for pw, twin, raw in cases for p in (pw, twin)]
        out = in_child(redirect_texts, targets, timeout=240)
        for i, case in enumerate(cases):
            texts[(case, how)] = (out[2 * i], out[2 * i + 1])
    check("redirect", texts)


@pytest.mark.parametrize("tool", ["web_fetch", "http_request"])
def test_a_redirect_followed_to_a_host_read_out_of_a_raw_paste_shows_no_piece(tool, default_ports_refuse):
    """curl follows the Location as it reads it (to 127.0.0.1 port 80, out of the password): the
    texts after that hop know the password from the header as written."""
    passwords = ["/Zq8Wx5Kv#Jm3Yp7Qx", f"Zq8@{HOST_PIECE}/Summer2024#Jm3Yp7Qx", f"Zq8@{HOST_PIECE}/Summer2024?Jm3Yp7Qx"]
    locations = [f"http://{USER}:{pw}@internal.example:8080/y" for pw in passwords]
    texts = in_child(redirect_texts, locations, tool, timeout=120)
    for pw, text in zip(passwords, texts):
        assert text is not None and "Failed to connect to" in text, text
        assert not [pw[i:i + 4] for i in range(len(pw) - 3) if pw[i:i + 4] in text], text


# The shapes of raw paste that a reading stopping at the host the standard reading leaves showed: a
# password ending in '/', a second '@' inside, a '@' before a dotted name (under .invalid, which no
# resolver answers) or an address, a host curl writes back re-encoded ("%ss" as "%25ss") or in its
# IDNA spelling ("xn--mn-xka.invalid" for "Mün.invalid"); and a '@' inside before a port that is not
# all digits (BAD_PORT). These ask the resolver: the children ask it with a one-second time-out, and
# no text is compared with another.
PASTES = ["hunter2/", "summer2024/", "Adm1n/", "ab/cd:@ef@gh/", "P@ss.invalid/2024", "Zq8x@[::1]/Jm3Yp7",
          "Zq8x@ab.invalid?Jm3Yp7", "Zq8x@ab.invalid#Jm3Yp7", "P@%ssw0rd?2024", "Zq@Xw%9Kv/Jm3",
          "Grüße@Mün.invalid/2024", "Zq@KvéJw.Zx.invalid/Jm3Yp7"]
BAD_PORT = "#QZX9KVWq@zxj#"
# Passwords with a '@' before a host, pasted before a host no URL holds (NO_HOST, an unclosed
# bracket): the last '@' ends the password, not the one before the host inside; and 10 kB of random
# bytes of the kinds a URL gives a meaning to.
_rng = random.Random(SEED + 2)
NO_HOST_PASTES = ["Summer#24@home/x", "pa#ss@word/1", "Q?w@er.ty/8", "Zq/8@Mün/Jm3Yp7",
                  "/" + "".join(_rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789@:/?#.") for _ in range(10_000))]
NO_HOST = "[::1"
# User names with '=' or '&' outside a query (a query ends at a '#'), before a password (the user name
# starts with USER: curl reads it as the host).
USER_CUTS = ["/a=b", "/uid=svc", "/a&b", "#a=b", "?x#a=b", "/y?x#a&b"]
CUT_PASSWORD = "Secr3tPw"
PASTE_SURFACES = {
    "web_fetch": "http://{user}:{pw}@127.0.0.1:{port}/x", "http_request": "http://{user}:{pw}@127.0.0.1:{port}/x",
    "allowlist": "http://{user}:{pw}@api.example.com/x", "chat": "http://{user}:{pw}@127.0.0.1:{port}/v1",
    "mcp": "http://{user}:{pw}@127.0.0.1:{port}/mcp", "web_loader": "http://{user}:{pw}@127.0.0.1:{port}/page",
    "sitemap": "http://{user}:{pw}@127.0.0.1:{port}/sitemap.xml", "webhook": "http://{user}:{pw}@127.0.0.1:{port}/hook",
    "history": "postgresql://{user}:{pw}@127.0.0.1:{port}/appdb", "pgvector": "postgresql://{user}:{pw}@127.0.0.1:{port}/appdb",
    "redis": "redis://{user}:{pw}@127.0.0.1:{port}/0", "jira_repr": "https://{user}:{pw}@jira.example",
    "confluence_repr": "https://{user}:{pw}@wiki.example/confluence",
    "exporter": "http://{user}:{pw}@127.0.0.1:{port}/v1/traces", "otlp": "http://{user}:{pw}@127.0.0.1:{port}",
}


def paste_text(surface, url):
    """The text `surface` makes of `url`: its error, its repr, or an exporter's line on standard error."""
    from corvane import loaders
    from corvane.tools import WebhookTool

    from tool_support import call

    if surface == "sitemap":
        try:
            loaders.SitemapLoader(url).load()
        except RuntimeError as e:
            return str(e)
        return None
    if surface == "webhook":
        out = call(WebhookTool(url), {"message": "hi"})
        return out.get("error") if isinstance(out, dict) else None
    if surface == "jira_repr":
        return repr(loaders.JiraIssuesLoader(url, "project = X", bearer_token="tok"))
    if surface == "confluence_repr":
        return repr(loaders.ConfluenceLoader.from_space_bearer(url, "tok", "S"))
    return surface_error(surface, url)


def paste_texts(surface, urls, workers=16):
    if surface in ("exporter", "otlp"):  # one exporter per process: one after another
        return [paste_text(surface, u) for u in urls]
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda u: paste_text(surface, u), urls))


def idna_decoded(text):
    """`text` with each label in an IDNA spelling ("xn--mn-xka") decoded ("mün"), in lower case."""
    def label(m):
        try:
            return m.group(1).encode().decode("punycode")
        except UnicodeError:
            return m.group(0)
    return re.sub(r"xn--([a-z0-9-]+)", label, text.lower())


def pieces_shown(text, pw):
    """The pieces of 4 bytes of `pw` (as written or decoded) in `text`, but for those of "invalid", a
    word of the texts themselves ("invalid URL"); and those in lower case in the hosts of `text` in
    their IDNA spelling, decoded."""
    forms = {pw, urllib.parse.unquote(pw)}
    looked_up = " ".join(idna_decoded(h) for h in re.findall(r"[\w.-]*xn--[\w.-]*", text.lower()))
    return sorted({f[i:i + 4] for f in forms for i in range(len(f) - 3)
                   if (f[i:i + 4] in text or f[i:i + 4].lower() in looked_up) and f[i:i + 4] not in "invalid"})


def paste_rows(shape, port):
    """(password, url) for each shape of raw paste in `shape` ("…{user}:{pw}@host…")."""
    rows = [(pw, shape.format(user=USER, pw=pw, port=port)) for pw in PASTES]
    if "{port}" in shape:
        rows.append((BAD_PORT, shape.format(user=USER, pw=BAD_PORT, port=f"{port}x")))
    no_host = re.sub(r"(\{pw\}@)[^/:]+", lambda m: m.group(1) + NO_HOST, shape)
    rows += [(pw, no_host.format(user=USER, pw=pw, port=port)) for pw in NO_HOST_PASTES]
    rows += [(CUT_PASSWORD, shape.format(user=USER + cut, pw=CUT_PASSWORD, port=port)) for cut in USER_CUTS]
    return rows


def port_apart(pastes):
    """A free port no 4-byte piece of which any of `pastes` holds: the texts show the port, and the
    10 kB paste holds many runs of digits."""
    while True:
        port = str(free_port())
        if not any(port[i:i + 4] in pw for pw in pastes for i in range(len(port) - 3)):
            return int(port)


@pytest.mark.parametrize("surface", list(PASTE_SURFACES))
def test_a_raw_paste_past_the_host_shows_no_piece_on_any_surface(surface, default_ports_refuse):
    rows = paste_rows(PASTE_SURFACES[surface], port_apart(PASTES + NO_HOST_PASTES + [BAD_PORT, CUT_PASSWORD]))
    texts = in_lookup_child(paste_texts, surface, [url for _, url in rows], timeout=240)
    faults = [f"{url}: shows {pieces_shown(text or '', pw)}\n  {text!r}"
              for (pw, url), text in zip(rows, texts) if text is None or pieces_shown(text, pw)]
    assert not faults, f"{len(faults)} of {len(rows)}:\n" + "\n".join(faults)


def test_a_redirect_to_a_raw_paste_past_the_host_shows_no_piece(default_ports_refuse):
    """curl refuses the Location, or the host check the hop, before any lookup; or curl follows it as
    it reads it, to 127.0.0.1 port 80 (BAD_PORT)."""
    rows = paste_rows("http://{user}:{pw}@internal.example:8080/y", None)
    rows.append((BAD_PORT, f"http://{USER}:{BAD_PORT}@internal.example:8080/y"))
    texts = in_child(redirect_texts, [url for _, url in rows], timeout=120)
    faults = [f"{url}: shows {pieces_shown(text or '', pw)}\n  {text!r}"
              for (pw, url), text in zip(rows, texts) if text is None or pieces_shown(text, pw)]
    assert not faults, "\n".join(faults)


def megabyte_urls():
    """A raw-pasted password before a megabyte of short labels past ASCII, which curl reads as the
    host; before a path of them; and, the baseline, before a megabyte of ASCII labels."""
    labels = short_labels(1 << 20)
    return [f"http://app:ZqXwKvJwQzXk@{labels}zx/x@127.0.0.1:9/", f"http://app:ZqXw/Kv{labels}zx@127.0.0.1:9/",
            f"http://app:ZqXwKvJwQzXk@{'a.' * (1 << 19)}zx/x@127.0.0.1:9/"]


def short_labels(size):
    """`size` bytes of short labels past ASCII ("ü.", "éq.", "日b."…), of a few hundred kinds."""
    rng = random.Random(SEED + 3)
    kinds = [rng.choice("üéñøå日本ßς") + "".join(rng.choice("abcdefgh0123456789") for _ in range(rng.randint(0, 2)))
             for _ in range(300)]
    out, n = [], 0
    while n < size:
        label = rng.choice(kinds) + "."
        out.append(label)
        n += len(label.encode())
    return "".join(out)


def allowlist_cpu_seconds():
    """The processor time, on one core, the allowlist refusal of each of megabyte_urls() takes, and its text."""
    import os
    import time

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    surface_error("allowlist", "http://app:pw@127.0.0.1:9/")  # the imports, not timed
    out = []
    for url in megabyte_urls():
        start = time.process_time()
        text = surface_error("allowlist", url)
        out.append((time.process_time() - start, text))
    return out


def test_a_megabyte_of_short_labels_past_ascii_is_masked_in_under_a_second():
    """Each spelling the masking makes of the labels (the IDNA ones too) costs time linear in their
    length: ICU's spelling of the whole name took half a minute here."""
    out = in_child(allowlist_cpu_seconds, timeout=120)
    for seconds, text in out:
        assert text == "invalid input: http_request: host not in allowlist (url=http://***@127.0.0.1:9/)", text
    times = [round(seconds, 3) for seconds, _ in out]
    assert max(times) < 1.0, f"processor seconds (labels in the host, in the path, ASCII labels): {times}"


def postgres_cpu_seconds(kind):
    """The processor time, on one core, of the error of a connection string libpq cannot read: a
    megabyte of a raw password with many '"', broken '%' escapes and ','. And its text."""
    import os
    import time

    from test_connection_secrets import error_of

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    error_of(kind, "postgresql://app:pw@127.0.0.1:9/db?bogus=1")  # the imports, not timed
    rng = random.Random(SEED + 5)
    url = 'postgresql://app:J$"w9q_k%zqW[;,' + "".join(rng.choice(['"', ",", "%zz", "Xy", ":", "#"]) for _ in range(1 << 19))
    url += "/@127.0.0.1:9/appdb"
    start = time.process_time()
    text = error_of(kind, url)
    return time.process_time() - start, text


@pytest.mark.parametrize("kind", ["history", "pgvector"])
def test_a_megabyte_string_libpq_cannot_read_is_masked_in_time_linear_in_it(kind):
    """Past kMaxPartsReadDsn bytes the quoted parts of libpq's message are not told apart (telling them
    apart took 43 s for 30 kB of this): all from its first quote to its last is masked as one."""
    seconds, text = in_child(postgres_cpu_seconds, kind, timeout=120)
    assert text is not None and text.endswith('invalid percent-encoded token: "***"'), text
    assert seconds < 1.0, seconds
