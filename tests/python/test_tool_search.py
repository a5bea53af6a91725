"""Brave, Tavily (search and extract) and DuckDuckGo through concurrent dispatch against their fakes:
query encoding, the result count, result mapping, error texts and variants, and Tavily's key never
following a redirect to another origin."""

import pytest

from corvane.tools import BraveSearchTool, DuckDuckGoSearchTool, TavilyExtractTool, TavilySearchTool
from tests.fakes.base import Reply
from tool_support import call, error


@pytest.fixture()
def brave(brave_fake):
    return BraveSearchTool("brave-key", base_url=brave_fake.url + "//")


@pytest.mark.parametrize("query, encoded", [("a b&c", "a%20b%26c"), ("caf\u00e9", "caf%C3%A9"), ("x-y_z.~", "x-y_z.~"),
                                            ("", ""), ("100%/?#", "100%25%2F%3F%23")])
def test_brave_query_encoding(brave, brave_fake, query, encoded):
    call(brave, {"query": query})
    assert brave_fake.last_request().path == f"/res/v1/web/search?q={encoded}&count=5"


@pytest.mark.parametrize("max_results, count", [(0, 1), (7, 7), (100, 20), (-3, 5), (2.5, 5), (3.0, 5), ("3", 5),
                                                (None, 5)])
def test_result_count_clamp(brave, brave_fake, max_results, count):
    out = call(brave, {"query": "q", "max_results": max_results})
    assert brave_fake.last_request().query["count"] == [str(count)]
    assert len(out["results"]) == count


def test_brave_request_and_mapping(brave, brave_fake):
    out = call(brave, {"query": "rust", "max_results": 2})
    req = brave_fake.last_request()
    assert (req.method, req.header("Accept"), req.header("X-Subscription-Token")) == ("GET", "application/json", "brave-key")
    assert out == {"results": [{"title": "rust result 0", "url": "https://example.test/0", "snippet": "About rust (0)"},
                               {"title": "rust result 1", "url": "https://example.test/1", "snippet": "About rust (1)"}]}
    brave_fake.script(Reply.json({}), Reply.json({"web": {"results": [{"title": "t", "url": 3}, "x"]}}),
                      Reply.json({"web": []}))
    assert call(brave, {"query": "q"}) == {"results": []}
    assert call(brave, {"query": "q"}) == {"results": [{"title": "t", "url": "", "snippet": ""},
                                                       {"title": "", "url": "", "snippet": ""}]}
    assert call(brave, {"query": "q"}) == {"results": []}


def test_brave_errors(brave, brave_fake):
    assert error(brave, {"q": "x"}) == "invalid input: brave_search: missing `query`"
    assert error(brave, ["x"]) == "invalid input: brave_search: missing `query`"
    brave_fake.script(Reply.rate_limited())
    assert error(brave, {"query": "q"}) == "rate limited"
    assert error(BraveSearchTool("wrong", base_url=brave_fake.url), {"query": "q"}).startswith(
        'other: brave 401 Unauthorized: {"type":"ErrorResponse"')
    brave_fake.script(Reply.text("not json"))
    assert error(brave, {"query": "q"}).startswith("other: brave decode: ")
    text = error(BraveSearchTool("sekret-key", base_url="http://127.0.0.1:1"), {"query": "q"})
    assert text.startswith("other: brave send: ") and "sekret-key" not in text


def test_tavily_search(tavily_fake):
    tool = TavilySearchTool("tvly-key", base_url=tavily_fake.url + "/", search_depth="anything")
    out = call(tool, {"query": "a b&c", "max_results": 2})
    req = tavily_fake.last_request()
    assert (req.method, req.path, req.header("Content-Type")) == ("POST", "/search", "application/json")
    assert req.body == b'{"api_key":"tvly-key","max_results":2,"query":"a b&c","search_depth":"anything"}'
    assert out["results"][1] == {"title": "a b&c #1", "url": "https://tavily.test/1", "snippet": "snippet 1 of a b&c"}
    assert error(tool, {}) == "invalid input: tavily_search: missing `query`"
    tavily_fake.script(Reply.rate_limited(body="slow down"))
    assert error(tool, {"query": "q"}) == "other: tavily 429 Too Many Requests: slow down"
    text = error(TavilySearchTool("bad-key-123", base_url=tavily_fake.url), {"query": "q"})
    assert text.startswith("other: tavily 401 Unauthorized: ") and "bad-key-123" not in text


def test_tavily_never_carries_the_key_to_another_origin(tavily_fake, scripted_fake):
    tool = TavilySearchTool("tvly-key", base_url=tavily_fake.url)
    tavily_fake.script(Reply(307, headers=[("Location", f"{scripted_fake.url}/search")]))
    text = error(tool, {"query": "q"})
    assert text.startswith("other: tavily send: ") and "redirect to another origin refused" in text
    assert scripted_fake.requests == []
    # A hop within the origin is followed, the body going along.
    tavily_fake.script(Reply(307, headers=[("Location", "/search")]))
    assert len(call(tool, {"query": "q"})["results"]) == 5
    extract = TavilyExtractTool("tvly-key", base_url=tavily_fake.url)
    tavily_fake.script(Reply(308, headers=[("Location", f"{scripted_fake.url}/extract")]))
    assert "redirect to another origin refused" in error(extract, {"urls": "https://a.test"})
    assert scripted_fake.requests == []


@pytest.mark.parametrize("args, sent", [
    ({"urls": "https://one.test"}, ["https://one.test"]),
    ({"urls": ""}, [""]),
    ({"urls": ["a", 1, "b"]}, ["a", "b"]),
    ({"urls": [f"u{i}" for i in range(25)]}, [f"u{i}" for i in range(20)]),
])
def test_extract_urls(tavily_fake, args, sent):
    tool = TavilyExtractTool("tvly-key", base_url=tavily_fake.url)
    call(tool, args)
    assert tavily_fake.last_request().json() == {"api_key": "tvly-key", "urls": sent, "extract_depth": "basic"}


def test_extract_depth_errors_and_mapping(tavily_fake):
    tool = TavilyExtractTool("tvly-key", base_url=tavily_fake.url)
    for depth, sent in [("deep", "deep"), (3, "basic")]:
        call(tool, {"urls": ["x"], "extract_depth": depth})
        assert tavily_fake.last_request().json()["extract_depth"] == sent
    for args, text in [({"urls": []}, "tavily_extract: `urls` is empty"), ({"urls": [1, 2]}, "tavily_extract: `urls` is empty"),
                       ({"urls": {}}, "tavily_extract: missing `urls` (expected array of strings)"),
                       ({}, "tavily_extract: missing `urls` (expected array of strings)"),
                       (["x"], "tavily_extract: missing `urls` (expected array of strings)")]:
        assert error(tool, args) == f"invalid input: {text}"
    out = call(tool, {"urls": ["https://a.test", "https://fail.test"]})
    assert out == {"results": [{"url": "https://a.test", "content": "full text of https://a.test"}],
                   "failed_results": [{"url": "https://fail.test", "error": "Failed to fetch url"}]}
    tavily_fake.script(Reply.json({"results": [{"url": "u", "raw_content": None, "content": "c"}, {"url": "v", "content": "c2"}],
                                   "failed_results": [{"url": "w"}, {"url": "z", "error": ""}]}))
    assert call(tool, {"urls": "u"}) == {"results": [{"url": "u", "content": ""}, {"url": "v", "content": "c2"}],
                                         "failed_results": [{"url": "w", "error": "unknown"}, {"url": "z", "error": ""}]}
    tavily_fake.script(Reply.text("<html>", 502))
    assert error(tool, {"urls": "u"}) == "other: tavily extract 502 Bad Gateway: <html>"
    tavily_fake.script(Reply.text("nope"))
    assert error(tool, {"urls": "u"}).startswith("other: tavily extract decode: ")


def test_duckduckgo(duckduckgo_fake):
    tool = DuckDuckGoSearchTool(base_url=duckduckgo_fake.url + "///")
    out = call(tool, {"query": "Paris France", "max_results": 20})
    req = duckduckgo_fake.last_request()
    assert req.path == "/?q=Paris%20France&format=json&no_html=1&no_redirect=1&skip_disambig=1"
    assert req.header("User-Agent") == "corvane/0.1"
    assert [(r["title"], r["snippet"]) for r in out["results"]] == [
        ("Paris", "Paris is the capital of France."), ("Paris", "Capital of France"),
        ("Paris Hilton", "American media personality"), ("Paris, Texas", "City in Texas"),
        ("Paris, Ontario", "Paris, Ontario")]
    assert out["results"][0]["url"] == "https://en.wikipedia.org/wiki/Paris"
    assert [r["title"] for r in call(tool, {"query": "paris", "max_results": 1})["results"]] == ["Paris"]
    assert len(call(tool, {"query": "paris", "max_results": 4})["results"]) == 4
    assert [r["title"] for r in call(tool, {"query": "other"})["results"]] == ["Paris Hilton", "Paris, Texas", "Paris, Ontario"]


def test_duckduckgo_topic_mapping_and_errors(duckduckgo_fake):
    tool = DuckDuckGoSearchTool(base_url=duckduckgo_fake.url)
    duckduckgo_fake.script(Reply.json({"AbstractText": "abs", "AbstractURL": "https://a", "RelatedTopics": [
        {"FirstURL": "", "Text": "skipped"}, {"FirstURL": "u1", "Text": "a - b - c"}, {"Topics": []},
        {"Topics": "x", "FirstURL": "u2", "Text": "plain"}, "junk", {"FirstURL": "u3"}]}))
    assert call(tool, {"query": "q"})["results"] == [
        {"title": "Summary", "url": "https://a", "snippet": "abs"}, {"title": "a", "url": "u1", "snippet": "b - c"},
        {"title": "plain", "url": "u2", "snippet": "plain"}, {"title": "", "url": "u3", "snippet": ""}]
    assert error(tool, {"max_results": 3}) == "invalid input: duckduckgo_search: missing `query`"
    duckduckgo_fake.script(Reply.text("<html>", 503))
    assert error(tool, {"query": "q"}) == "other: ddg 503 Service Unavailable: <html>"
    duckduckgo_fake.script(Reply.rate_limited(body=""))
    assert error(tool, {"query": "q"}) == "other: ddg 429 Too Many Requests: "
    duckduckgo_fake.script(Reply.text("not json"))
    assert error(tool, {"query": "q"}).startswith("other: ddg decode: ")
    duckduckgo_fake.script(Reply(200, b"{}", fault="truncate"))
    assert error(tool, {"query": "q"}).startswith("other: ddg body: ")
    assert error(DuckDuckGoSearchTool(base_url="http://127.0.0.1:1"), {"query": "q"}).startswith("other: ddg send: ")
