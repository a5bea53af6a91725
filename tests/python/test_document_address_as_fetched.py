"""A loaded page's address is the URL it was fetched from, with only user info that holds a password
left out. WebLoader and SitemapLoader load from the web fake on 127.0.0.1, reached by a bare-word
host with a port (the address as one number, as a compose or cluster service name is written) and by
localhost, through a generated table of URLs holding '@' in the path, the query and the fragment,
under no user info, a user name alone and a user name with a password. Each URL stands beside a
neutral twin, the same with every '@' after the host written as '~': the two load alike. The content
of each page names the path and query it was served for, so the address and what was fetched agree.
A page reached through a redirect keeps the address asked for; a Jira issue's link, the base's."""

import itertools

import pytest

from corvane import loaders as L
from tests.fakes.base import Reply
from tests.fakes.jira import PAT, issue

PATHS = ["", "/page", "/users/alice@corp.example/posts", "/@scope/pkg", "/a@b.example:99/c"]
QUERIES = ["", "?to=a@b.com", "?ref=x@y.example&next=/@alice/post"]
FRAGMENTS = ["", "#see@other.example/z"]
# User info -> what the address keeps of it.
KEPT = {None: None, "bob": "bob", "bob:": "bob:", "bob:S3cretPw9": None, "bot:P%40ss%3Aw": None}


def tails():
    """Each path, query and fragment, then its twin."""
    for parts in itertools.product(PATHS, QUERIES, FRAGMENTS):
        tail = "".join(parts)
        yield tail, tail.replace("@", "~")


def address(info, host, tail):
    return f"http://{info + '@' if info else ''}{host}{tail}"


def sent(tail):
    """The path and query a request for `tail` carries."""
    tail = tail.split("#")[0]
    return tail if tail.startswith("/") else "/" + tail


@pytest.fixture
def site(web_fake):
    for tail in {t for pair in tails() for t in pair}:
        web_fake.page(sent(tail), f"served {sent(tail)}", "text/plain")
    return web_fake


def hosts(port):
    return [f"2130706433:{port}", f"localhost:{port}"]


def seen(doc):
    return doc["id"], doc["metadata"]["source"], doc["content"]


def test_a_web_page_keeps_the_address_it_was_fetched_from(site):
    faults, ids = [], {}
    for host, info, (tail, twin) in itertools.product(hosts(site.port), KEPT, tails()):
        want = address(KEPT[info], host, tail)
        got = [seen(d) for d in L.WebLoader(address(info, host, tail)).load()]
        got_twin = [seen(d) for d in L.WebLoader(address(info, host, twin)).load()]
        if got != [(want, want, f"served {sent(tail)}")]:
            faults.append(f"{address(info, host, tail)} -> {got}")
        if [tuple(v.replace("~", "@") for v in t) for t in got_twin] != got:
            faults.append(f"{address(info, host, twin)} -> {got_twin}, unlike {got}")
        for d in got:
            ids.setdefault(d[0], set()).add((host, tail))
    assert not faults, f"{len(faults)} faults:\n" + "\n".join(faults[:12])
    assert all(len(pages) == 1 for pages in ids.values()), "pages sharing an id"
    assert {sent(tail) for _, tail in itertools.chain(*ids.values())} <= {r.path for r in site.requests}


SITEMAP = "/maps/@site/sitemap.xml?for=a@b.example"


@pytest.mark.parametrize("info", list(KEPT))
def test_a_sitemap_keeps_the_addresses_its_pages_were_fetched_from(site, info):
    listed = list(dict.fromkeys(t for pair in tails() for t in pair))
    site.sitemap(SITEMAP, [address(info, host, t) for host in hosts(site.port) for t in listed])
    for host in hosts(site.port):
        site.requests.clear()
        docs = L.SitemapLoader(address(info, host, SITEMAP), max_urls=1000).load()
        want = [address(KEPT[info], h, t) for h in hosts(site.port) for t in listed]
        assert [(d["id"], d["metadata"]["source"]) for d in docs] == list(zip(want, want))
        assert len({d["id"] for d in docs}) == len(docs)
        assert {d["metadata"]["sitemap_source"] for d in docs} == {address(KEPT[info], host, SITEMAP)}
        # Each document holds the page served for the path and query its address names.
        assert [d["content"] for d in docs] == [f"served {sent(t)}" for _ in hosts(site.port) for t in listed]
        assert {sent(t) for t in listed} | {SITEMAP} <= {r.path for r in site.requests}


def test_a_page_reached_through_a_redirect_keeps_the_address_asked_for(site):
    moved = "/moved@old.example?to=a@b.com"
    site.pages[moved] = Reply(302, b"", [("Location", "/users/alice@corp.example/posts")])
    for host, info in itertools.product(hosts(site.port), KEPT):
        docs = L.WebLoader(address(info, host, moved)).load()
        want = address(KEPT[info], host, moved)
        assert [seen(d) for d in docs] == [(want, want, "served /users/alice@corp.example/posts")]


def test_an_issue_link_keeps_the_address_the_issues_were_fetched_from(jira_fake):
    jira_fake.issues = [issue(1), dict(issue(2), key="KEY-2@corp.example")]
    for host, info in itertools.product(hosts(jira_fake.port), KEPT):
        docs = L.JiraIssuesLoader(address(info, host, ""), "project = KEY", bearer_token=PAT).load()
        base = address(KEPT[info], host, "")
        assert [d["metadata"]["url"] for d in docs] == [base + "/browse/KEY-1", base + "/browse/KEY-2@corp.example"]
