"""corvane.loaders: GmailLoader and SlackLoader against their fakes (checked with the services'
own Python clients)."""

import base64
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
