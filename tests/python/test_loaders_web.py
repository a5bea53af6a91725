"""corvane.loaders: WebLoader and SitemapLoader against the web fake."""

import pytest

from corvane import loaders as L
from tests.fakes.base import Reply
from tests.fakes.web import sitemap_index, urlset

UA = "corvane-loaders/0.1.2"


def paths(fake):
    return [r.path for r in fake.requests]


# -- WebLoader -------------------------------------------------------------------------------------

@pytest.mark.parametrize("body, content_type, status, want_content, want_type", [
    ("<p>héllo</p>".encode(), "text/html; charset=utf-8", 200, "<p>héllo</p>", "text/html; charset=utf-8"),
    (b"caf\xe9 \x80", "text/html; charset=latin1", 200, "café €", "text/html; charset=latin1"),  # windows-1252
    (b"a\xffb\xc3", "text/plain", 200, "a\ufffdb\ufffd", "text/plain"),  # one U+FFFD per bad sequence
    (b"<h1>gone</h1>", "text/html", 404, "<h1>gone</h1>", "text/html"),  # status never checked
    (b"x", "text/html; charset=unknown-thing", 500, "x", "text/html; charset=unknown-thing"),
    (b"x", "text/h\xe9ml", 200, "x", ""),  # not visible ASCII: no content type
])
def test_web_page_documents(web_fake, body, content_type, status, want_content, want_type):
    web_fake.pages["/p?q=1"] = Reply(status, body, [("Content-Type", content_type)] if content_type else [])
    url = web_fake.url + "/p?q=1"
    docs = L.WebLoader(url).load()
    assert docs == [{"content": want_content, "id": url,
                     "metadata": {"source": url, "status_code": status, "content_type": want_type}}]
    assert web_fake.last_request().header("User-Agent") == UA


def test_web_loader_requests_and_failures(web_fake):
    url = web_fake.page("/a", "A")
    L.WebLoader(url, timeout_s=5, user_agent="bot/2").load()
    request = web_fake.last_request()
    assert (request.method, request.path, request.header("User-Agent"), request.body) == ("GET", "/a", "bot/2", b"")
    # No Content-Type at all.
    web_fake.pages["/bare"] = Reply(200, b"raw", [])
    assert L.WebLoader(web_fake.url + "/bare").load()[0]["metadata"]["content_type"] == ""
    # Transport failures are Http, before or during the body.
    web_fake.script(Reply(200, b"partial", fault="reset"))
    with pytest.raises(RuntimeError, match=r"^http: "):
        L.WebLoader(url).load()
    with pytest.raises(RuntimeError, match=r"^http: "):
        L.WebLoader("http://127.0.0.1:1/").load()
    with pytest.raises(RuntimeError, match=r"^http: "):
        L.WebLoader(url, user_agent="bad\nagent").load()


@pytest.mark.parametrize("kwargs, error", [
    ({"timeout_s": 0.5}, TypeError),
    ({"timeout_s": None}, TypeError),
    ({"timeout_s": -1}, OverflowError),
    ({"user_agent": 3}, TypeError),
])
def test_web_loader_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        L.WebLoader("http://127.0.0.1:1/", **kwargs)


# -- SitemapLoader ---------------------------------------------------------------------------------

def test_sitemap_urlset_pages_in_order(web_fake):
    a, b = web_fake.page("/a", "A"), web_fake.page("/b?x=1&y=2", "B", status=500)
    # Locations are trimmed, "&amp;" is the XML escape of "&", duplicates are dropped.
    body = (f"<urlset><url><LOC>\n  {a}\t</LOC></url><url><loc>{a}</loc></url>"
            f"<url><loc>{web_fake.url}/b?x=1&amp;y=2</loc></url><url><loc>   </loc></url>"
            "<url><loc><![CDATA[http://127.0.0.1:1/cdata]]></loc></url></urlset>")
    sm = web_fake.page("/sitemap.xml", body, "application/xml")
    docs = L.SitemapLoader(sm, user_agent="ua/1").load()
    assert [(d["id"], d["content"], d["metadata"]) for d in docs] == [
        (a, "A", {"source": a, "status_code": 200, "content_type": "text/html; charset=utf-8", "sitemap_source": sm}),
        (b, "B", {"source": b, "status_code": 500, "content_type": "text/html; charset=utf-8", "sitemap_source": sm}),
    ]
    assert paths(web_fake) == ["/sitemap.xml", "/a", "/b?x=1&y=2"]
    assert {r.header("User-Agent") for r in web_fake.requests} == {"ua/1"}


def test_sitemap_index_one_level_and_caps(web_fake):
    pages = [web_fake.page(f"/p{i}", f"P{i}") for i in range(3)]
    children = [web_fake.sitemap(f"/c{i}.xml", [pages[i]]) for i in range(3)]
    inner_index = web_fake.sitemap("/inner.xml", [children[0]], index=True)
    root = web_fake.sitemap("/index.xml", [children[0], inner_index, children[1], children[2]], index=True)

    docs = L.SitemapLoader(root).load()
    assert [d["content"] for d in docs] == ["P0", "P1", "P2"]  # the nested index adds nothing
    assert "/c0.xml" in paths(web_fake) and paths(web_fake).count("/c0.xml") == 1
    assert all(d["metadata"]["sitemap_source"] == root for d in docs)

    # max_urls 1: children are fetched while fewer than 2 URLs are collected.
    web_fake.requests.clear()
    root3 = web_fake.sitemap("/index3.xml", children, index=True)
    assert [d["content"] for d in L.SitemapLoader(root3, max_urls=1).load()] == ["P0"]
    assert paths(web_fake) == ["/index3.xml", "/c0.xml", "/c1.xml", "/p0"]

    # max_urls 0: the root only.
    web_fake.requests.clear()
    assert L.SitemapLoader(root3, max_urls=0).load() == []
    assert paths(web_fake) == ["/index3.xml"]


def test_sitemap_index_skips_barren_children_and_reads_each_once(web_fake):
    """An index is a finite list: children that list nothing never end the load, and a child
    named many times is fetched once."""
    empty = [web_fake.sitemap(f"/e{i}.xml", []) for i in range(100)]
    nested = web_fake.sitemap("/nested.xml", [empty[0]], index=True)
    good = web_fake.sitemap("/good.xml", [web_fake.page("/p", "P")])
    children = empty + [nested, web_fake.url + "/gone.xml"] + [empty[1]] * 1000 + [good]
    root = web_fake.sitemap("/index.xml", children, index=True)
    assert [d["content"] for d in L.SitemapLoader(root).load()] == ["P"]
    assert paths(web_fake).count("/e1.xml") == 1
    assert len(web_fake.requests) == 1 + 100 + 2 + 1 + 1


@pytest.mark.parametrize("include, exclude, want", [
    ("/api/", "deprecated", ["/api/v1/"]),
    (None, "deprecated", ["/guide/", "/api/v1/"]),
    ("/API/", None, []),
    (r"(?i)/API/", None, ["/api/deprecated/", "/api/v1/"]),
    (r"\d/$", None, ["/api/v1/"]),
])
def test_sitemap_include_then_exclude(web_fake, include, exclude, want):
    urls = [web_fake.page(p, p) for p in ("/api/deprecated/", "/guide/", "/api/v1/")]
    sm = web_fake.sitemap("/s.xml", urls)
    docs = L.SitemapLoader(sm, include_pattern=include, exclude_pattern=exclude).load()
    assert [d["content"] for d in docs] == want


def test_sitemap_failures(web_fake):
    missing = web_fake.url + "/missing.xml"
    with pytest.raises(RuntimeError) as e:
        L.SitemapLoader(missing).load()
    assert str(e.value) == f"sitemap {missing} 404 Not Found: <html><body>Not Found</body></html>"
    web_fake.pages["/odd.xml"] = Reply.text("odd", 599)
    with pytest.raises(RuntimeError, match=r" 599 <unknown status code>: odd$"):
        L.SitemapLoader(web_fake.url + "/odd.xml").load()
    # A transport failure of the root is Http; of a page, the page is skipped.
    sm = web_fake.sitemap("/s.xml", [web_fake.page("/a", "A"), "http://127.0.0.1:1/down", web_fake.page("/c", "C")])
    web_fake.script(Reply(200, b"<urlset>", fault="reset"))
    with pytest.raises(RuntimeError, match=r"^http: "):
        L.SitemapLoader(sm).load()
    assert [d["content"] for d in L.SitemapLoader(sm).load()] == ["A", "C"]
    # Nothing that looks like a location: no pages, no failure.
    web_fake.page("/empty.xml", "not xml at all", "text/plain")
    assert L.SitemapLoader(web_fake.url + "/empty.xml").load() == []


def test_sitemap_body_over_the_protocol_limit_fails(web_fake):
    big = Reply.text(b"", 200, "application/xml")
    big.chunks = [b"<urlset>" + b" " * (1 << 20)] * 51
    web_fake.pages["/big.xml"] = big
    with pytest.raises(RuntimeError, match=r"^http: sitemap body exceeds the limit of 52428800 bytes$"):
        L.SitemapLoader(web_fake.url + "/big.xml").load()


def test_sitemap_parses_large_sets(web_fake):
    urls = [f"{web_fake.url}/p{i}" for i in range(5000)]
    web_fake.pages["/big.xml"] = Reply.text(urlset(urls), 200, "application/xml")
    web_fake.pages["/idx.xml"] = Reply.text(sitemap_index([web_fake.url + "/big.xml"]), 200, "application/xml")
    assert L.SitemapLoader(web_fake.url + "/idx.xml", max_urls=0).load() == []
    assert paths(web_fake) == ["/idx.xml"]
    web_fake.page("/p4999", "last")
    docs = L.SitemapLoader(web_fake.url + "/big.xml", include_pattern="/p4999$").load()
    assert [d["content"] for d in docs] == ["last"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"include_pattern": "("}, ValueError, "invalid include regex: "),
    ({"include_pattern": "(", "exclude_pattern": "["}, ValueError, "invalid include regex: "),
    ({"exclude_pattern": "[z-a]"}, ValueError, "invalid exclude regex: "),
    ({"include_pattern": "(?=x)"}, ValueError, "invalid include regex: "),  # no look-around
    ({"max_urls": None}, TypeError, ""),
    ({"max_urls": -1}, OverflowError, ""),
    ({"timeout_s": 1.5}, TypeError, ""),
])
def test_sitemap_constructor_refusals(kwargs, error, text):
    with pytest.raises(error) as e:
        L.SitemapLoader("http://127.0.0.1:1/s.xml", **kwargs)
    assert str(e.value).startswith(text)
