"""HttpRequestTool and WebFetchTool through concurrent dispatch against the scripted fake: the
request on the wire, result shapes, every error text, the host allowlist (with its bypass table and
redirect hops), and web fetch's decoding and cuts."""

import pytest

from corvane.tools import HttpRequestTool, WebFetchTool
from tests.fakes.base import Reply
from tool_support import call, error


@pytest.fixture()
def fake(scripted_fake):
    return scripted_fake


# ------------------------------------------------------------------------------------ http_request

def test_methods_on_the_wire_and_the_method_allowlist(fake):
    tool = HttpRequestTool(allowed_methods=["get", "Post", "propfind", "stra\u00dfe"])
    for method, sent in [("get", "GET"), ("pOsT", "POST"), ("PropFind", "PROPFIND")]:
        fake.script(Reply.json({"ok": True}))
        out = call(tool, {"method": method, "url": f"{fake.url}/m", "body": {"a": 1} if sent == "POST" else None})
        assert out["status"] == 200 and out["body"] == {"ok": True}
        req = fake.last_request()
        assert (req.method, req.path) == (sent, "/m")
    assert fake.last_request().body == b""
    # Full Unicode upper-casing: "stra\u00dfe" is allowed as STRASSE, which is a valid token.
    fake.script(Reply.text("x"))
    assert call(tool, {"method": "stra\u00dfe", "url": fake.url})["status"] == 200
    assert fake.last_request().method == "STRASSE"
    default = HttpRequestTool()
    cases = [
        (default, {"method": "post", "url": fake.url}, "invalid input: http_request: method `POST` not in allowlist"),
        (HttpRequestTool(allowed_methods=[]), {"method": "GET", "url": fake.url},
         "invalid input: http_request: method `GET` not in allowlist"),
        (default, {"url": fake.url}, "invalid input: http_request: missing `method`"),
        (default, {"method": 3, "url": fake.url}, "invalid input: http_request: missing `method`"),
        (default, {"method": "get"}, "invalid input: http_request: missing `url`"),
        (default, {}, "invalid input: http_request: missing `method`"),
        (default, ["GET", fake.url], "invalid input: http_request: missing `method`"),
        (HttpRequestTool(allowed_methods=["GE T"]), {"method": "ge t", "url": fake.url},
         "invalid input: http_request: bad method: invalid HTTP method: not a token"),
    ]
    for tool, args, text in cases:
        assert error(tool, args) == text, args
    assert fake.requests == [r for r in fake.requests if r.path in ("/m", "/")]  # nothing else was sent
    assert len(fake.requests) == 4


def test_headers_body_and_result_shape(fake):
    tool = HttpRequestTool(allowed_methods=["POST", "GET"])
    fake.script(Reply(404, b"no such page \xff", [("Content-Type", "text/plain"), ("X-Multi", "a"), ("X-Multi", "b"),
                                                 ("X-Bin", "caf\u00e9".encode("utf-8").decode("latin-1"))]))
    out = call(tool, {"method": "POST", "url": f"{fake.url}/p?q=1",
                      "headers": {"X-One": "1", "x-num": 5, "Content-Type": "text/x-json"}, "body": "raw text"})
    req = fake.last_request()
    assert req.body == b'"raw text"'  # a JSON string goes quoted
    assert req.header("Content-Type") == "text/x-json"  # the caller's Content-Type stays
    assert req.header("X-One") == "1" and req.header("x-num") is None
    assert out["status"] == 404 and out["body"] == "no such page \ufffd"
    assert out["headers"]["x-multi"] == "b" and "x-bin" not in out["headers"]
    assert out["headers"]["content-type"] == "text/plain"
    assert list(out) == ["body", "headers", "status"]
    fake.script(Reply.json([1, 2]), Reply.text("12.5"), Reply.text('"s"'), Reply.text(""))
    bodies = [call(tool, {"method": "GET", "url": fake.url})["body"] for _ in range(4)]
    assert bodies == [[1, 2], 12.5, "s", ""]
    fake.script(Reply.text("x"))
    call(tool, {"method": "POST", "url": fake.url, "body": {"k": [1, None]}})
    assert (fake.last_request().body, fake.last_request().header("Content-Type")) == (b'{"k":[1,null]}', "application/json")


def test_send_and_body_failures(fake):
    tool = HttpRequestTool(timeout_s=5)
    assert error(tool, {"method": "GET", "url": fake.url, "headers": {"X-Bad": "a\nb"}}).startswith(
        "other: http_request send: ")
    assert error(tool, {"method": "GET", "url": "not a url"}).startswith("other: http_request send: ")
    fake.script(Reply(200, b"partial", fault="truncate"))
    assert error(tool, {"method": "GET", "url": fake.url}).startswith("other: http_request body: ")
    fake.script(Reply(fault="reset", before_head=True))
    assert error(tool, {"method": "GET", "url": fake.url}).startswith("other: http_request send: ")


@pytest.mark.parametrize("url_of, admitted", [
    (lambda u, p: f"http://127.0.0.1:{p}/x", True),
    (lambda u, p: f"http://127.0.0.1:{p}/127.0.0.1", True),
    (lambda u, p: f"http://localhost:{p}/?h=127.0.0.1", False),        # host named only in the query
    (lambda u, p: f"http://localhost:{p}/127.0.0.1/x", False),         # host named only in the path
    (lambda u, p: f"http://127.0.0.1@localhost:{p}/", False),          # host named as user info
    (lambda u, p: f"http://127.0.0.1.evil.test:{p}/", False),          # look-alike suffix
    (lambda u, p: f"http://x127.0.0.1:{p}/", False),                   # look-alike prefix
])
def test_host_allowlist_bypass_table(fake, url_of, admitted):
    tool = HttpRequestTool(allowed_hosts=["127.0.0.1"])
    url = url_of(fake.url, fake.port)
    fake.script(Reply.text("ok"))
    out = call(tool, {"method": "GET", "url": url})
    if admitted:
        assert out["status"] == 200
    else:
        shown = url.replace("//127.0.0.1@", "//***@")  # user info, which may be a credential, is masked
        assert out == {"error": f"invalid input: http_request: host not in allowlist (url={shown})"}
        assert fake.requests == []


def test_host_allowlist_entries_subdomains_ports_and_case(fake):
    def admitted(entries, url):
        out = call(HttpRequestTool(allowed_hosts=entries), {"method": "GET", "url": url})
        assert "status" in out or "allowlist" in out["error"], out
        return "status" in out
    p = fake.port
    fake.route("GET", "/", Reply.text("ok"))
    assert admitted([f"127.0.0.1:{p}"], f"http://127.0.0.1:{p}/")
    assert not admitted(["127.0.0.1:1"], f"http://127.0.0.1:{p}/")
    assert admitted(["", "nothing.test"], f"http://127.0.0.1:{p}/")       # an empty entry admits all
    assert admitted([], f"http://127.0.0.1:{p}/")                         # so does an empty list
    # Look-alikes and letter case are refused on the name alone, before any lookup (subdomains that
    # are admitted are in the native table: following them would need a name server).
    tool = HttpRequestTool(allowed_hosts=["good.test"])
    for url in ["http://good.test.evil:1/", "http://evilgood.test:1/", "http://GOOD.test:1/"]:
        assert error(tool, {"method": "GET", "url": url}) == f"invalid input: http_request: host not in allowlist (url={url})"


def test_every_redirect_hop_is_held_to_the_allowlist(fake):
    p = fake.port
    tool = HttpRequestTool(allowed_hosts=[f"127.0.0.1:{p}"])
    fake.route("GET", "/start", Reply(302, headers=[("Location", "/inside")]))
    fake.route("GET", "/inside", Reply.text("landed"))
    assert call(tool, {"method": "GET", "url": f"{fake.url}/start"})["body"] == "landed"
    fake.route("GET", "/away", Reply(302, headers=[("Location", "http://127.0.0.1:1/steal?x=1")]))
    assert error(tool, {"method": "GET", "url": f"{fake.url}/away"}) == \
        "invalid input: http_request: host not in allowlist (url=http://127.0.0.1:1/steal?x=1)"
    fake.route("GET", "/named", Reply(301, headers=[("Location", "http://evil.test/")]))
    assert error(tool, {"method": "GET", "url": f"{fake.url}/named"}) == \
        "invalid input: http_request: host not in allowlist (url=http://evil.test/)"
    # Without an allowlist the same hop is simply followed (and fails to connect here).
    assert "allowlist" not in error(HttpRequestTool(timeout_s=5), {"method": "GET", "url": f"{fake.url}/away"})


# --------------------------------------------------------------------------------------- web_fetch

PAGE = ("<html><head><title>T</title><style>p{}</style><script>var x=1;</script></head><body>"
        "<nav>menu</nav><h1>Title</h1><p>Hello &amp; welcome</p><footer>foot</footer></body></html>")


def test_fetch_sends_the_user_agent_and_returns_text(fake):
    fake.route("GET", "/page", Reply.text(PAGE, content_type="text/html"))
    out = call(WebFetchTool(), {"url": f"{fake.url}/page"})
    assert fake.last_request().header("User-Agent") == "corvane-web-fetch/0.1"
    assert "Title" in out["text"] and "Hello & welcome" in out["text"]
    assert "menu" not in out["text"] and "var x" not in out["text"]
    assert out == {"url": f"{fake.url}/page", "text": out["text"], "truncated": False, "char_count": len(out["text"].encode())}
    kept = call(WebFetchTool(strip_boilerplate=False, user_agent="bot/1"), {"url": f"{fake.url}/page"})
    assert "menu" in kept["text"] and fake.last_request().header("User-Agent") == "bot/1"
    fake.route("GET", "/json", Reply.json({"a": "<b>x</b>"}))
    assert call(WebFetchTool(), [f"{fake.url}/json", None])["text"] == '{"a":" x "}'  # inline tags become blanks


@pytest.mark.parametrize("body, max_chars, default, text, truncated", [
    ("a" * 25, 10, 16384, "a" * 10, True),
    ("a" * 10, 10, 16384, "a" * 10, False),
    ("a" * 25, 0, 5, "a" * 25, False),
    ("a" * 25, None, 5, "a" * 5, True),
    ("\u00e9\u00e9\u00e9", None, 0, "\u00e9\u00e9\u00e9", False),
    ("\u00e9\u00e9\u00e9", 5, 0, "\u00e9\u00e9", True),          # a cut never splits a character
    ("\u20ac\u20ac", 2, 0, "", True),
])
def test_fetch_limits_cut_on_character_starts(fake, body, max_chars, default, text, truncated):
    fake.route("GET", "/t", Reply.text(body))
    out = call(WebFetchTool(default_max_chars=default), {"url": f"{fake.url}/t", "max_chars": max_chars})
    assert (out["text"], out["truncated"], out["char_count"]) == (text, truncated, len(text.encode()))


@pytest.mark.parametrize("content_type, raw, text", [
    ("text/html; charset=ISO-8859-1", b"caf\xe9 \x80", "caf\u00e9 \u20ac"),      # latin1 is windows-1252
    ('text/html; Charset="windows-1251"', b"\xcf\xf0\xe8", "\u041f\u0440\u0438"),
    ("text/html; charset=shift_jis", b"\x82\xa0", "\u3042"),
    ("text/html", b"ok \xff\xfe end", "ok \ufffd\ufffd end"),                   # UTF-8, one U+FFFD per bad byte
    ("text/html; charset=no-such", b"caf\xc3\xa9", "caf\u00e9"),                 # unknown label: UTF-8
    ("text/html; charset=utf-8", b"\xef\xbb\xbfbom", "bom"),
])
def test_fetch_decodes_by_the_content_type_charset(fake, content_type, raw, text):
    fake.route("GET", "/c", Reply(200, raw, [("Content-Type", content_type)]))
    assert call(WebFetchTool(), {"url": f"{fake.url}/c"})["text"] == text


def test_fetch_errors(fake):
    tool = WebFetchTool(timeout_s=5)
    for url in ["HTTPS://x.test/", "ftp://x.test/", "x.test/page"]:
        assert error(tool, {"url": url}) == "invalid input: web_fetch: `url` must start with http:// or https://"
    assert fake.requests == []
    for args, text in [({}, "missing field `url`"), ({"url": 3}, "invalid type: integer `3`, expected a string"),
                       ({"url": "http://x", "max_chars": -1}, "invalid value: integer `-1`, expected u64"),
                       ({"url": "http://x", "max_chars": 2.5}, "invalid type: floating point `2.5`, expected u64"),
                       ("http://x", 'invalid type: string "http://x", expected struct FetchArgs')]:
        assert error(tool, args) == f"invalid input: web_fetch args: {text}"
    fake.route("GET", "/missing", Reply.text("\u00e9" * 600 + "tail", 404))
    text = error(tool, {"url": f"{fake.url}/missing"})
    assert text == "other: web_fetch 404 Not Found: " + "\u00e9" * 512
    fake.route("GET", "/odd", Reply.text("", 599))
    assert error(tool, {"url": f"{fake.url}/odd"}) == "other: web_fetch 599 <unknown status code>: "
    fake.script(Reply(200, b"partial", fault="truncate"))
    assert error(tool, {"url": f"{fake.url}/x"}).startswith("other: web_fetch decode: ")
    fake.script(Reply(fault="reset", before_head=True))
    assert error(tool, {"url": f"{fake.url}/x"}).startswith("other: web_fetch send: ")
