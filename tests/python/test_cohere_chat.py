"""CohereChat against the Cohere fake (itself checked with the official `cohere.ClientV2`): bodies,
replies, streams and their errors, the hook, the constructor."""

import json

import pytest

from corvane import providers
from openai_support import proxy_recorder, stream_items  # noqa: F401
from tests.fakes import cohere as C
from tests.fakes.base import Reply

USER = [{"role": "user", "content": "hi"}]


@pytest.fixture()
def fake(fake_service):
    return fake_service(C.CohereService)


def chat(fake, **kw):
    return providers.CohereChat("co-test", "command-r-plus", base_url=kw.pop("base_url", fake.url), **kw)


def test_fake_speaks_to_the_official_client(fake):
    import cohere

    client = cohere.ClientV2(api_key="co-test", base_url=fake.url)
    r = client.chat(model="command-r", messages=[{"role": "user", "content": "hello"}])
    assert r.message.content[0].text == "echo: hello" and r.finish_reason == "COMPLETE"
    fake.script(C.sse(C.chat_events(["a", "b"], tool_calls=[{"id": "c1", "name": "f", "arguments": {"x": 1}}])))
    kinds = [e.type for e in client.chat_stream(model="command-r", messages=[{"role": "user", "content": "x"}])]
    assert kinds == ["message-start", "content-start", "content-delta", "content-delta", "content-end",
                     "tool-call-start", "tool-call-delta", "tool-call-delta", "tool-call-end", "message-end"]
    e = client.embed(model="embed-english-v3.0", texts=["a"], input_type="search_query", embedding_types=["float"])
    assert e.embeddings.float_ == [C.vector_for("a", 8)]


@pytest.mark.parametrize("base", ["{}", "{}/", "{}//"])
def test_request(fake, base):
    seen = []
    model = chat(fake, base_url=base.format(fake.url), on_request=lambda m, b: seen.append((m, json.loads(json.dumps(b)))))
    r = model.invoke([{"role": "system", "content": "s"}, {"role": "user", "content": [{"type": "text", "text": "a"},
                      {"type": "image_url", "image_url": {"url": "https://x"}}, {"type": "text", "text": "b"}]},
                      {"role": "assistant", "content": ""}, {"role": "tool", "content": "42"}],
                     temperature=0.7, max_tokens=5)
    req = fake.last_request()
    assert req.route == "/v2/chat"
    assert req.header("Authorization") == "Bearer co-test" and req.header("Accept") == "application/json"
    body = {"max_tokens": 5, "model": "command-r-plus", "stream": False, "temperature": 0.699999988079071,
            "messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "ab"},
                         {"role": "assistant", "content": ""}, {"role": "tool", "tool_call_id": "", "content": "42"}]}
    assert req.json() == body
    assert seen == [("command-r-plus", body)]
    assert r == {"text": "echo: 42", "finish_reason": "stop", "model": "command-r-plus",
                 "usage": {"prompt": 5, "completion": 3, "total": 8, "cache_creation": 0, "cache_read": 0}}


@pytest.mark.parametrize("reply, expected", [
    (Reply.json(C.chat_reply("", tool_calls=[{"id": "c", "name": "f", "arguments": {"x": 1}}])), ("", "toolcalls")),
    (Reply.json(C.chat_reply("done", finish_reason="STOP_SEQUENCE")), ("done", "stop")),
    (Reply.json(C.chat_reply("x", finish_reason="stop_sequence")), ("x", "other")),
    (Reply.json(C.chat_reply("x", finish_reason="MAX_TOKENS")), ("x", "length")),
    (Reply.json({"text": "legacy"}), "provider error: cohere: missing `message`"),
    (Reply.rate_limited(), "rate limited"),
    (C.error(400, "invalid request"), 'provider error: 400 Bad Request: {"id":"err-fake","message":"invalid request"}'),
])
def test_replies(fake, reply, expected):
    fake.script(reply)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            chat(fake).invoke(USER)
        assert str(info.value) == expected
        return
    r = chat(fake).invoke(USER)
    assert (r["text"], r["finish_reason"]) == expected


def done(text, finish, total=8, prompt=5, completion=3):
    return {"type": "done", "text": text, "finish_reason": finish,
            "usage": {"prompt": prompt, "completion": completion, "total": total}, "model": "command-r-plus"}


@pytest.mark.parametrize("events, split, expected", [
    (C.chat_events(["He", "llo"]), 3, [{"type": "delta", "text": "He"}, {"type": "delta", "text": "llo"}, done("Hello", "stop")]),
    (C.chat_events(tool_calls=[{"id": "c1", "name": "f", "arguments": {"x": 1}}]), None, [
        {"type": "tool_call_delta", "index": 0, "arguments_delta": '{"x"'},
        {"type": "tool_call_delta", "index": 0, "arguments_delta": ": 1}"}, done("", "stop")]),
    (["[DONE]", "not json", '{"type":"message-end","delta":{"finish_reason":"STOP_SEQUENCE"}}'], None,
     [done("", "other", 0, 0, 0)]),
    ([{"type": "tool-call-delta", "delta": {"message": {"tool_calls": {"function": {"arguments": "x"}}}}},
      {"type": "message-end", "delta": {}}], None,
     [{"type": "tool_call_delta", "index": 0, "arguments_delta": "x"}, done("", "stop", 0, 0, 0)]),
])
def test_stream(fake, events, split, expected):
    fake.script(C.sse(events, split=split))
    seen = []
    assert stream_items(chat(fake, on_request=lambda m, b: seen.append(b["stream"])).stream(USER)) == expected
    assert seen == [True] and fake.last_request().json()["stream"] is True


def test_stream_errors(fake):
    fake.script(Reply.rate_limited())
    with pytest.raises(RuntimeError, match="^rate limited$"):
        next(chat(fake).stream(USER))
    fake.script(Reply(200, b"", [("Content-Type", "text/event-stream")], chunks=[b"data: \xff\xfe\n\n"]))
    got = stream_items(chat(fake).stream(USER))
    assert len(got) == 1 and got[0][1].startswith("provider error: sse: UTF8 error")


def test_constructor():
    assert repr(providers.CohereChat("k", "it's")) == "CohereChat(model='it's')"
    with pytest.raises(TypeError, match="^argument 'timeout_s'"):
        providers.CohereChat("k", "m", None, None)
    with pytest.raises(TypeError, match="^argument 'base_url'"):
        providers.CohereChat("k", "m", 3)


def test_default_endpoint(proxy_recorder):  # noqa: F811
    with pytest.raises(RuntimeError, match="^provider error: send: "):
        providers.CohereChat("k", "m").invoke(USER)
    assert proxy_recorder.heads[-1].startswith("CONNECT api.cohere.com:443 ")



def test_wrapping_methods_reach_the_provider(fake):
    """with_retry / with_rate_limit come from the shared wrapping table: a 503 is retried."""
    model = chat(fake)
    model.with_retry(max_times=2, min_delay_ms=1, max_delay_ms=2, jitter=False)
    model.with_rate_limit(6000)
    fake.script(C.error(503, "busy"))
    assert model.invoke([{"role": "user", "content": "hi"}])["text"]
    assert len(fake.requests) == 2
