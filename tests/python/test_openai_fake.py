"""The OpenAI fake checked with the official `openai` client: what the fake serves must parse as
the real service's replies do, so the corvane tests against it test the real wire format."""

import base64
import json
import struct

import openai
import pytest

from openai_support import Reply, fake_mod as F, openai_fake, openai_fake_keyed  # noqa: F401


@pytest.fixture()
def client(openai_fake):
    return openai.OpenAI(api_key="sk-test", base_url=openai_fake.base_url, max_retries=0, timeout=10)


def test_chat_completion_default_and_scripted(openai_fake, client):
    r = client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "hi there"}])
    assert r.choices[0].message.content == "echo: hi there"
    assert r.choices[0].finish_reason == "stop"
    assert r.usage.total_tokens == r.usage.prompt_tokens + r.usage.completion_tokens
    req = openai_fake.last_request()
    assert req.route == "/v1/chat/completions"
    assert req.header("Authorization") == "Bearer sk-test"
    assert req.json()["messages"] == [{"role": "user", "content": "hi there"}]

    calls = [F.tool_call("call_1", "get_weather", {"city": "Paris"}), F.tool_call("call_2", "noop", "{}")]
    openai_fake.script(Reply.json(F.chat_completion(None, tool_calls=calls)))
    r = client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "weather?"}])
    msg = r.choices[0].message
    assert r.choices[0].finish_reason == "tool_calls"
    assert msg.content is None
    assert [(c.id, c.function.name, json.loads(c.function.arguments)) for c in msg.tool_calls] == [
        ("call_1", "get_weather", {"city": "Paris"}), ("call_2", "noop", {})]


def test_chat_stream_text_and_usage(openai_fake, client):
    stream = client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "count"}],
                                            stream=True, stream_options={"include_usage": True})
    chunks = list(stream)
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == "echo: count"
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
    assert chunks[-1].choices == [] and chunks[-1].usage.completion_tokens > 0
    # Without include_usage the service sends no usage at all.
    chunks = list(client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "x"}], stream=True))
    assert all(c.usage is None for c in chunks)


def test_chat_stream_tool_calls_accumulate(openai_fake, client):
    calls = [F.tool_call("call_a", "lookup", {"q": "corvane", "n": 3}), F.tool_call("call_b", "echo", {"s": "}{"})]
    openai_fake.script(F.sse(F.chat_chunks(["Let me check."], tool_calls=calls), split=7))
    with client.chat.completions.stream(model="gpt-4o", messages=[{"role": "user", "content": "q"}]) as s:
        final = s.get_final_completion()
    msg = final.choices[0].message
    assert msg.content == "Let me check."
    assert final.choices[0].finish_reason == "tool_calls"
    assert [(c.id, c.function.name, json.loads(c.function.arguments)) for c in msg.tool_calls] == [
        ("call_a", "lookup", {"q": "corvane", "n": 3}), ("call_b", "echo", {"s": "}{"})]


def test_responses(openai_fake, client):
    r = client.responses.create(model="gpt-4.1", input=[{"role": "user", "content": [{"type": "input_text", "text": "yo"}]}],
                                instructions="be brief")
    assert r.output_text == "echo: yo"
    assert r.status == "completed"
    assert r.instructions == "be brief"
    assert r.usage.total_tokens == r.usage.input_tokens + r.usage.output_tokens
    assert openai_fake.last_request().route == "/v1/responses"

    openai_fake.script(Reply.json(F.responses_reply(
        "done", function_calls=[{"call_id": "call_9", "name": "f", "arguments": {"a": 1}}], status="incomplete")))
    r = client.responses.create(model="gpt-4.1", input="x")
    assert r.status == "incomplete" and r.incomplete_details.reason == "max_output_tokens"
    fc = r.output[0]
    assert (fc.type, fc.call_id, fc.name, json.loads(fc.arguments)) == ("function_call", "call_9", "f", {"a": 1})
    assert r.output_text == "done"


@pytest.mark.parametrize("encoding", [None, "float", "base64"])
def test_embeddings(openai_fake, client, encoding):
    kw = {} if encoding is None else {"encoding_format": encoding}
    r = client.embeddings.create(model="text-embedding-3-small", input=["a", "bb"], dimensions=4, **kw)
    assert [d.index for d in r.data] == [0, 1]
    vectors = [d.embedding for d in r.data]
    if encoding == "base64":  # asked for explicitly, the client hands over the packed floats
        vectors = [list(struct.unpack("<4f", base64.b64decode(v))) for v in vectors]
    assert vectors == [F.vector_for("a", 4), F.vector_for("bb", 4)]
    assert openai_fake.last_request().json()["dimensions"] == 4


@pytest.mark.parametrize("reply, exc, text", [
    (F.error(429, "Rate limit reached", "requests", headers=[("Retry-After", "2")]), openai.RateLimitError, "Rate limit"),
    (F.error(400, "Invalid 'messages'", code="invalid_value"), openai.BadRequestError, "Invalid 'messages'"),
    (Reply.text("<html><body>Not Found</body></html>", 404, "text/html"), openai.NotFoundError, "404"),
    (F.error(503, "The server is overloaded", "server_error"), openai.InternalServerError, "overloaded"),
])
def test_errors(openai_fake, client, reply, exc, text):
    openai_fake.script(reply)
    with pytest.raises(exc, match=text):
        client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": "x"}])


def test_auth_required(openai_fake_keyed):
    bad = openai.OpenAI(api_key="wrong", base_url=openai_fake_keyed.base_url, max_retries=0)
    with pytest.raises(openai.AuthenticationError, match="Incorrect API key"):
        bad.embeddings.create(model="m", input="x")
    good = openai.OpenAI(api_key="sk-right", base_url=openai_fake_keyed.base_url, max_retries=0)
    assert len(good.embeddings.create(model="m", input="x").data) == 1
