"""WebhookTool and GmailSendTool through concurrent dispatch against their fakes: payload shapes per
preset, excerpts, the message text Gmail receives, header injection refused, and secrets kept out of
error texts."""

import base64

import pytest

from corvane.tools import GmailSendTool, WebhookTool
from tests.fakes.base import Reply
from tool_support import call, error


# ----------------------------------------------------------------------------------------- webhook

@pytest.mark.parametrize("preset, path, args, payload, result", [
    ("slack", "/services/T1/B2/sekret", {"message": "hi"}, {"text": "hi"}, {"status_code": 200, "body": "ok"}),
    ("slack", "/services/T1/B2/sekret", ["hi", "bot"], {"text": "hi", "username": "bot"}, {"status_code": 200, "body": "ok"}),
    ("discord", "/api/webhooks/1/tok", {"message": "hi", "username": "bot"}, {"content": "hi", "username": "bot"},
     {"status_code": 204, "body": ""}),
    ("generic", "/hook", {"message": '{"a": [1, 2]}', "username": "ignored"}, {"a": [1, 2]},
     {"status_code": 200, "body": '{"received":{"a":[1,2]}}'}),
    ("generic", "/hook", {"message": '"just a string"'}, "just a string",
     {"status_code": 200, "body": '{"received":"just a string"}'}),
])
def test_payloads_by_preset(webhook_fake, preset, path, args, payload, result):
    tool = WebhookTool(webhook_fake.url + path, preset=preset)
    assert call(tool, args) == result
    req = webhook_fake.last_request()
    assert (req.method, req.path, req.header("Content-Type")) == ("POST", path, "application/json")
    assert webhook_fake.payloads == [payload]


def test_webhook_argument_errors_send_nothing(webhook_fake):
    for preset in ("slack", "discord", "generic"):
        tool = WebhookTool(webhook_fake.url + "/hook", preset=preset)
        assert error(tool, {"message": ""}) == "invalid input: webhook: message must be non-empty"
        assert error(tool, {}) == "invalid input: webhook args: missing field `message`"
        assert error(tool, {"message": 5}) == "invalid input: webhook args: invalid type: integer `5`, expected a string"
    assert error(WebhookTool(webhook_fake.url, preset="generic"), {"message": "plain text"}).startswith(
        "invalid input: webhook generic: body not valid JSON: ")
    assert webhook_fake.requests == []


def test_webhook_failures_and_excerpts(webhook_fake):
    tool = WebhookTool(webhook_fake.url + "/services/T/B/sekret-path")
    webhook_fake.script(Reply.text("x" * 600, 400))
    assert error(tool, {"message": "m"}) == "provider error: webhook 400: " + "x" * 512 + "..."
    webhook_fake.script(Reply.text("\u00e9" * 300, 500))          # 600 bytes: the cut keeps whole characters
    assert error(tool, {"message": "m"}) == "provider error: webhook 500: " + "\u00e9" * 256 + "..."
    webhook_fake.script(Reply(200, b"\xe9t\xe9", [("Content-Type", "text/plain; charset=latin1")]))
    assert call(tool, {"message": "m"}) == {"status_code": 200, "body": "\u00e9t\u00e9"}
    webhook_fake.script(Reply(200, b"partial", fault="truncate"))
    text = error(tool, {"message": "m"})
    assert text.startswith("other: webhook read body: ") and "sekret-path" not in text
    # The URL is the credential: a failed send never quotes it.
    closed = WebhookTool("http://127.0.0.1:1/services/T/B/sekret-path?token=abc123", timeout_s=5)
    text = error(closed, {"message": "m"})
    assert text.startswith("other: webhook send: ") and "sekret-path" not in text and "abc123" not in text
    assert repr(closed) == "WebhookTool(name='slack_notify')"


def test_slack_webhook_shape_matches_the_official_client(webhook_fake):
    from slack_sdk.webhook import WebhookClient

    url = webhook_fake.url + "/services/T1/B2/sekret"
    resp = WebhookClient(url).send(text="from the sdk")
    assert (resp.status_code, resp.body) == (200, "ok")
    call(WebhookTool(url), {"message": "from corvane"})
    assert webhook_fake.payloads == [{"text": "from the sdk"}, {"text": "from corvane"}]
    assert WebhookClient(url).send(attachments=[{"x": 1}]).status_code == 400  # neither text nor blocks


# ------------------------------------------------------------------------------------------- gmail

def sent_text(gmail_fake) -> str:
    raw = gmail_fake.last_request().json()["raw"]
    assert "=" not in raw and "+" not in raw and "/" not in raw
    return base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)).decode()


FIXED = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"


@pytest.mark.parametrize("from_addr, args, head", [
    (None, {"to": "a@x.test", "subject": "S", "body": "B"}, "From: me\r\nTo: a@x.test\r\nSubject: S\r\n"),
    ("bot@x.test", {"to": "a@x.test", "subject": "S", "body": "B"}, "From: bot@x.test\r\nTo: a@x.test\r\nSubject: S\r\n"),
    ("bot@x.test", {"to": "a@x.test", "subject": "S", "body": "B", "from": "me2@x.test"},
     "From: me2@x.test\r\nTo: a@x.test\r\nSubject: S\r\n"),
    (None, {"to": "a", "subject": "S", "body": "B", "cc": "c", "reply_to": "r", "bcc": None},
     "From: me\r\nTo: a\r\nCc: c\r\nReply-To: r\r\nSubject: S\r\n"),
    (None, ["a", "S", "B", "", "b"], "From: me\r\nTo: a\r\nCc: \r\nBcc: b\r\nSubject: S\r\n"),
])
def test_gmail_message_on_the_wire(gmail_fake, from_addr, args, head):
    tool = GmailSendTool("ya29.token", base_url=gmail_fake.url + "/", from_addr=from_addr)
    out = call(tool, args)
    assert out == {"id": "18c0000000000001", "thread_id": "18c0000000000001"}
    req = gmail_fake.last_request()
    assert (req.method, req.path, req.header("Authorization")) == (
        "POST", "/gmail/v1/users/me/messages/send", "Bearer ya29.token")
    assert sent_text(gmail_fake) == head + FIXED + "B"


@pytest.mark.parametrize("body", ["", "x", "xy", "caf\u00e9 \u2014 line\nnext\r\n"])
def test_gmail_body_unchanged_and_unpadded(gmail_fake, body):
    call(GmailSendTool("ya29.token", base_url=gmail_fake.url), {"to": "a", "subject": "s", "body": body})
    text = sent_text(gmail_fake)
    assert text.endswith("\r\n\r\n" + body)
    assert len(gmail_fake.last_request().json()["raw"]) == -(-len(text.encode()) * 4 // 3)


@pytest.mark.parametrize("args", [
    {"to": "a@x.test\r\nBcc: spy@evil.test", "subject": "s", "body": "b"},
    {"to": "a", "subject": "s\nBcc: spy@evil.test", "body": "b"},
    {"to": "a", "subject": "s", "body": "b", "cc": "c\r"},
    {"to": "a", "subject": "s", "body": "b", "bcc": "\nx"},
    {"to": "a", "subject": "s", "body": "b", "reply_to": "r\n"},
    {"to": "a", "subject": "s", "body": "b", "from": "f\r\nX-Evil: 1"},
])
def test_gmail_header_injection_refused(gmail_fake, args):
    tool = GmailSendTool("ya29.token", base_url=gmail_fake.url)
    assert error(tool, args) == "invalid input: gmail_send: header values must not contain line breaks"
    assert gmail_fake.requests == []


def test_gmail_errors(gmail_fake):
    tool = GmailSendTool("ya29.token", base_url=gmail_fake.url)
    assert error(GmailSendTool("t", base_url=gmail_fake.url, from_addr="a\nb"), {"to": "a", "subject": "s", "body": "b"}) == \
        "invalid input: gmail_send: header values must not contain line breaks"
    for args, text in [({"to": "a", "body": "b"}, "gmail_send args: missing field `subject`"),
                       ({"to": "   ", "subject": "s", "body": "b"}, "gmail_send: `to` cannot be empty"),
                       ({"to": "a", "subject": 1, "body": "b"}, "gmail_send args: invalid type: integer `1`, expected a string"),
                       (["a", "s", "b", None, None, None, None, None],
                        "gmail_send args: invalid length 8, expected 3 to 7 elements")]:
        assert error(tool, args) == f"invalid input: {text}"
    assert gmail_fake.requests == []
    text = error(GmailSendTool("ya29.wrong-token", base_url=gmail_fake.url), {"to": "a", "subject": "s", "body": "b"})
    assert text.startswith('other: gmail_send 401 Unauthorized: {"error":') and "wrong-token" not in text
    gmail_fake.script(Reply.rate_limited(body="quota"))
    assert error(tool, {"to": "a", "subject": "s", "body": "b"}) == "other: gmail_send 429 Too Many Requests: quota"
    gmail_fake.script(Reply.json({"id": "only"}), Reply.json([1]), Reply.text("nope"))
    assert call(tool, {"to": "a", "subject": "s", "body": "b"}) == {"id": "only", "thread_id": ""}
    assert call(tool, {"to": "a", "subject": "s", "body": "b"}) == {"id": "", "thread_id": ""}
    assert error(tool, {"to": "a", "subject": "s", "body": "b"}).startswith("other: gmail_send decode: ")
    text = error(GmailSendTool("ya29.secret-token", base_url="http://127.0.0.1:1"), {"to": "a", "subject": "s", "body": "b"})
    assert text.startswith("other: gmail_send send: ") and "secret-token" not in text
