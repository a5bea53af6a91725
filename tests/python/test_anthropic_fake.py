"""The Anthropic fake checked with the official `anthropic` client: what the fake serves must parse
as the real service's replies do, so the corvane tests against it test the real wire format."""

import json
import urllib.error
import urllib.request

import anthropic
import pytest

from tests.fakes import anthropic as F
from tests.fakes.base import Reply

USER = [{"role": "user", "content": "hi there"}]


@pytest.fixture()
def fake(fake_service):
    return fake_service(F.AnthropicService)


@pytest.fixture()
def client(fake):
    return anthropic.Anthropic(api_key="sk-ant-test", base_url=fake.url, max_retries=0, timeout=10)


def test_create_default_and_scripted(fake, client):
    r = client.messages.create(model="claude-x", max_tokens=64, messages=USER)
    assert [b.text for b in r.content] == ["echo: hi there"]
    assert r.stop_reason == "end_turn" and r.usage.output_tokens > 0
    req = fake.last_request()
    assert req.route == "/v1/messages"
    assert req.header("x-api-key") == "sk-ant-test" or req.header("Authorization") == "Bearer sk-ant-test"
    assert req.header("anthropic-version")

    fake.script(Reply.json(F.message([F.thinking("hmm"), F.redacted_thinking(), F.text("ok"),
                                      F.tool_use("toolu_1", "lookup", {"q": "x"})], "tool_use",
                                     F.usage(10, 5, cache_creation=2, cache_read=7))))
    r = client.messages.create(model="claude-x", max_tokens=64, messages=USER)
    assert [b.type for b in r.content] == ["thinking", "redacted_thinking", "text", "tool_use"]
    assert r.content[0].thinking == "hmm" and r.content[3].input == {"q": "x"}
    assert (r.usage.cache_creation_input_tokens, r.usage.cache_read_input_tokens) == (2, 7)


def test_stream_with_thinking_and_tool_use(fake, client):
    blocks = [F.thinking("let me see"), F.text("Checking."), F.tool_use("toolu_9", "lookup", {"q": "corvane", "n": 3})]
    fake.script(F.sse(F.stream_events(blocks, "tool_use", pieces=3), split=7))
    with client.messages.stream(model="claude-x", max_tokens=64, messages=USER) as s:
        texts = list(s.text_stream)
        final = s.get_final_message()
    assert "".join(texts) == "Checking."
    assert [b.type for b in final.content] == ["thinking", "text", "tool_use"]
    assert final.content[0].thinking == "let me see"
    assert (final.content[2].id, final.content[2].input) == ("toolu_9", {"q": "corvane", "n": 3})
    assert final.stop_reason == "tool_use"


def test_default_stream(fake, client):
    with client.messages.stream(model="claude-x", max_tokens=64, messages=USER) as s:
        assert s.get_final_text() == "echo: hi there"


@pytest.mark.parametrize("reply, exc", [
    (F.error(400, "max_tokens: Field required"), anthropic.BadRequestError),
    (F.error(401, "invalid x-api-key"), anthropic.AuthenticationError),
    (F.error(429, "Number of request tokens has exceeded your rate limit", [("retry-after", "3")]),
     anthropic.RateLimitError),
    (F.error(529, "Overloaded"), anthropic.InternalServerError),
])
def test_error_statuses(fake, client, reply, exc):
    fake.script(reply)
    with pytest.raises(exc) as info:
        client.messages.create(model="claude-x", max_tokens=64, messages=USER)
    assert info.value.body["error"]["message"] == json.loads(reply.body)["error"]["message"]


def test_mid_stream_error_event(fake, client):
    events = F.stream_events([F.text("partial answer")])[:4] + [F.error_event()]
    fake.script(F.sse(events))
    with pytest.raises(anthropic.APIStatusError, match="Overloaded"):
        with client.messages.stream(model="claude-x", max_tokens=64, messages=USER) as s:
            list(s.text_stream)


def test_key_and_version_checked():
    with F.AnthropicService(api_key="sk-right") as fake:
        bad = anthropic.Anthropic(api_key="wrong", base_url=fake.url, max_retries=0)
        with pytest.raises(anthropic.AuthenticationError, match="invalid x-api-key"):
            bad.messages.create(model="m", max_tokens=8, messages=USER)
        good = anthropic.Anthropic(api_key="sk-right", base_url=fake.url, max_retries=0)
        assert good.messages.create(model="m", max_tokens=8, messages=USER).content[0].text == "echo: hi there"
    with F.AnthropicService() as fake:
        req = urllib.request.Request(fake.url + "/v1/messages", b"{}", {"x-api-key": "k"}, method="POST")
        with pytest.raises(urllib.error.HTTPError) as info:
            urllib.request.urlopen(req, timeout=10)
        assert info.value.code == 400 and b"anthropic-version" in info.value.read()
