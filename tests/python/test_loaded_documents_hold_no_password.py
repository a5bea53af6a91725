"""No loaded document holds the password of a URL it was loaded from. Each loader that puts a URL it
was given into its documents (WebLoader: the id and "source"; SitemapLoader: "sitemap_source";
JiraIssuesLoader: "url") loads from a fake of its service on 127.0.0.1 with a password in that URL's
user info, for a generated table of passwords (each special character, several, unicode, valid and
broken escapes, 1 to 3 bytes, 150 bytes and more; pasted raw and percent-encoded) and the shapes a
person pastes raw. Its documents are set beside those the same URL gives with no user info: the
same, id, content and metadata alike. A raw paste is loaded only where the URL's standard reading
names the fake (any other would send the client to a host that is a piece of the password, through
the resolver); the address of what it names there is the C++ units' table. A user name with no
password stays as written."""

import json
import urllib.parse

import pytest

from corvane import loaders as L
from test_connection_secret_twins import cases, pasted
from tests.fakes.jira import PAT, issue
from tests.fakes.web import urlset

# Pasted raw: a '/' first, digits then '/', a '@' then '/' then '#' with no path after the host.
PASTED = ["S3cretPw9", "2024/Summer?9Pass", "/Zq8Wx5Kv#Jm3Yp7Qx", "Zq8@Wx5Kv/2024#Jm3Yp7", "P@ss:w/rd?x#y%zz"]
LOADERS = ["web", "sitemap", "jira"]


def load(name, web, jira):
    """The documents `name` loads from the fakes at the addresses `web` and `jira`, or its error."""
    try:
        if name == "web":
            docs = L.WebLoader(web + "/page?q=1").load()
        elif name == "sitemap":
            docs = L.SitemapLoader(web + "/sitemap.xml").load()
        else:
            docs = L.JiraIssuesLoader(jira + "/", "project = KEY", bearer_token=PAT).load()
    except RuntimeError as e:
        return f"error: {e}"
    return json.dumps(docs, sort_keys=True, ensure_ascii=False)


def with_user_info(port, info):
    return f"http://{info}@127.0.0.1:{port}" if info else f"http://127.0.0.1:{port}"


def names_the_fake(url, port):
    parts = urllib.parse.urlsplit(url)
    try:
        return (parts.hostname, parts.port) == ("127.0.0.1", port)
    except ValueError:
        return False


def load_table(infos, web_port, jira_port):
    """{loader: [outcome for each user info]}, the loads side by side; None where the URL names another host."""
    from concurrent.futures import ThreadPoolExecutor

    items = [(name, with_user_info(web_port, info), with_user_info(jira_port, info)) for name in LOADERS for info in infos]
    with ThreadPoolExecutor(16) as pool:
        out = list(pool.map(lambda item: load(*item) if names_the_fake(item[1], web_port) else None, items))
    return {name: out[i * len(infos):(i + 1) * len(infos)] for i, name in enumerate(LOADERS)}


@pytest.fixture
def sites(web_fake, jira_fake):
    web_fake.page("/page?q=1", "<p>héllo</p>")
    web_fake.page("/a", "A", "text/plain")
    web_fake.sitemap("/sitemap.xml", [web_fake.url + "/page?q=1", web_fake.url + "/a"])
    jira_fake.issues = [issue(1, "First", "Body"), issue(2, "Second")]
    return web_fake.port, jira_fake.port


def test_no_document_holds_a_password_and_nothing_else_changes(sites):
    table = [(pw, raw) for pw, _, raw in cases()] + [(pw, True) for pw in PASTED] + [(pw, False) for pw in PASTED]
    infos = [None] + [f"bot:{pasted(pw, raw)}" for pw, raw in table]
    out = load_table(infos, *sites)
    faults = []
    for name in LOADERS:
        neutral, *rest = out[name]
        assert not neutral.startswith("error"), neutral
        for (pw, raw), got in zip(table, rest):
            # A raw paste may also be one the client refuses (a blank, a second '@'): an error, no document.
            if got == neutral or (raw and (got is None or got.startswith("error: "))):
                continue
            faults.append(f"{name} {'raw' if raw else 'encoded'} {pw!r}:\n  {got and got[:300]}\n  {neutral[:300]}")
    assert not faults, f"{len(faults)} faults:\n" + "\n".join(faults[:12])
    # Every encoded password loads (above), and most raw ones too.
    assert sum(got is not None and got[0] == "[" for (_, raw), got in zip(table, out["web"][1:]) if raw) > len(table) // 4


# A '@' in the path, query or fragment of a URL is the URL's own, beside any user info.
PATHS = ["/page?q=1", "/@scope/name?text=@scope/name", "/x?next=/@alice/post&to=a@b.example#see@other.example/z",
         "/users/alice@corp.example", "/doc#see@other.example/z"]
# User info -> what the address keeps of it.
KEPT = {None: None, "bob": "bob", "bob:": "bob:", "b%40ob": "b%40ob", "bot:S3cretPw9": None, "bot:P%40ss%2Fw": None}


@pytest.mark.parametrize("info", list(KEPT))
def test_the_address_keeps_all_but_a_password(sites, web_fake, info):
    web_port, jira_port = sites
    for path in PATHS[1:]:
        web_fake.page(path.split("#")[0], "P")
    web, jira = with_user_info(web_port, info), with_user_info(jira_port, info)
    kept_web, kept_jira = with_user_info(web_port, KEPT[info]), with_user_info(jira_port, KEPT[info])
    for path in PATHS:
        docs = L.WebLoader(web + path).load()
        assert [(d["id"], d["metadata"]["source"]) for d in docs] == [(kept_web + path, kept_web + path)]
    docs = json.loads(load("sitemap", web, jira))
    assert [d["metadata"]["sitemap_source"] for d in docs] == [kept_web + "/sitemap.xml"] * 2
    docs = json.loads(load("jira", web, jira))
    assert [d["metadata"]["url"] for d in docs] == [kept_jira + "/browse/KEY-1", kept_jira + "/browse/KEY-2"]


def test_a_page_a_sitemap_lists_with_a_password_is_stored_without_it(web_fake):
    plain = web_fake.url
    web_fake.page("/a", "A", "text/plain")
    web_fake.page("/b", "B", "text/plain")
    listed = [plain.replace("://", "://bot:S3cretPw9@") + "/a", plain.replace("://", "://bob@") + "/b"]
    sitemap = web_fake.sitemap("/listed.xml", listed)
    docs = L.SitemapLoader(sitemap).load()
    assert [(d["id"], d["metadata"]["source"], d["content"]) for d in docs] == [
        (plain + "/a", plain + "/a", "A"), (listed[1], listed[1], "B")]
