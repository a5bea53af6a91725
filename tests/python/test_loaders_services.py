"""corvane.loaders: GmailLoader and SlackLoader against their fakes (checked with the services'
own Python clients)."""

import base64
import hashlib
import concurrent.futures

import pytest

from corvane import loaders as L
from tests.fakes.base import Reply
from tests.fakes.slack import TOKEN as SLACK_TOKEN

GMAIL_TOKEN = "ya29.token"


def b64url(text, pad=False, wrap=False):
    data = base64.urlsafe_b64encode(text if isinstance(text, bytes) else text.encode()).decode()
    data = data if pad else data.rstrip("=")
    return "\r\n".join(data[i:i + 8] for i in range(0, len(data), 8)) if wrap else data


def part(mime, data=None, parts=None):
    p = {"mimeType": mime, "body": {"size": 0}}
    if data is not None:
        p["body"]["data"] = data
    if parts is not None:
        p["parts"] = parts
    return p


def message(mid, payload=None, subject="Hello", snippet="snip", headers=None, **extra):
    hs = headers if headers is not None else [{"name": "From", "value": "a@x.test"}, {"name": "to", "value": "b@x.test"},
                                               {"name": "Subject", "value": subject}, {"name": "Date", "value": "Mon"}]
    m = {"id": mid, "threadId": "t" + mid, "labelIds": ["INBOX", "UNREAD"], "snippet": snippet,
         "payload": dict(payload or part("text/plain", b64url("plain body")), headers=hs)}
    m.update(extra)
    return m


def gmail(fake, **kw):
    kw.setdefault("base_url", fake.url + "//")
    return L.GmailLoader(GMAIL_TOKEN, **kw)


# -- Gmail ----------------------------------------------------------------------------------------------

def test_gmail_fake_answers_google_client(gmail_fake):
    discovery = pytest.importorskip("googleapiclient.discovery")
    import google.oauth2.credentials

    gmail_fake.mailbox = [message(f"m{i}") for i in range(3)]
    service = discovery.build("gmail", "v1", static_discovery=True,
                                    credentials=google.oauth2.credentials.Credentials(GMAIL_TOKEN),
                                    client_options={"api_endpoint": gmail_fake.url})
    first = service.users().messages().list(userId="me", maxResults=2).execute()
    second = service.users().messages().list(userId="me", maxResults=2, pageToken=first["nextPageToken"]).execute()
    assert [m["id"] for m in first["messages"] + second["messages"]] == ["m0", "m1", "m2"]
    got = service.users().messages().get(userId="me", id="m1", format="full").execute()
    assert base64.urlsafe_b64decode(got["payload"]["body"]["data"] + "==") == b"plain body"
    import googleapiclient.errors
    import httplib2

    anonymous = discovery.build("gmail", "v1", static_discovery=True, http=httplib2.Http(),
                                      client_options={"api_endpoint": gmail_fake.url})
    with pytest.raises(googleapiclient.errors.HttpError) as e:
        anonymous.users().messages().list(userId="me").execute()
    assert e.value.status_code == 401


def test_gmail_documents_and_requests(gmail_fake):
    gmail_fake.mailbox = [message("m/1"), message("m2", subject="", labelIds=[], threadId="", snippet="")]
    docs = gmail(gmail_fake, user_id="me@x.test", query="snip a@x").load()
    assert docs[0] == {"content": "# Hello\n\nplain body", "id": "gmail:me@x.test/m/1",
                       "metadata": {"message_id": "m/1", "thread_id": "tm/1", "from": "a@x.test", "to": "b@x.test",
                                    "subject": "Hello", "date": "Mon", "labels": "INBOX,UNREAD", "snippet": "snip",
                                    "source": "gmail:me@x.test/m/1"}}
    assert len(docs) == 1  # the query narrows the list
    paths = [r.path for r in gmail_fake.requests]
    assert paths == ["/gmail/v1/users/me%40x.test/messages?maxResults=100&q=snip%20a%40x",
                     "/gmail/v1/users/me%40x.test/messages/m%2F1?format=full"]
    assert {r.header("Authorization") for r in gmail_fake.requests} == {"Bearer " + GMAIL_TOKEN}

    gmail_fake.requests.clear()
    docs = gmail(gmail_fake, include_body=False).load()
    assert [d["content"] for d in docs] == ["# Hello\n\nsnip", ""]
    assert docs[1]["metadata"] == {"message_id": "m2", "from": "a@x.test", "to": "b@x.test", "date": "Mon",
                                   "snippet": "", "source": "gmail:me/m2"}
    assert gmail_fake.requests[1].path.endswith("?format=metadata")


@pytest.mark.parametrize("payload, body", [
    (part("multipart/alternative", parts=[part("text/html", b64url("<p>H</p>")), part("text/plain", b64url("P"))]), "P"),
    (part("multipart/mixed", parts=[part("text/html", b64url("<p>a &amp; <b>b</b></p>"))]), "a & b"),
    (part("multipart/alternative", parts=[part("text/plain", ""), part("text/html", b64url("<p>H</p>"))]), "snip"),
    (part("text/plain", b64url("padded!", pad=True)), "padded!"),
    (part("text/plain", b64url("a longer body across lines", wrap=True)), "a longer body across lines"),
    (part("multipart/mixed", parts=[part("text/plain", b64url(b"caf\xe9")), part("text/plain", b64url("second"))]),
     "second"),
    (part("text/plain", b64url("x") + "="), "snip"),  # neither unpadded nor canonically padded
    (part("text/plain", "eQ"), "y"),
    (part("text/plain", "eR"), "snip"),  # non-zero trailing bits
    (part("text/plain", base64.b64encode(b"\xfb\xff").decode()), "snip"),  # standard alphabet refused
    (part("text/plain; charset=utf-8", b64url("typed")), "snip"),
    (part("multipart/mixed", parts=[{"mimeType": 3}, part("multipart/alternative", parts=[part("text/plain", b64url("deep"))])]),
     "deep"),
])
def test_gmail_bodies(gmail_fake, payload, body):
    gmail_fake.mailbox = [message("m", payload)]
    assert gmail(gmail_fake).load()[0]["content"] == "# Hello\n\n" + body


def test_gmail_headers_and_skips(gmail_fake):
    hs = [{"name": "SUBJECT", "value": 5}, {"name": "subject", "value": "second wins"}, {"name": "From", "value": ""}, 7]
    gmail_fake.mailbox = [message("m", headers=hs)]
    gmail_fake.script(Reply.json({"messages": [{"id": "m"}, {"id": 5}, "x", {"id": "gone"}]}),
                      Reply.json(gmail_fake.mailbox[0]), Reply.json({"no": "id"}))
    docs = gmail(gmail_fake).load()
    assert [d["metadata"].get("subject") for d in docs] == ["second wins"]
    assert "from" not in docs[0]["metadata"]


def test_gmail_caps_and_paging(gmail_fake):
    gmail_fake.mailbox = [message(f"m{i:03}") for i in range(230)]
    assert len(gmail(gmail_fake).load()) == 100
    assert [r.path.split("?")[0].rsplit("/", 1)[-1] for r in gmail_fake.requests].count("messages") == 1
    gmail_fake.requests.clear()
    assert len(gmail(gmail_fake, max_messages=None).load()) == 230
    lists = [r.path for r in gmail_fake.requests if r.path.split("?")[0].endswith("/messages")]
    assert lists[1:] == ["/gmail/v1/users/me/messages?maxResults=100&pageToken=pg~100",
                         "/gmail/v1/users/me/messages?maxResults=100&pageToken=pg~200"]
    gmail_fake.requests.clear()
    assert len(gmail(gmail_fake, max_messages=0).load()) == 1  # the cap is tested after appending
    assert len(gmail_fake.requests) == 2


def test_gmail_failures(gmail_fake):
    gmail_fake.mailbox = [message(f"m{i}") for i in range(250)]
    with pytest.raises(RuntimeError) as e:
        L.GmailLoader("wrong-token", base_url=gmail_fake.url).load()
    assert str(e.value).startswith('gmail messages.list 401 Unauthorized: {"error":')
    assert "wrong-token" not in str(e.value)
    cases = [
        ([Reply.rate_limited("30")], 'gmail messages.list 429 Too Many Requests: {"error":"rate limited"}'),
        ([Reply.json({"messages": [{"id": "m0"}]}), Reply.text("oops", 500)], "gmail messages.get m0 500 Internal Server Error: oops"),
        ([Reply.text("not json", 200)], "http: "),
        ([Reply(200, b'{"messages": [', fault="reset")], "http: "),
    ]
    for replies, text in cases:
        gmail_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            gmail(gmail_fake).load()
        assert str(e.value).startswith(text), str(e.value)
    gmail_fake.repeat_token = True
    with pytest.raises(RuntimeError, match="^gmail messages.list: page cursor repeated$"):
        gmail(gmail_fake, max_messages=None).load()


@pytest.mark.parametrize("kwargs, error", [
    ({"max_messages": -1}, OverflowError), ({"max_messages": "5"}, TypeError), ({"include_body": 1}, TypeError),
    ({"timeout_s": None}, TypeError), ({"user_id": None}, TypeError),
])
def test_gmail_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        L.GmailLoader("t", **kwargs)
    assert "tok" not in repr(L.GmailLoader("tok-secret"))


# -- Slack ----------------------------------------------------------------------------------------------

def msg(ts, text="hi", **extra):
    return {"type": "message", "user": "U1", "ts": ts, "text": text, **extra}


def slack(fake, **kw):
    kw.setdefault("base_url", fake.url + "/api/")
    return L.SlackLoader(SLACK_TOKEN, "C1", **kw)


def test_slack_fake_answers_slack_sdk(slack_fake):
    sdk = pytest.importorskip("slack_sdk")
    from slack_sdk.http_retry.builtin_handlers import RateLimitErrorRetryHandler

    slack_fake.channels["C1"] = [msg(f"{i}.0", f"m{i}") for i in range(5)]
    client = sdk.WebClient(token=SLACK_TOKEN, base_url=slack_fake.url + "/api/")
    first = client.conversations_history(channel="C1", limit=3)
    second = client.conversations_history(channel="C1", limit=3, cursor=first["response_metadata"]["next_cursor"])
    assert [m["text"] for m in first["messages"] + second["messages"]] == ["m4", "m3", "m2", "m1", "m0"]
    with pytest.raises(sdk.errors.SlackApiError, match="invalid_auth"):
        sdk.WebClient(token="xoxb-wrong", base_url=slack_fake.url + "/api/").conversations_history(channel="C1")
    # The client's 429 handler waits for Retry-After, then succeeds.
    slack_fake.script(Reply.rate_limited("0", '{"ok":false,"error":"ratelimited"}'))
    handler = RateLimitErrorRetryHandler(max_retry_count=1)
    retrying = sdk.WebClient(token=SLACK_TOKEN, base_url=slack_fake.url + "/api/", retry_handlers=[handler])
    assert retrying.conversations_history(channel="C1")["ok"]


def test_slack_documents_threads_and_requests(slack_fake):
    slack_fake.channels["C1"] = [msg("1.0", "parent", reply_count=2, thread_ts="1.0"), msg("2.0", ""),
                                 msg("3.0", "orphan reply", thread_ts="1.0"), {"ts": "4.0", "reply_count": 1},
                                 {"text": "no ts", "subtype": "bot_message"}]
    slack_fake.threads[("C1", "1.0")] = [msg("1.1", "r1", thread_ts="1.0"), msg("1.2", "", thread_ts="1.0")]
    slack_fake.threads[("C1", "4.0")] = [msg("4.1", "r4", thread_ts="4.0")]
    docs = slack(slack_fake, include_threads=True, oldest="0.5", latest="9.5").load()
    assert [(d.get("id"), d["content"], d["metadata"]) for d in docs] == [
        ("C1:4.1", "r4", {"channel": "C1", "user": "U1", "ts": "4.1", "type": "message", "thread_ts": "4.0",
                          "source": "slack:C1"}),
        ("C1:3.0", "orphan reply", {"channel": "C1", "user": "U1", "ts": "3.0", "type": "message", "thread_ts": "1.0",
                                    "source": "slack:C1"}),
        ("C1:1.0", "parent", {"channel": "C1", "user": "U1", "ts": "1.0", "type": "message", "source": "slack:C1"}),
        ("C1:1.1", "r1", {"channel": "C1", "user": "U1", "ts": "1.1", "type": "message", "thread_ts": "1.0",
                          "source": "slack:C1"}),
    ]
    paths = [r.path for r in slack_fake.requests]
    assert paths == ["/api/conversations.history?channel=C1&limit=100&oldest=0.5&latest=9.5",
                     "/api/conversations.replies?channel=C1&ts=4.0&limit=1000",
                     "/api/conversations.replies?channel=C1&ts=1.0&limit=1000"]
    assert {r.header("Authorization") for r in slack_fake.requests} == {"Bearer " + SLACK_TOKEN}

    slack_fake.requests.clear()
    docs = slack(slack_fake).load()
    assert [d["content"] for d in docs] == ["orphan reply", "parent", "no ts"]
    assert "id" not in docs[2] and docs[2]["metadata"] == {"channel": "C1", "source": "slack:C1"}
    assert len(slack_fake.requests) == 1  # no replies requests without include_threads

    # Values are form-encoded (a blank as "+") and passed through unchanged.
    slack_fake.requests.clear()
    with pytest.raises(RuntimeError, match="^slack conversations.history api: invalid_ts_latest$"):
        slack(slack_fake, latest="9 9/&").load()
    assert slack_fake.requests[0].path.endswith("&latest=9+9%2F%26")


def test_slack_caps_and_paging(slack_fake):
    slack_fake.channels["C1"] = [msg(f"{i}.0", f"m{i}") for i in range(1, 1206)]
    assert len(slack(slack_fake).load()) == 1000
    slack_fake.requests.clear()
    assert len(slack(slack_fake, max_messages=None).load()) == 1205
    assert len(slack_fake.requests) == 13
    assert slack_fake.requests[1].path == "/api/conversations.history?channel=C1&limit=100&cursor=bmV4dF90czoxMDA%3D"
    slack_fake.requests.clear()
    assert [d["content"] for d in slack(slack_fake, max_messages=0).load()] == ["m1205"]
    slack_fake.channels["C1"] = [msg("1.0", "p", reply_count=3)]
    slack_fake.threads[("C1", "1.0")] = [msg(f"1.{i}", f"r{i}") for i in range(1, 4)]
    assert [d["content"] for d in slack(slack_fake, include_threads=True, max_messages=3).load()] == ["p", "r1", "r2"]
    assert slack(slack_fake, oldest="5").load() == []


def test_slack_failures(slack_fake):
    slack_fake.channels["C1"] = [msg(f"{i}.0") for i in range(1, 300)]
    with pytest.raises(RuntimeError, match="^slack conversations.history api: invalid_auth$"):
        L.SlackLoader("xoxb-wrong", "C1", base_url=slack_fake.url).load()
    with pytest.raises(RuntimeError, match="^slack conversations.history api: channel_not_found$"):
        L.SlackLoader(SLACK_TOKEN, "C9", base_url=slack_fake.url).load()
    cases = [
        ([Reply.json({"ok": False})], "slack conversations.history api: unknown"),
        ([Reply.json(["ok"])], "slack conversations.history api: unknown"),
        ([Reply.json({"ok": "true"})], "slack conversations.history api: unknown"),
        ([Reply.rate_limited("30", '{"ok":false,"error":"ratelimited"}')],
         'slack conversations.history 429 Too Many Requests: {"ok":false,"error":"ratelimited"}'),
        ([Reply.json({"ok": True, "messages": [msg("1.0", reply_count=1)]}), Reply.json({"ok": False, "error": "thread_not_found"})],
         "slack conversations.replies api: thread_not_found"),
        ([Reply.json({"ok": True, "messages": [msg("1.0", reply_count=1)]}), Reply.text("x", 503)],
         "slack conversations.replies 503 Service Unavailable: x"),
        ([Reply.text("<html>", 200)], "http: "),
    ]
    for replies, text in cases:
        slack_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            slack(slack_fake, include_threads=True).load()
        assert str(e.value) == text or (text == "http: " and str(e.value).startswith(text)), str(e.value)
    slack_fake.repeat_cursor = True
    with pytest.raises(RuntimeError, match="^slack conversations.history: page cursor repeated$"):
        slack(slack_fake, max_messages=None).load()


def test_slack_two_threads_share_one_loader(slack_fake):
    slack_fake.channels["C1"] = [msg(f"{i}.0", f"m{i}") for i in range(1, 150)]
    one = slack(slack_fake)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        a, b = pool.map(lambda _: one.load(), range(2))
    assert a == b and len(a) == 149


@pytest.mark.parametrize("kwargs, error", [
    ({"max_messages": -1}, OverflowError), ({"include_threads": "yes"}, TypeError), ({"timeout_s": 0.5}, TypeError),
    ({"oldest": 1.5}, TypeError),
])
def test_slack_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        L.SlackLoader("t", "C", **kwargs)


# -- Notion ---------------------------------------------------------------------------------------------

from tests.fakes.notion import TOKEN as NOTION_TOKEN, block, page_object  # noqa: E402


def notion_pages(fake, ids, **kw):
    return L.NotionLoader.from_pages(NOTION_TOKEN, ids, base_url=fake.url + "/v1/", **kw)


def notion_db(fake, db, **kw):
    return L.NotionLoader.from_database(NOTION_TOKEN, db, base_url=fake.url + "/v1", **kw)


def test_notion_fake_answers_notion_client(notion_fake):
    notion_client = pytest.importorskip("notion_client")
    notion_fake.pages = {f"p{i}": page_object(f"p{i}", f"T{i}") for i in range(3)}
    notion_fake.databases["db"] = ["p0", "p1", "p2"]
    notion_fake.blocks["p0"] = [block("paragraph", "hello")]
    client = notion_client.Client(auth=NOTION_TOKEN, base_url=notion_fake.url)
    first = client.request(path="databases/db/query", method="POST", body={"page_size": 2})
    second = client.request(path="databases/db/query", method="POST", body={"page_size": 2,
                                                                            "start_cursor": first["next_cursor"]})
    assert [p["id"] for p in first["results"] + second["results"]] == ["p0", "p1", "p2"]
    assert client.blocks.children.list(block_id="p0")["results"][0]["paragraph"]["rich_text"][0]["plain_text"] == "hello"
    assert client.pages.retrieve(page_id="p1")["properties"]["Name"]["title"][0]["plain_text"] == "T1"
    with pytest.raises(notion_client.APIResponseError) as e:
        notion_client.Client(auth="wrong", base_url=notion_fake.url).pages.retrieve(page_id="p1")
    assert e.value.code == "unauthorized"


def test_notion_blocks_to_lines(notion_fake):
    notion_fake.pages["p1"] = {"object": "page", "id": "p1", "properties": {
        "b": {"type": "title", "title": [{"plain_text": "Sec"}, {"plain_text": "ond"}]},
        "a": {"type": "title", "title": [{"plain_text": ""}]}, "c": {"type": "rich_text", "rich_text": []}}}
    runs = {"type": "paragraph", "paragraph": {"rich_text": [{"plain_text": "a"}, {"plain_text": "b"}, 5, {"plain_text": "c"}]}}
    notion_fake.blocks["p1"] = [
        block("heading_1", "H1"), block("heading_2", "Head"), block("heading_3", "H3"),
        block("to_do", "done", checked=True), block("to_do", "open", checked="true"),
        block("code", "print(1)", language="python"), block("code", "x"),
        block("numbered_list_item", "one"), block("numbered_list_item", "two"), block("bulleted_list_item", "b"),
        block("quote", "q"), runs, block("paragraph", ""), block("divider"), {"type": "image", "image": {}},
        {"type": 3}, block("heading_2", ""),
    ]
    docs = notion_pages(notion_fake, ["p1"]).load()
    assert docs == [{"content": "# H1\n## Head\n### H3\n- [x] done\n- [ ] open\n```python\nprint(1)\n```\n```\nx\n```\n"
                                "1. one\n1. two\n- b\n> q\nabc\n## ",
                     "id": "p1", "metadata": {"source": "notion:p1", "page_id": "p1", "title": "Second"}}]
    assert [r.path for r in notion_fake.requests] == ["/v1/pages/p1", "/v1/blocks/p1/children?page_size=100"]
    assert {r.header("Notion-Version") for r in notion_fake.requests} == {"2022-06-28"}
    assert {r.header("Authorization") for r in notion_fake.requests} == {"Bearer " + NOTION_TOKEN}


def test_notion_pages_caps_and_titles(notion_fake):
    for i in range(5):
        notion_fake.blocks[f"p{i}"] = [block("paragraph", f"text {i}")]
    notion_fake.pages["p1"] = page_object("p1", "One")
    docs = notion_pages(notion_fake, ["p0", "p1", "p2", "p3", "p4"], max_pages=2).load()
    # p0's title fetch answers 404: the page still loads, without a title.
    assert [(d["id"], d["content"], d["metadata"].get("title")) for d in docs] == [("p0", "text 0", None),
                                                                                    ("p1", "text 1", "One")]
    assert notion_pages(notion_fake, ["p0"], max_pages=0).load() == []
    notion_fake.blocks["empty"] = [{"type": "divider", "divider": {}}]
    assert notion_pages(notion_fake, ["empty"]).load()[0] == {
        "content": "", "id": "empty", "metadata": {"source": "notion:empty", "page_id": "empty"}}


def test_notion_database_paging_and_caps(notion_fake):
    ids = [f"d{i:04}" for i in range(1005)]
    notion_fake.databases["db"] = ids
    for i in ids:
        notion_fake.blocks[i] = []
    notion_fake.pages["d0000"] = page_object("d0000", "First")
    docs = notion_db(notion_fake, "db").load()
    assert len(docs) == 1000 and docs[0]["metadata"]["title"] == "First"
    queries = [r for r in notion_fake.requests if r.method == "POST"]
    assert [q.json() for q in queries[:2]] == [{"page_size": 100}, {"page_size": 100, "start_cursor": "d0100"}]
    assert len(queries) == 10
    notion_fake.requests.clear()
    assert len(notion_db(notion_fake, "db", max_pages=None).load()) == 1005
    notion_fake.requests.clear()
    assert [d["id"] for d in notion_db(notion_fake, "db", max_pages=0).load()] == ["d0000"]


def test_notion_block_paging_and_listed_ids(notion_fake):
    notion_fake.blocks["p+1"] = [block("paragraph", f"line {i}") for i in range(250)]
    notion_fake.databases["db"] = ["p+1"]
    docs = notion_db(notion_fake, "db").load()
    assert docs[0]["content"] == "\n".join(f"line {i}" for i in range(250))
    paths = [r.path for r in notion_fake.requests if r.method == "GET"]
    # A listed id goes into the path encoded.
    assert paths == ["/v1/blocks/p%2B1/children?page_size=100",
                     "/v1/blocks/p%2B1/children?page_size=100&start_cursor=p%2B1-b100",
                     "/v1/blocks/p%2B1/children?page_size=100&start_cursor=p%2B1-b200"]
    notion_fake.databases["db"] = ["../../pages/x?y"]
    notion_fake.requests.clear()
    with pytest.raises(RuntimeError, match="^notion blocks 404 Not Found: "):
        notion_db(notion_fake, "db").load()
    assert notion_fake.requests[-1].path == "/v1/blocks/..%2F..%2Fpages%2Fx%3Fy/children?page_size=100"


def test_notion_failures(notion_fake):
    notion_fake.databases["db"] = [f"p{i}" for i in range(300)]
    for i in range(300):
        notion_fake.blocks[f"p{i}"] = [block("paragraph", "x")] * 150
    with pytest.raises(RuntimeError) as e:
        L.NotionLoader.from_database("wrong-key", "db", base_url=notion_fake.url + "/v1").load()
    assert str(e.value).startswith('notion db query 401 Unauthorized: {"object":"error"') and "wrong-key" not in str(e.value)
    cases = [
        ([Reply.json({"object": "error", "status": 400, "code": "validation_error", "message": "bad"}, 400)],
         'notion db query 400 Bad Request: {"object":"error","status":400,"code":"validation_error","message":"bad"}'),
        ([Reply.rate_limited("30")], 'notion db query 429 Too Many Requests: {"error":"rate limited"}'),
        ([Reply.json({"results": [{"id": "p1"}], "has_more": False}), Reply.text("gone", 500)],
         "notion blocks 500 Internal Server Error: gone"),
        ([Reply.text("not json")], "http: "),
        ([Reply(200, b'{"results": [', fault="reset")], "http: "),
    ]
    for replies, text in cases:
        notion_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            notion_db(notion_fake, "db").load()
        assert str(e.value).startswith(text), str(e.value)
    notion_fake.repeat_cursor = True
    with pytest.raises(RuntimeError, match="^notion db query: page cursor repeated$"):
        notion_db(notion_fake, "db").load()
    notion_fake.databases["db"] = ["p1"]
    with pytest.raises(RuntimeError, match="^notion blocks: page cursor repeated$"):
        notion_db(notion_fake, "db").load()


@pytest.mark.parametrize("make, error", [
    (lambda: L.NotionLoader(), TypeError),
    (lambda: L.NotionLoader.from_pages("k", "page-id"), TypeError),
    (lambda: L.NotionLoader.from_pages("k", ["a"], max_pages=-1), OverflowError),
    (lambda: L.NotionLoader.from_database("k", "db", timeout_s=1.5), TypeError),
    (lambda: L.NotionLoader.from_database("k", None), TypeError),
])
def test_notion_constructor_refusals(make, error):
    with pytest.raises(error):
        make()


# -- Jira -----------------------------------------------------------------------------------------------

from tests.fakes.jira import API_TOKEN, EMAIL, PAT, issue  # noqa: E402


def jira(fake, **kw):
    kw.setdefault("bearer_token", PAT)
    return L.JiraIssuesLoader(fake.url + "//", "project = KEY", **kw)


def adf(*nodes):
    return {"type": "doc", "version": 1, "content": list(nodes)}


def para(*texts):
    return {"type": "paragraph", "content": [{"type": "text", "text": t} for t in texts]}


def test_jira_fake_answers_jira_client(jira_fake):
    jira_lib = pytest.importorskip("jira")
    jira_fake.issues = [issue(i) for i in range(3)]
    client = jira_lib.JIRA(server=jira_fake.url, token_auth=PAT, get_server_info=False)
    found = client.search_issues("project = KEY", startAt=1, maxResults=5, fields="summary")
    assert [i.key for i in found] == ["KEY-1", "KEY-2"]
    anonymous = jira_lib.JIRA(server=jira_fake.url, basic_auth=(EMAIL, "wrong"), get_server_info=False, max_retries=0)
    with pytest.raises(jira_lib.JIRAError) as e:
        anonymous.search_issues("project = KEY")
    assert e.value.status_code == 401


def test_jira_documents_and_request(jira_fake):
    jira_fake.issues = [
        issue(1, description=adf(para("Hello"), para("World"))),
        issue(2, description=None, labels=[1, "a", "b"], components=[{"name": "c1"}, {"x": 1}, {"name": "c2"}]),
        issue(3, description="plain string"),
        "not an object",
        issue(5, description=adf({"type": "bulletList", "content": [
            {"type": "listItem", "content": [para("a")]}, {"type": "listItem", "content": [para("b")]}]})),
        issue(6, description=adf(para("x"), {"type": "hardBreak"}, {"type": "hardBreak"}, {"type": "hardBreak"},
                                 {"type": "hardBreak"}, {"type": "hardBreak"}, para("y"))),
        issue(7, description=adf({"type": "paragraph", "content": [
            {"type": "mention", "attrs": {"id": "u1"}}, {"type": "text", "text": " "},
            {"type": "emoji", "attrs": {"shortName": ":smile:"}}, {"type": "text", "text": " "},
            {"type": "inlineCard", "attrs": {"url": "https://x.test"}, "content": [{"type": "text", "text": "hidden"}]},
            {"type": "mention", "attrs": {"text": "@Ann", "id": "u2"}}, {"type": "emoji"}, {"type": "text", "text": 5}]},
            {"type": "table", "content": [{"type": "tableRow", "content": [
                {"type": "tableCell", "content": [{"type": "text", "text": "c1"}]},
                {"type": "tableCell", "content": [{"type": "text", "text": "c2"}]}]}]})),
    ]
    docs = L.JiraIssuesLoader(jira_fake.url + "/", "project = KEY", email=EMAIL, api_token=API_TOKEN).load()
    assert [d["content"] for d in docs] == [
        "# KEY-1 Title\n\nHello\nWorld\n", "# KEY-2 Title\n", "# KEY-3 Title\n", "#  \n", "# KEY-5 Title\n\na\n\nb\n",
        "# KEY-6 Title\n\nx\n\ny\n", "# KEY-7 Title\n\n@u1 :smile: https://x.test@Ann\nc1c2\n"]
    assert docs[0]["metadata"] == {
        "issue_id": "10001", "issue_key": "KEY-1", "summary": "Title", "status": "To Do", "priority": "Medium",
        "issuetype": "Task", "assignee": "Ann", "reporter": "Bob", "labels": "x", "components": "core",
        "created": "2026-01-01T00:00:00.000+0000", "updated": "2026-01-02T00:00:00.000+0000",
        "url": jira_fake.url + "/browse/KEY-1", "source": "jira:KEY-1"}
    assert (docs[1]["metadata"]["labels"], docs[1]["metadata"]["components"]) == ("a, b", "c1, c2")
    assert docs[3]["id"] == "jira:" and docs[3]["metadata"]["url"] == jira_fake.url + "/browse/"
    assert {k for k, v in docs[3]["metadata"].items() if v} == {"url", "source"}
    request = jira_fake.last_request()
    assert (request.method, request.path) == ("POST", "/rest/api/3/search")
    assert request.body.decode() == ('{"fields":["summary","description","status","priority","issuetype","assignee",'
                                     '"reporter","labels","components","created","updated"],"jql":"project = KEY",'
                                     '"maxResults":50,"startAt":0}')
    assert request.header("Accept") == request.header("Content-Type") == "application/json"
    assert request.header("Authorization").startswith("Basic ")


def test_jira_paging_and_caps(jira_fake):
    jira_fake.issues = [issue(i) for i in range(500)]
    docs = jira(jira_fake, max_issues=120).load()
    assert len(docs) == 120
    assert [(r.json()["maxResults"], r.json()["startAt"]) for r in jira_fake.requests] == [(50, 0), (50, 50), (20, 100)]
    jira_fake.requests.clear()
    jira_fake.short_pages = 40
    assert len(jira(jira_fake, max_issues=90).load()) == 90
    assert [r.json()["startAt"] for r in jira_fake.requests] == [0, 40, 80]
    jira_fake.requests.clear()
    assert jira(jira_fake, max_issues=0).load() == []
    assert jira_fake.requests == []
    jira_fake.script(Reply.json({"issues": [issue(1)]}))  # no "total": one page
    assert len(jira(jira_fake).load()) == 1
    jira_fake.script(Reply.json({"issues": [issue(1)], "total": 1}), Reply.json({"issues": [issue(2)]}))
    assert len(jira(jira_fake).load()) == 1


def test_jira_failures(jira_fake):
    with pytest.raises(RuntimeError, match="^jira 401: Unauthorized$"):
        jira(jira_fake, bearer_token="wrong-pat").load()
    cases = [
        ([Reply.rate_limited("30")], 'jira 429: {"error":"rate limited"}'),
        ([Reply.text("{nope")], "jira parse: "),
        ([Reply(fault="reset", before_head=True)] * 3, "jira send: "),
        ([Reply(200, b'{"issues": [', fault="reset")], "jira read: "),
    ]
    for replies, text in cases:
        jira_fake.reset()
        jira_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            jira(jira_fake).load()
        assert str(e.value).startswith(text), str(e.value)
        assert PAT not in str(e.value)


@pytest.mark.parametrize("kwargs", [
    {}, {"email": "e"}, {"api_token": "t"}, {"email": "e", "api_token": "t", "bearer_token": "b"},
    {"email": "e", "bearer_token": "b"}, {"api_token": "t", "bearer_token": "b"},
])
def test_jira_credential_combinations(kwargs):
    with pytest.raises(RuntimeError) as e:
        L.JiraIssuesLoader("https://x.test", "q", **kwargs)
    assert str(e.value) == ("JiraIssuesLoader: pass either (email, api_token) for Cloud OR (bearer_token) for Data "
                            "Center \u2014 not both, not neither")


def test_jira_accepts_each_form_and_hides_it(jira_fake):
    jira_fake.issues = [issue(1)]
    for loader in (jira(jira_fake), L.JiraIssuesLoader(jira_fake.url, "q", email=EMAIL, api_token=API_TOKEN)):
        assert len(loader.load()) == 1
        assert PAT not in repr(loader) and API_TOKEN not in repr(loader)
    with pytest.raises(TypeError):
        jira(jira_fake, max_issues=None)


# -- Confluence -----------------------------------------------------------------------------------------

from tests.fakes.confluence import API_TOKEN as CF_TOKEN, EMAIL as CF_EMAIL, PAT as CF_PAT  # noqa: E402


def test_confluence_fake_answers_atlassian_client(confluence_fake):
    atlassian = pytest.importorskip("atlassian")
    for i in range(3):
        confluence_fake.add(f"{i}", "DOC", f"T{i}", f"<p>body {i}</p>")
    client = atlassian.Confluence(url=confluence_fake.url, username=CF_EMAIL, password=CF_TOKEN)
    assert [p["id"] for p in client.get_all_pages_from_space("DOC", start=1, limit=5, expand="body.storage")] == ["1", "2"]
    assert client.get_page_by_id("2", expand="body.storage")["body"]["storage"]["value"] == "<p>body 2</p>"
    bearer = atlassian.Confluence(url=confluence_fake.url, token=CF_PAT)
    assert bearer.get_page_by_id("0", expand="space")["space"]["key"] == "DOC"


def test_confluence_pages_mode(confluence_fake):
    confluence_fake.add("1", "DOC", "One", "<h1>Head</h1><p>a &amp; b</p><nav>menu</nav>", 7)
    confluence_fake.add("a b/c", "DOC", "", "<p>odd id</p>")
    confluence_fake.add("empty", "DOC", "E", "")
    confluence_fake.add("3", "OPS", "Three", "<p>three</p>")
    loader = L.ConfluenceLoader.from_pages_cloud(confluence_fake.url + "/", CF_EMAIL, CF_TOKEN,
                                                 ["empty", "1", "a b/c", "3"], max_pages=2)
    docs = loader.load()
    assert [(d["id"], d["metadata"]) for d in docs] == [
        ("1", {"page_id": "1", "title": "One", "space_key": "DOC", "version": 7, "source": "confluence:DOC:1"}),
        ("a b/c", {"page_id": "a b/c", "space_key": "DOC", "version": 1, "source": "confluence:DOC:a b/c"}),
    ]
    assert "menu" not in docs[0]["content"] and "a & b" in docs[0]["content"] and "Head" in docs[0]["content"]
    assert [r.path for r in confluence_fake.requests] == [
        "/wiki/rest/api/content/empty?expand=body.storage,version,space",
        "/wiki/rest/api/content/1?expand=body.storage,version,space",
        "/wiki/rest/api/content/a%20b%2Fc?expand=body.storage,version,space"]
    assert confluence_fake.requests[0].header("Authorization").startswith("Basic ")
    confluence_fake.requests.clear()
    assert L.ConfluenceLoader.from_pages_bearer(confluence_fake.url, CF_PAT, ["1"], max_pages=0).load() == []
    assert L.ConfluenceLoader.from_pages_bearer(confluence_fake.url, CF_PAT, []).load() == []
    assert confluence_fake.requests == []
    confluence_fake.script(Reply.json({"id": "9", "body": {"storage": {"value": "<p>x</p>"}}}))
    assert L.ConfluenceLoader.from_pages_bearer(confluence_fake.url, CF_PAT, ["9"]).load()[0]["metadata"] == {
        "page_id": "9", "space_key": "", "source": "confluence::9"}


def test_confluence_space_mode(confluence_fake):
    for i in range(230):
        confluence_fake.add(f"p{i}", "DOC", f"T{i}", f"<p>{i}</p>" if i != 5 else "")
    confluence_fake.add("x", "OTHER", "X", "<p>x</p>")
    docs = L.ConfluenceLoader.from_space_bearer(confluence_fake.url, CF_PAT, "DOC").load()
    assert len(docs) == 229 and docs[0]["metadata"]["source"] == "confluence:DOC:p0"
    assert [r.query["start"] for r in confluence_fake.requests] == [["0"], ["100"], ["200"]]
    assert confluence_fake.requests[0].path == ("/wiki/rest/api/content?spaceKey=DOC&type=page"
                                                "&expand=body.storage,version&limit=100&start=0")
    confluence_fake.requests.clear()
    docs = L.ConfluenceLoader.from_space_cloud(confluence_fake.url, CF_EMAIL, CF_TOKEN, "DOC", max_pages=150).load()
    assert len(docs) == 149  # 150 page objects collected, one without a body
    assert len(confluence_fake.requests) == 2
    # A short "size" moves the offset by that much; a next link with size 0 ends the listing.
    confluence_fake.script(Reply.json({"results": [{"id": "s1", "body": {"storage": {"value": "<p>1</p>"}}}] * 25,
                                       "size": 25, "_links": {"next": "/more"}}),
                           Reply.json({"results": [], "size": 0, "_links": {"next": "/more"}}))
    confluence_fake.requests.clear()
    assert len(L.ConfluenceLoader.from_space_bearer(confluence_fake.url, CF_PAT, "DOC").load()) == 25
    assert [r.query["start"] for r in confluence_fake.requests] == [["0"], ["25"]]


def test_confluence_failures(confluence_fake):
    confluence_fake.add("1", "DOC", "One", "<p>x</p>")
    with pytest.raises(RuntimeError) as e:
        L.ConfluenceLoader.from_pages_bearer(confluence_fake.url, CF_PAT, ["1", "no such/page"]).load()
    assert str(e.value).startswith("confluence page no such/page 404 Not Found: {")
    with pytest.raises(RuntimeError) as e:
        L.ConfluenceLoader.from_space_cloud(confluence_fake.url, CF_EMAIL, "wrong-token", "DOC").load()
    assert str(e.value).startswith("confluence content 401 Unauthorized: {") and "wrong-token" not in str(e.value)
    confluence_fake.script(Reply.rate_limited("30"))
    with pytest.raises(RuntimeError, match=r'^confluence content 429 Too Many Requests: \{"error":"rate limited"\}$'):
        L.ConfluenceLoader.from_space_bearer(confluence_fake.url, CF_PAT, "DOC").load()
    confluence_fake.script(Reply.text("<html>"))
    with pytest.raises(RuntimeError, match="^http: "):
        L.ConfluenceLoader.from_pages_bearer(confluence_fake.url, CF_PAT, ["1"]).load()


@pytest.mark.parametrize("make, error", [
    (lambda: L.ConfluenceLoader(), TypeError),
    (lambda: L.ConfluenceLoader.from_pages_cloud("u", "e", "t", "1"), TypeError),
    (lambda: L.ConfluenceLoader.from_space_bearer("u", "t", "S", max_pages=-1), OverflowError),
    (lambda: L.ConfluenceLoader.from_space_cloud("u", "e", "t", "S", timeout_s=None), TypeError),
])
def test_confluence_constructor_refusals(make, error):
    with pytest.raises(error):
        make()
    assert CF_PAT not in repr(L.ConfluenceLoader.from_pages_bearer("u", CF_PAT, []))


# -- Google Drive ---------------------------------------------------------------------------------------

from tests.fakes.gdrive import TOKEN as DRIVE_TOKEN  # noqa: E402

DOC, SHEET, SLIDES, FOLDER = ("application/vnd.google-apps.document", "application/vnd.google-apps.spreadsheet",
                              "application/vnd.google-apps.presentation", "application/vnd.google-apps.folder")


def drive_file(fid, name, mime, **extra):
    return {"id": fid, "name": name, "mimeType": mime, "modifiedTime": "2026-01-01T00:00:00.000Z", "parents": ["F"],
            "webViewLink": f"https://drive.test/{fid}", **extra}


def drive(fake, **kw):
    kw.setdefault("base_url", fake.url + "/drive/v3/")
    return L.GoogleDriveLoader(DRIVE_TOKEN, **kw)


def test_drive_fake_answers_google_client(gdrive_fake):
    discovery = pytest.importorskip("googleapiclient.discovery")
    import google.oauth2.credentials

    gdrive_fake.files = [drive_file(f"f{i}", f"n{i}", "text/plain", content=f"t{i}".encode()) for i in range(3)]
    gdrive_fake.files.append(drive_file("d", "Doc", DOC, exports={"text/plain": "exported"}))
    service = discovery.build("drive", "v3", static_discovery=True,
                              credentials=google.oauth2.credentials.Credentials(DRIVE_TOKEN),
                              client_options={"api_endpoint": gdrive_fake.url})
    first = service.files().list(pageSize=2, q="'F' in parents and trashed = false").execute()
    second = service.files().list(pageSize=2, pageToken=first["nextPageToken"]).execute()
    assert [f["id"] for f in first["files"] + second["files"]] == ["f0", "f1", "f2", "d"]
    assert service.files().get_media(fileId="f1").execute() == b"t1"
    assert service.files().export(fileId="d", mimeType="text/plain").execute() == b"exported"


def test_drive_documents_and_requests(gdrive_fake):
    gdrive_fake.files = [
        drive_file("doc", "Plan", DOC, exports={"text/plain": "Hello"}),
        drive_file("sheet", "Budget", SHEET, exports={"text/csv": "a,b\n1,2"}),
        drive_file("slides", "", SLIDES, exports={"text/plain": "slide text"}),
        drive_file("md", "notes.md", "text/markdown", content=b"# Notes", parents=["A", 3, "B"]),
        drive_file("pdf", "paper.pdf", "application/pdf", content=b"%PDF"),
        drive_file("dir", "folder", FOLDER),
        drive_file("typed", "t.txt", "text/plain; charset=utf-8", content=b"x"),
        {"id": 5, "name": "bad id"},
    ]
    docs = drive(gdrive_fake).load()
    assert [(d["id"], d["content"]) for d in docs] == [
        ("gdrive:doc", "# Plan\n\nHello"), ("gdrive:sheet", "# Budget\n\na,b\n1,2"), ("gdrive:slides", "slide text"),
        ("gdrive:md", "# notes.md\n\n# Notes")]
    assert docs[0]["metadata"] == {"file_id": "doc", "name": "Plan", "mime_type": DOC,
                                   "modified_time": "2026-01-01T00:00:00.000Z", "parents": "F",
                                   "web_view_link": "https://drive.test/doc", "source": "gdrive:doc"}
    assert docs[3]["metadata"]["parents"] == "A,B"
    paths = [r.path for r in gdrive_fake.requests]
    assert paths == [
        "/drive/v3/files?pageSize=100&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2CmodifiedTime%2Cparents"
        "%2CwebViewLink%2Csize%29",
        "/drive/v3/files/doc/export?mimeType=text%2Fplain", "/drive/v3/files/sheet/export?mimeType=text%2Fcsv",
        "/drive/v3/files/slides/export?mimeType=text%2Fplain", "/drive/v3/files/md?alt=media"]

    gdrive_fake.requests.clear()
    docs = drive(gdrive_fake, include_binaries=True, mime_types=["text/markdown", "application/pdf"]).load()
    assert [(d["id"], d["content"]) for d in docs] == [
        ("gdrive:doc", "# Plan\n"), ("gdrive:sheet", "# Budget\n"), ("gdrive:slides", ""), ("gdrive:md", "# notes.md\n\n# Notes"),
        ("gdrive:pdf", "# paper.pdf\n"), ("gdrive:dir", "# folder\n"), ("gdrive:typed", "# t.txt\n")]
    assert [r.path for r in gdrive_fake.requests][1:] == ["/drive/v3/files/md?alt=media"]


@pytest.mark.parametrize("kwargs, q", [
    ({}, None),
    ({"folder_id": "F"}, "'F' in parents and trashed = false"),
    ({"query": "name contains 'a'"}, "(name contains 'a')"),
    ({"folder_id": "F", "query": "mimeType = 'text/plain'"}, "'F' in parents and trashed = false and (mimeType = 'text/plain')"),
])
def test_drive_filter(gdrive_fake, kwargs, q):
    gdrive_fake.files = [drive_file("a", "a.txt", "text/plain", content=b"A")]
    drive(gdrive_fake, **kwargs).load()
    assert gdrive_fake.requests[0].query.get("q") == ([q] if q else None)


def test_drive_caps_and_paging(gdrive_fake):
    gdrive_fake.files = [drive_file(f"f{i:03}", f"n{i}", "text/plain", content=b"x") for i in range(520)]
    assert len(drive(gdrive_fake).load()) == 500
    gdrive_fake.requests.clear()
    assert len(drive(gdrive_fake, max_files=3).load()) == 3
    assert len(gdrive_fake.requests) == 4  # one listing and three downloads
    gdrive_fake.requests.clear()
    assert len(drive(gdrive_fake, max_files=None).load()) == 520
    assert [r.query.get("pageToken") for r in gdrive_fake.requests if r.route.endswith("/files")] == [
        None, ["tok:100"], ["tok:200"], ["tok:300"], ["tok:400"], ["tok:500"]]
    gdrive_fake.script(Reply.json({"files": [], "nextPageToken": ""}))
    assert drive(gdrive_fake).load() == []


def test_drive_failures(gdrive_fake):
    gdrive_fake.files = [drive_file("doc", "Plan", DOC, exports={}), drive_file("t", "t", "text/plain")]
    with pytest.raises(RuntimeError) as e:
        drive(gdrive_fake).load()
    assert str(e.value).startswith('gdrive export doc 403 Forbidden: {"error":')
    with pytest.raises(RuntimeError, match="^gdrive get t 403 Forbidden: "):
        drive(gdrive_fake, mime_types=["text/plain"]).load()
    with pytest.raises(RuntimeError) as e:
        L.GoogleDriveLoader("wrong-token", base_url=gdrive_fake.url + "/drive/v3").load()
    assert str(e.value).startswith("gdrive files.list 401 Unauthorized: ") and "wrong-token" not in str(e.value)
    gdrive_fake.script(Reply.rate_limited("30"))
    with pytest.raises(RuntimeError, match=r'^gdrive files.list 429 Too Many Requests: \{"error":"rate limited"\}$'):
        drive(gdrive_fake).load()
    gdrive_fake.script(Reply.text("{", 200, "application/json"))
    with pytest.raises(RuntimeError, match="^http: "):
        drive(gdrive_fake).load()
    gdrive_fake.files = [drive_file(f"f{i}", "n", FOLDER) for i in range(250)]
    gdrive_fake.repeat_token = True
    with pytest.raises(RuntimeError, match="^gdrive files.list: page cursor repeated$"):
        drive(gdrive_fake).load()


@pytest.mark.parametrize("kwargs, error", [
    ({"mime_types": "text/plain"}, TypeError), ({"max_files": -1}, OverflowError), ({"include_binaries": None}, TypeError),
    ({"timeout_s": 2.5}, TypeError),
])
def test_drive_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        L.GoogleDriveLoader("t", **kwargs)


# -- GitHub ---------------------------------------------------------------------------------------------

from tests.fakes.github import TOKEN as GH_TOKEN, gh_issue  # noqa: E402


def gh_issues(fake, **kw):
    kw.setdefault("base_url", fake.url + "//")
    return L.GithubIssuesLoader(GH_TOKEN, "o", "r", **kw)


def gh_files(fake, **kw):
    kw.setdefault("base_url", fake.url + "/")
    return L.GithubFilesLoader(GH_TOKEN, "o", "r", **kw)


def test_github_fake_answers_pygithub(github_fake):
    github = pytest.importorskip("github")
    repo = github_fake.repo()
    repo["issues"] = [gh_issue(i) for i in range(1, 4)]
    repo["files"]["main"] = {"docs/a.md": b"hello"}
    client = github.Github(auth=github.Auth.Token(GH_TOKEN), base_url=github_fake.url, per_page=2,
                           seconds_between_requests=None, seconds_between_writes=None)
    r = client.get_repo("o/r")
    assert [i.number for i in r.get_issues(state="all")] == [1, 2, 3]
    assert r.get_contents("docs/a.md", ref="main").decoded_content == b"hello"
    assert [e.path for e in r.get_git_tree("main", recursive=True).tree] == ["docs", "docs/a.md"]
    with pytest.raises(github.BadCredentialsException):
        github.Github(auth=github.Auth.Token("wrong"), base_url=github_fake.url, retry=None).get_repo("o/r")


def test_github_issues_documents(github_fake):
    repo = github_fake.repo()
    repo["issues"] = [
        gh_issue(1, "Bug", "Body", comments=2, labels=[{"name": "docs"}, {"id": 5}, {"name": "p1"}]),
        gh_issue(2, "", "only body", pr=True),
        gh_issue(3, "No comment text", "b", comments=3),
        {"title": "no number", "comments": 1},
        gh_issue(4, "Zero", None, comments=0),
    ]
    repo["comments"][1] = [{"body": "first", "user": {"login": "ann"}}, {"body": ""}, {"body": "second"}]
    repo["comments"][3] = [{"body": None}, {}, {"user": {"login": "x"}}]
    docs = gh_issues(github_fake, include_comments=True, labels=["docs", "p1"]).load()
    assert [d["id"] for d in docs] == ["o/r#1"]
    assert docs[0]["content"] == "# Bug\n\nBody\n\n--- comments ---\n\n[@ann]: first\n\n[@]: second\n"
    assert docs[0]["metadata"] == {"number": 1, "title": "Bug", "state": "open", "user": "octo",
                                   "is_pull_request": False, "labels": "docs,p1", "created_at": "2026-01-01T00:00:00Z",
                                   "updated_at": "2026-01-02T00:00:00Z", "html_url": "https://github.test/o/r/issues/1",
                                   "source": "github:o/r#1"}
    assert [r.path for r in github_fake.requests] == ["/repos/o/r/issues?state=all&per_page=100&page=1&labels=docs,p1",
                                                      "/repos/o/r/issues/1/comments?per_page=100"]
    assert {(r.header("X-GitHub-Api-Version"), r.header("Accept"), r.header("User-Agent")) for r in github_fake.requests} == {
        ("2022-11-28", "application/vnd.github+json", "corvane-github-loader/0.1")}

    github_fake.requests.clear()
    docs = gh_issues(github_fake, include_comments=True).load()
    assert [(d["id"], d["content"]) for d in docs] == [
        ("o/r#1", "# Bug\n\nBody\n\n--- comments ---\n\n[@ann]: first\n\n[@]: second\n"),
        ("o/r#2", "only body"), ("o/r#3", "# No comment text\n\nb\n\n--- comments ---\n"), ("o/r#4", "# Zero\n\n")]
    assert docs[1]["metadata"]["is_pull_request"] is True
    # The element without a number still asked for the comments of number 0.
    assert "/repos/o/r/issues/0/comments?per_page=100" in [r.path for r in github_fake.requests]


def test_github_issues_paging_and_caps(github_fake):
    repo = github_fake.repo()
    repo["issues"] = [gh_issue(i) for i in range(1, 101)]
    assert len(gh_issues(github_fake).load()) == 100
    assert [r.query["page"] for r in github_fake.requests] == [["1"], ["2"]]
    repo["issues"] = [gh_issue(i, comments=1) for i in range(1, 251)]
    github_fake.requests.clear()
    assert len(gh_issues(github_fake, max_issues=None).load()) == 250
    assert len(github_fake.requests) == 3
    github_fake.requests.clear()
    assert len(gh_issues(github_fake, max_issues=1, include_comments=True).load()) == 1
    assert len(github_fake.requests) == 2
    github_fake.requests.clear()
    assert len(gh_issues(github_fake, max_issues=0).load()) == 1
    repo["issues"] = []
    assert gh_issues(github_fake).load() == []


def test_github_files(github_fake):
    github_fake.repo()["files"]["dev"] = {
        "README.MD": b"# readme", "docs/My File.md": "caf\u00e9".encode(), "web/node_modules/x.md": b"skip",
        "big.md": b"x" * 2000, "bin.md": b"\xff\xfe", "src/main.rs": b"fn main() {}", "mybuild/a.md": b"kept",
    }
    docs = gh_files(github_fake, ref="dev", extensions=["MD"], max_file_size_bytes=1000).load()
    assert [(d["id"], d["content"]) for d in docs] == [("o/r:README.MD", "# readme"), ("o/r:docs/My File.md", "café")]
    assert docs[1]["metadata"] == {"path": "docs/My File.md", "ref": "dev",
                                   "sha": hashlib.sha1("café".encode()).hexdigest(),
                                   "size": 5, "html_url": "https://github.test/o/r/blob/dev/docs/My File.md",
                                   "source": "github:o/r/docs/My File.md@dev"}
    paths = [r.path for r in github_fake.requests]
    assert paths[0] == "/repos/o/r/git/trees/dev?recursive=1"
    assert "/repos/o/r/contents/docs/My%20File.md?ref=dev" in paths
    assert not any("node_modules" in p or "big.md" in p or "mybuild" in p for p in paths)  # "build/" is in the defaults
    github_fake.requests.clear()
    docs = gh_files(github_fake, ref="dev", exclude_paths=[""], max_files=2).load()
    assert [d["metadata"]["path"] for d in docs] == ["README.MD", "docs/My File.md"]
    assert len(gh_files(github_fake, ref="dev", max_files=0).load()) == 1


def test_github_files_contents_shapes(github_fake):
    github_fake.repo()["files"]["main"] = {"a.md": b"a", "b.md": b"b", "c.md": b"c", "d.md": b"d", "e.md": b"e"}
    tree = {"tree": [{"path": p, "type": "blob"} for p in ("a.md", "b.md", "c.md", "d.md", "e.md", "x/../y.md", "./z.md",
                                                               "w//v.md")] + [{"path": "s", "type": "commit"}]}
    github_fake.script(Reply.json(tree), Reply.json({"path": "a.md", "content": "", "encoding": "none"}),
                       Reply.json({"message": "Not Found"}, 404), Reply.json({"path": "c.md"}),
                       Reply.json({"path": "d.md", "content": "ZA", "encoding": "base64"}),
                       Reply.json({"path": "e.md", "content": "ZQ==\n"}))
    docs = gh_files(github_fake).load()
    assert [(d["metadata"]["path"], d["content"], d["metadata"]["sha"], d["metadata"]["size"]) for d in docs] == [
        ("a.md", "", "", 0), ("e.md", "e", "", 0)]
    assert len(github_fake.requests) == 6  # no request for the paths with "..", "." or an empty segment


def test_github_failures(github_fake):
    github_fake.repo()["files"]["main"] = {"a.md": b"a"}
    with pytest.raises(RuntimeError) as e:
        L.GithubIssuesLoader("wrong-token", "o", "r", base_url=github_fake.url).load()
    assert str(e.value).startswith('github issues 401 Unauthorized: {"message":"Bad credentials"')
    assert "wrong-token" not in str(e.value)
    cases = [
        (gh_files, [Reply.json({"message": "x"}, 599)], 'github tree 599 <unknown status code>: {"message":"x"}'),
        (gh_files, [Reply.json({"tree": [{"path": "a.md", "type": "blob"}]}), Reply.text("no", 403)],
         "github contents a.md 403 Forbidden: no"),
        (gh_files, [Reply.text("{", 200)], "http: "),
        (gh_issues, [Reply.json({"not": "an array"})], "http: "),
        (gh_issues, [Reply.rate_limited("30")], 'github issues 429 Too Many Requests: {"error":"rate limited"}'),
        (gh_issues, [Reply.json([gh_issue(1, comments=1)]), Reply.text("gone", 500)], "github comments 500 Internal Server Error: gone"),
    ]
    for make, replies, text in cases:
        github_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            make(github_fake, **({"include_comments": True} if make is gh_issues else {})).load()
        assert str(e.value).startswith(text), str(e.value)


@pytest.mark.parametrize("make, error", [
    (lambda: L.GithubFilesLoader("t", "o", "r", extensions="md"), TypeError),
    (lambda: L.GithubFilesLoader("t", "o", "r", ref=None), TypeError),
    (lambda: L.GithubFilesLoader("t", "o", "r", max_file_size_bytes=None), TypeError),
    (lambda: L.GithubIssuesLoader("t", "o", "r", labels="bug"), TypeError),
    (lambda: L.GithubIssuesLoader("t", "o", "r", max_issues=-1), OverflowError),
    (lambda: L.GithubIssuesLoader("t", "o", "r", state=None), TypeError),
])
def test_github_constructor_refusals(make, error):
    with pytest.raises(error):
        make()


# -- GitLab ---------------------------------------------------------------------------------------------

from tests.fakes.gitlab import TOKEN as GL_TOKEN, gl_issue  # noqa: E402


def gl_issues(fake, project="g%2Fapp", **kw):
    kw.setdefault("base_url", fake.url + "/api/v4/")
    return L.GitLabIssuesLoader(GL_TOKEN, project, **kw)


def gl_files(fake, project="42", **kw):
    kw.setdefault("base_url", fake.url + "/api/v4")
    return L.GitLabFilesLoader(GL_TOKEN, project, **kw)


def test_gitlab_fake_answers_python_gitlab(gitlab_fake):
    gitlab = pytest.importorskip("gitlab")
    p = gitlab_fake.project()
    p["issues"] = [gl_issue(i) for i in range(1, 4)]
    p["files"]["main"] = {"docs/intro.md": b"hello"}
    client = gitlab.Gitlab(gitlab_fake.url, private_token=GL_TOKEN)
    project = client.projects.get("g/app", lazy=True)
    assert [i.iid for i in project.issues.list(iterator=True, per_page=2)] == [1, 2, 3]
    assert project.files.get(file_path="docs/intro.md", ref="main").decode() == b"hello"
    assert [t["path"] for t in project.repository_tree(recursive=True, ref="main", get_all=True)] == ["docs", "docs/intro.md"]
    with pytest.raises(gitlab.GitlabAuthenticationError):
        gitlab.Gitlab(gitlab_fake.url, private_token="wrong").projects.get("g/app", lazy=True).issues.list(get_all=False)


def test_gitlab_issues(gitlab_fake):
    p = gitlab_fake.project()
    p["issues"] = [gl_issue(1, labels=["docs", 7, "p1"]), gl_issue(2, "", "only"), {"iid": 0, "title": "zero", "state": "opened"},
                   {"title": "no iid", "state": "opened"}, gl_issue(5, state="closed")]
    p["notes"][1] = [{"body": "note", "author": {"username": "ann"}, "system": False}, {"body": "changed", "system": True},
                     {"body": "", "system": "true"}]
    p["notes"][2] = [{"body": "moved", "system": True}]
    docs = gl_issues(gitlab_fake, include_notes=True, state="open").load()
    assert [(d["id"], d["content"]) for d in docs] == [
        ("g%2Fapp#1", "# T\n\nD\n\n--- notes ---\n\n[@ann]: note\n"), ("g%2Fapp#2", "only"), ("g%2Fapp#0", "# zero\n\n")]
    assert docs[0]["metadata"] == {"iid": 1, "title": "T", "state": "opened", "author": "dev", "labels": "docs,p1",
                                   "created_at": "2026-01-01T00:00:00.000Z", "updated_at": "2026-01-02T00:00:00.000Z",
                                   "web_url": "https://gitlab.test/g/app/-/issues/1", "source": "gitlab:g%2Fapp#1"}
    paths = [r.path for r in gitlab_fake.requests]
    assert paths == ["/api/v4/projects/g%2Fapp/issues?state=opened&per_page=100&page=1",
                     "/api/v4/projects/g%2Fapp/issues/1/notes?per_page=100",
                     "/api/v4/projects/g%2Fapp/issues/2/notes?per_page=100"]
    assert {(r.header("PRIVATE-TOKEN"), r.header("Authorization"), r.header("User-Agent"), r.header("Accept"))
            for r in gitlab_fake.requests} == {(GL_TOKEN, None, "corvane-gitlab-loader/0.1", "*/*")}  # the client default

    gitlab_fake.requests.clear()
    docs = gl_issues(gitlab_fake, project="42", oauth=True, labels=["docs", "p1"], state="closed").load()
    assert docs == []
    r = gitlab_fake.requests[0]
    assert r.path == "/api/v4/projects/42/issues?state=closed&per_page=100&page=1&labels=docs,p1"
    assert (r.header("PRIVATE-TOKEN"), r.header("Authorization")) == (None, "Bearer " + GL_TOKEN)


def test_gitlab_issues_caps(gitlab_fake):
    gitlab_fake.project()["issues"] = [gl_issue(i) for i in range(1, 101)]
    assert len(gl_issues(gitlab_fake, max_issues=100).load()) == 100
    assert [r.query["page"] for r in gitlab_fake.requests] == [["1"], ["2"]]  # the check comes before each element
    gitlab_fake.requests.clear()
    assert gl_issues(gitlab_fake, max_issues=0).load() == []
    assert len(gitlab_fake.requests) == 1
    gitlab_fake.project()["issues"] = [gl_issue(i) for i in range(1, 1106)]
    assert len(gl_issues(gitlab_fake).load()) == 1000
    assert len(gl_issues(gitlab_fake, max_issues=None).load()) == 1105


def test_gitlab_files(gitlab_fake):
    gitlab_fake.project()["files"]["dev"] = {
        "docs/intro.md": b"intro", "README.MD": b"readme", "big.md": b"x" * 50, "bin.md": b"\xff",
        "vendor/x.md": b"v", "src/a.rs": b"fn",
    }
    docs = gl_files(gitlab_fake, git_ref="dev", extensions=["md"], max_file_size_bytes=10).load()
    assert [(d["id"], d["content"]) for d in docs] == [("42:docs/intro.md", "intro"), ("42:README.MD", "readme")]
    assert docs[0]["metadata"] == {"path": "docs/intro.md", "ref": "dev", "blob_id": hashlib.sha1(b"intro").hexdigest(),
                                   "size": 5, "last_commit_id": "e" * 40, "source": "gitlab:42/docs/intro.md@dev"}
    paths = [r.path for r in gitlab_fake.requests]
    assert paths[0] == "/api/v4/projects/42/repository/tree?ref=dev&recursive=true&per_page=100&page=1"
    assert "/api/v4/projects/42/repository/files/docs%2Fintro.md?ref=dev" in paths
    assert "/api/v4/projects/42/repository/files/big.md?ref=dev" in paths  # fetched, then dropped for its size
    assert not any("vendor" in p for p in paths)
    assert len(gl_files(gitlab_fake, git_ref="dev", max_files=0).load()) == 1


def test_gitlab_tree_is_read_for_ten_pages_at_most(gitlab_fake):
    gitlab_fake.project()["files"]["main"] = {f"f{i:04}.txt": b"x" for i in range(1500)}
    docs = gl_files(gitlab_fake, max_files=None, extensions=["md"]).load()
    assert docs == [] and len(gitlab_fake.requests) == 10


def test_gitlab_failures(gitlab_fake):
    gitlab_fake.project()["files"]["main"] = {"a.md": b"a"}
    with pytest.raises(RuntimeError) as e:
        L.GitLabIssuesLoader("wrong-token", "42", base_url=gitlab_fake.url + "/api/v4").load()
    assert str(e.value) == 'gitlab issues 401 Unauthorized: {"message":"401 Unauthorized"}'
    cases = [
        (gl_files, [Reply.json([{"path": "a.md", "type": "blob"}]), Reply.text("no", 403)], "gitlab file a.md 403 Forbidden: no"),
        (gl_files, [Reply.json({"not": "array"})], "http: "),
        (gl_files, [Reply.text("x", 502)], "gitlab tree 502 Bad Gateway: x"),
        (gl_issues, [Reply.rate_limited("30")], 'gitlab issues 429 Too Many Requests: {"error":"rate limited"}'),
        (gl_issues, [Reply.json([gl_issue(1)]), Reply.text("gone", 500)], "gitlab notes 500 Internal Server Error: gone"),
    ]
    for make, replies, text in cases:
        gitlab_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            make(gitlab_fake, **({"include_notes": True} if make is gl_issues else {})).load()
        assert str(e.value).startswith(text), str(e.value)
    gitlab_fake.script(Reply.json([{"path": "gone.md", "type": "blob"}, {"path": "a.md", "type": "blob"}]))
    assert [d["content"] for d in gl_files(gitlab_fake).load()] == ["a"]  # 404: skipped


@pytest.mark.parametrize("make, error", [
    (lambda: L.GitLabFilesLoader("t", "p", extensions="md"), TypeError),
    (lambda: L.GitLabFilesLoader("t", "p", timeout_s=5), TypeError),
    (lambda: L.GitLabFilesLoader("t", "p", git_ref=None), TypeError),
    (lambda: L.GitLabIssuesLoader("t", "p", max_issues=-2), OverflowError),
    (lambda: L.GitLabIssuesLoader("t", "p", oauth="yes"), TypeError),
])
def test_gitlab_constructor_refusals(make, error):
    with pytest.raises(error):
        make()


# -- Linear ---------------------------------------------------------------------------------------------

from tests.fakes.linear import API_KEY as LN_KEY, ln_issue  # noqa: E402


def linear(fake, **kw):
    kw.setdefault("base_url", fake.url + "/graphql")
    return L.LinearIssuesLoader(LN_KEY, **kw)


def test_linear_fake_answers_plain_graphql(linear_fake):
    httpx = pytest.importorskip("httpx")
    linear_fake.issues = [ln_issue(i) for i in range(1, 4)]
    query = "query($first: Int!, $after: String) { issues(first: $first, after: $after) { pageInfo { endCursor hasNextPage } nodes { identifier } } }"
    seen, after = [], None
    while True:
        r = httpx.post(linear_fake.url + "/graphql", headers={"Authorization": LN_KEY},
                       json={"query": query, "variables": {"first": 2, "after": after}})
        page = r.json()["data"]["issues"]
        seen += [n["identifier"] for n in page["nodes"]]
        if not page["pageInfo"]["hasNextPage"]:
            break
        after = page["pageInfo"]["endCursor"]
    assert seen == ["ENG-1", "ENG-2", "ENG-3"]
    bad = httpx.post(linear_fake.url + "/graphql", headers={"Authorization": "wrong"}, json={"query": query})
    assert bad.json()["errors"][0]["extensions"]["code"] == "AUTHENTICATION_ERROR"


def test_linear_request_and_documents(linear_fake):
    linear_fake.issues = [ln_issue(1, labels=("bug", "p1")), ln_issue(2, description=""), ln_issue(3, team="OPS"),
                          ln_issue(4, state="In Progress")]
    docs = linear(linear_fake, team_key="ENG", state_names=["Backlog", "In Progress"]).load()
    assert [d["content"] for d in docs] == ["# ENG-1 Issue 1\n\nDesc\n", "# ENG-2 Issue 2\n", "# ENG-4 Issue 4\n\nDesc\n"]
    assert docs[0]["metadata"] == {
        "issue_id": "uuid-1", "identifier": "ENG-1", "title": "Issue 1", "state_name": "Backlog", "team_name": "Eng",
        "labels": "bug, p1", "created_at": "2026-01-01T00:00:00.000Z", "updated_at": "2026-01-02T00:00:00.000Z",
        "url": "https://linear.test/ENG-1", "source": "linear:ENG-1", "labels_array": ["bug", "p1"]}
    assert docs[1]["metadata"]["labels"] == "" and docs[1]["metadata"]["labels_array"] == []
    r = linear_fake.requests[0]
    query = r.json()["query"]
    assert len(query.encode()) == 364 and query.startswith("\nquery Issues(") and query.endswith("}\n")
    assert r.body.decode().endswith('"variables":{"filter":{"state":{"name":{"in":["Backlog","In Progress"]}},'
                                    '"team":{"key":{"eq":"ENG"}}},"first":50}}')
    assert (r.header("Authorization"), r.header("Content-Type"), r.header("User-Agent")) == (LN_KEY, "application/json", None)
    linear_fake.requests.clear()
    assert len(linear(linear_fake, label_names=["p1"]).load()) == 1
    assert linear_fake.requests[0].json()["variables"] == {"filter": {"labels": {"some": {"name": {"in": ["p1"]}}}}, "first": 50}
    linear_fake.requests.clear()
    linear(linear_fake).load()
    assert linear_fake.requests[0].json()["variables"] == {"first": 50}


def test_linear_paging_and_caps(linear_fake):
    linear_fake.issues = [ln_issue(i) for i in range(1, 500)]
    assert len(linear(linear_fake, max_issues=120).load()) == 120
    assert [(r.json()["variables"]["first"], r.json()["variables"].get("after")) for r in linear_fake.requests] == [
        (50, None), (50, "cur-50"), (20, "cur-100")]
    linear_fake.requests.clear()
    assert linear(linear_fake, max_issues=0).load() == [] and linear_fake.requests == []
    linear_fake.script(Reply.json({"data": {"issues": {"pageInfo": {"endCursor": None, "hasNextPage": True},
                                                       "nodes": [ln_issue(1), "odd"]}}}))
    docs = linear(linear_fake).load()
    assert [d["id"] for d in docs] == ["linear:ENG-1", "linear:"]
    linear_fake.script(Reply.json({"data": {"issues": None}}))
    assert linear(linear_fake).load() == []


def test_linear_failures(linear_fake):
    with pytest.raises(RuntimeError) as e:
        L.LinearIssuesLoader("wrong-key", base_url=linear_fake.url + "/graphql").load()
    assert str(e.value).startswith('linear 400: {"errors":') and "wrong-key" not in str(e.value)
    cases = [
        (Reply.text("Unauthorized", 401), "linear 401: Unauthorized"),
        (Reply.rate_limited("30"), 'linear 429: {"error":"rate limited"}'),
        (Reply.json({"errors": [{"message": "a"}, {}, {"message": "b"}], "data": {"issues": {}}}), "linear graphql: a; b"),
        (Reply.json({"errors": [{}]}), "linear graphql: "),
        (Reply.json({"data": {}}), "linear: missing data.issues in response"),
        (Reply.json([1]), "linear: missing data.issues in response"),
        (Reply.text("{"), "linear parse: "),
        (Reply(200, b'{"data":', fault="reset"), "linear read: "),
    ]
    for reply, text in cases:
        linear_fake.script(reply)
        with pytest.raises(RuntimeError) as e:
            linear(linear_fake).load()
        assert str(e.value) == text or (text.endswith(": ") and str(e.value).startswith(text)), str(e.value)
    linear_fake.issues = [ln_issue(i) for i in range(1, 200)]
    linear_fake.repeat_cursor = True
    with pytest.raises(RuntimeError, match="^linear issues: page cursor repeated$"):
        linear(linear_fake).load()


@pytest.mark.parametrize("kwargs, error", [
    ({"max_issues": None}, TypeError), ({"state_names": "Backlog"}, TypeError), ({"timeout_s": 0.5}, TypeError),
    ({"team_key": 5}, TypeError),
])
def test_linear_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        L.LinearIssuesLoader("k", **kwargs)
    assert "lin_api" not in repr(L.LinearIssuesLoader(LN_KEY))
