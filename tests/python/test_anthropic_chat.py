"""AnthropicChat from Python against the Anthropic fake: request bodies (as received and as the
on_request hook saw them), replies of invoke and stream, the service's errors, construction and
concurrent use."""

import json
import math
import threading

import pytest

from corvane import providers
from openai_support import proxy_recorder  # noqa: F401
from tests.fakes import anthropic as F
from tests.fakes.base import Reply

USER = [{"role": "user", "content": "hi"}]
URL_IMG = {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}
B64_IMG = {"type": "image", "image": {"media_type": "image/png", "data": "iVBORw0KGgo="}}
EPHEMERAL = {"type": "ephemeral"}
SUBMIT = "corvane__submit_response"
SUBMIT_DESCRIPTION = "Submit your final response. Always call this \u2014 never reply with plain text."


@pytest.fixture()
def fake(fake_service):
    return fake_service(F.AnthropicService)


def chat(fake, **kw):
    return providers.AnthropicChat("sk-ant-test", "claude-x", base_url=fake.base_url, **kw)


def sent(fake):
    return fake.last_request().json()


def text_block(t, cache=False):
    b = {"type": "text", "text": t}
    if cache:
        b["cache_control"] = EPHEMERAL
    return b


def sys(t, cache=False):
    m = {"role": "system", "content": t}
    if cache:
        m["cache"] = True
    return m


# ------------------------------------------------------------------------------------ bodies


@pytest.mark.parametrize("messages, expected", [
    # System messages leave the conversation wherever they stand, each as a block of its own.
    ([sys("A"), {"role": "user", "content": "hi"}, sys("B", cache=True)],
     {"system": [text_block("A"), text_block("B", cache=True)],
      "messages": [{"role": "user", "content": [text_block("hi")]}]}),
    # An empty system text gives nothing, even with a breakpoint.
    ([sys("", cache=True)], {"messages": []}),
    ([{"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}],
     {"messages": [{"role": "user", "content": [text_block("ab")]}]}),
    ([{"role": "user", "content": []}], {"messages": [{"role": "user", "content": [text_block("")]}]}),
    ([{"role": "user", "content": [{"type": "text", "text": "look"}, URL_IMG, B64_IMG], "cache": True}],
     {"messages": [{"role": "user", "content": [
         text_block("look"),
         {"type": "image", "source": {"type": "url", "url": "https://example.com/cat.png"}},
         {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="},
          "cache_control": EPHEMERAL}]}]}),
    # Tool results travel in user messages, one each; images of a tool message are dropped.
    ([{"role": "assistant", "content": "calling", "cache": True},
      {"role": "tool", "content": [{"type": "text", "text": "4"}, URL_IMG, {"type": "text", "text": "2"}]},
      {"role": "tool", "content": "done", "cache": True}],
     {"messages": [
         {"role": "assistant", "content": [text_block("calling", cache=True)]},
         {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "", "content": "42"}]},
         {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "", "content": "done",
                                       "cache_control": EPHEMERAL}]}]}),
])
def test_message_bodies(fake, messages, expected):
    seen = []
    chat(fake, on_request=lambda model, body: seen.append((model, body))).invoke(messages)
    body = sent(fake)
    assert seen == [("claude-x", body)]
    assert body == {"model": "claude-x", "max_tokens": 4096, "stream": False, **expected}


SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}}}


def forced(schema):
    return {"tools": [{"name": SUBMIT, "description": SUBMIT_DESCRIPTION, "input_schema": schema}],
            "tool_choice": {"type": "tool", "name": SUBMIT}}


@pytest.mark.parametrize("ctor, call, expected", [
    ({}, {}, {"max_tokens": 4096}),
    ({"max_tokens": 0}, {"max_tokens": 100}, {"max_tokens": 100}),
    ({"max_tokens": 7}, {}, {"max_tokens": 7}),
    ({}, {"temperature": 0.7}, {"max_tokens": 4096, "temperature": 0.699999988079071}),
    ({}, {"temperature": math.inf}, {"max_tokens": 4096, "temperature": None}),
    # Thinking changes nothing else: temperature and max_tokens go as they are.
    ({"thinking_budget": 1024, "max_tokens": 512}, {"temperature": 1},
     {"max_tokens": 512, "temperature": 1.0, "thinking": {"type": "enabled", "budget_tokens": 1024}}),
    ({"thinking_budget": 0}, {}, {"max_tokens": 4096, "thinking": {"type": "enabled", "budget_tokens": 0}}),
    ({"thinking_budget": None}, {}, {"max_tokens": 4096}),
    ({}, {"response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": SCHEMA}}},
     {"max_tokens": 4096, **forced(SCHEMA)}),
    ({}, {"response_format": {"type": "json_schema", "json_schema": {"name": "n", "strict": True}}},
     {"max_tokens": 4096, **forced({"name": "n", "strict": True})}),
    ({}, {"response_format": {"type": "json_schema"}}, {"max_tokens": 4096, **forced({"type": "object"})}),
    ({}, {"response_format": {"type": "json_object"}}, {"max_tokens": 4096}),
    ({}, {"response_format": {"type": 5, "json_schema": {"schema": SCHEMA}}}, {"max_tokens": 4096}),
])
def test_option_bodies(fake, ctor, call, expected):
    chat(fake, **ctor).invoke(USER, **call)
    body = sent(fake)
    assert {k: v for k, v in body.items() if k not in ("messages", "model", "stream")} == expected


def test_request_head_and_bytes(fake):
    chat(fake).invoke(USER, temperature=0.5)
    req = fake.last_request()
    assert (req.method, req.path) == ("POST", "/v1/messages")
    assert req.header("x-api-key") == "sk-ant-test"
    assert req.header("anthropic-version") == "2023-06-01"
    assert req.header("Content-Type") == "application/json"
    assert req.header("Authorization") is None
    assert req.body == (b'{"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],'
                        b'"model":"claude-x","stream":false,"temperature":0.5}')


def test_url_and_key_used_as_given(fake):
    with pytest.raises(RuntimeError, match="^provider error: 404 Not Found: "):
        providers.AnthropicChat("k", "m", base_url=fake.base_url + "/").invoke(USER)
    assert fake.last_request().route == "/v1//messages"
    providers.AnthropicChat("", "m", base_url=fake.base_url).invoke(USER)
    assert fake.last_request().header("x-api-key") == ""
    with pytest.raises(RuntimeError, match=r"^provider error: send: "):
        providers.AnthropicChat("k\r\nX-Injected: 1", "m", base_url=fake.base_url).invoke(USER)
    assert len(fake.requests) == 2


# ------------------------------------------------------------------------------------ invoke


def usage(prompt=0, completion=0, cache_creation=0, cache_read=0):
    return {"prompt": prompt, "completion": completion, "total": prompt + completion,
            "cache_creation": cache_creation, "cache_read": cache_read}


@pytest.mark.parametrize("content, text", [
    ([F.text("Hel"), F.text("lo")], "Hello"),
    ([F.thinking("think"), F.redacted_thinking(), F.text("answer")],
     "[thinking]\nthink\n[redacted]\n[/thinking]\nanswer"),
    ([F.thinking("only")], "[thinking]\nonly\n[/thinking]\n"),
    ([{"type": "thinking", "signature": "s"}, F.text("x")], "x"),
    ([F.text("dropped"), F.tool_use("toolu_1", SUBMIT, {"b": 1, "a": [2]})], '{"a":[2],"b":1}'),
    ([F.thinking("t"), F.tool_use("toolu_1", SUBMIT, {"a": 1})], '[thinking]\nt\n[/thinking]\n{"a":1}'),
    ([{"type": "tool_use", "name": SUBMIT}], "null"),
    ([F.tool_use("toolu_1", SUBMIT, 1), F.tool_use("toolu_2", SUBMIT, 2)], "2"),
    ([], ""),
    ([{"type": "text", "text": 5}, "plain", {"type": 3}, {"type": "image"}, F.text("ok")], "ok"),
])
def test_reply_text(fake, content, text):
    fake.script(Reply.json(F.message(content)))
    assert chat(fake).invoke(USER)["text"] == text


@pytest.mark.parametrize("stop, content, finish", [
    ("end_turn", [], "stop"),
    ("stop_sequence", [], "stop"),
    ("max_tokens", [], "length"),
    ("tool_use", [F.tool_use("toolu_1", "lookup", {})], "toolcalls"),
    ("tool_use", [{"type": "tool_use"}], "toolcalls"),  # no id, name or input: still a call
    ("tool_use", [F.tool_use("toolu_1", SUBMIT, {})], "stop"),
    (None, [], "stop"),
    (5, [], "stop"),
    ("refusal", [], "other"),
    ("pause_turn", [], "other"),
])
def test_finish_reasons(fake, stop, content, finish):
    fake.script(Reply.json(F.message(content, stop)))
    assert chat(fake).invoke(USER)["finish_reason"] == finish


@pytest.mark.parametrize("u, expected", [
    ({"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 7}, usage(10, 5, 0, 7)),
    (F.usage(3, 4, cache_creation=9, cache_read=2), usage(3, 4, 9, 2)),
    ({"input_tokens": -1, "output_tokens": 2.5, "cache_creation_input_tokens": "3"}, usage()),
    ({"input_tokens": 2 ** 32 + 5, "output_tokens": 2 ** 32 - 1}, {**usage(5, 2 ** 32 - 1), "total": 4}),
    ([], usage()),
])
def test_usage(fake, u, expected):
    fake.script(Reply.json(F.message([F.text("x")], usage_=u)))
    r = chat(fake).invoke(USER)
    assert r["usage"] == expected
    assert r["model"] == "claude-x"  # the configured name, whatever the reply says


@pytest.mark.parametrize("reply, text", [
    (Reply.json({"id": "msg_1", "type": "message"}), "provider error: missing content blocks"),
    (Reply.json(F.message("not a list")), "provider error: missing content blocks"),
    (Reply.json(F.error_body(400, "sent with a success status")), "provider error: missing content blocks"),
    (Reply.json([F.text("x")]), "provider error: missing content blocks"),
    (Reply.text("no json here"), "provider error: decode: *"),
    (F.error(429, "Number of request tokens has exceeded your rate limit", [("retry-after", "30")]),
     "rate limited"),
    (F.error(401, "invalid x-api-key"),
     'provider error: 401 Unauthorized: {"type":"error","error":{"type":"authentication_error",'
     '"message":"invalid x-api-key"}}'),
    (F.error(529, "Overloaded"), "provider error: 529 <unknown status code>: *"),
    (Reply.text("upstream busy", 503), "provider error: 503 Service Unavailable: upstream busy"),
])
def test_service_errors(fake, reply, text):
    fake.script(reply)
    model = chat(fake)
    with pytest.raises(RuntimeError) as info:
        model.invoke(USER)
    if text.endswith("*"):
        assert str(info.value).startswith(text[:-1])
    else:
        assert str(info.value) == text
    assert model.invoke(USER)["text"] == "echo: hi"  # the object stays usable


def test_service_checks_key_and_version():
    with F.AnthropicService(api_key="sk-right") as keyed:
        with pytest.raises(RuntimeError, match="^provider error: 401 Unauthorized: .*invalid x-api-key"):
            providers.AnthropicChat("wrong", "m", base_url=keyed.base_url).invoke(USER)
        assert providers.AnthropicChat("sk-right", "m", base_url=keyed.base_url).invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------------ stream

EXHAUSTED = "chat stream exhausted"


def ev(data, event=None):
    return {"event": event or (data.get("type") if isinstance(data, dict) else "message"), "data": data}


def start(input_tokens=12, cache_read=3):
    return ev({"type": "message_start", "message": {"id": "msg_1", "role": "assistant", "content": [],
                                                    "usage": {"input_tokens": input_tokens, "output_tokens": 1,
                                                              "cache_read_input_tokens": cache_read}}})


def delta(t, index=0):
    return ev({"type": "content_block_delta", "index": index, "delta": {"type": "text_delta", "text": t}})


def stop(reason="end_turn", output=4):
    return ev({"type": "message_delta", "delta": {"stop_reason": reason}, "usage": {"output_tokens": output}})


def done(text, finish="stop", prompt=12, completion=4):
    return {"type": "done", "text": text, "finish_reason": finish,
            "usage": {"prompt": prompt, "completion": completion, "total": prompt + completion}, "model": "claude-x"}


HELLO = [start(), ev({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
         ev({"type": "ping"}), delta("Hel"), delta("lo"), ev({"type": "content_block_stop", "index": 0}),
         stop(), ev({"type": "message_stop"})]


@pytest.mark.parametrize("split", [None, 1])
def test_text_stream(fake, split):
    fake.script(F.sse(HELLO, split=split))
    s = chat(fake).stream(USER, temperature=0.5, max_tokens=7)
    assert iter(s) is s
    assert list(s) == [{"type": "delta", "text": "Hel"}, {"type": "delta", "text": "lo"}, done("Hello")]
    body = sent(fake)
    assert (body["stream"], body["max_tokens"], body["temperature"]) == (True, 7, 0.5)
    for _ in range(2):
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(s)


def test_tool_fragments_after_a_text_block(fake):
    """The service numbers blocks over all content: the tool call of block 2 is the first call."""
    blocks = [F.thinking("hidden"), F.text("Let me look."), F.tool_use("toolu_1", "lookup", {"q": "corvane"})]
    fake.script(F.sse(F.stream_events(blocks, "tool_use", F.usage(12, 4), pieces=2), split=1))
    items = list(chat(fake).stream(USER))
    texts = [i["text"] for i in items if i["type"] == "delta"]
    tools = [i for i in items if i["type"] == "tool_call_delta"]
    assert "".join(texts) == "Let me look."
    assert tools and all(set(t) == {"type", "index", "arguments_delta"} and t["index"] == 0 for t in tools)
    assert json.loads("".join(t["arguments_delta"] for t in tools)) == {"q": "corvane"}
    assert items[-1] == done("Let me look.", "toolcalls", 12, 4)  # no thinking wrapper in a stream


@pytest.mark.parametrize("reason, finish", [
    ("end_turn", "stop"), ("max_tokens", "length"), ("tool_use", "toolcalls"), ("stop_sequence", "other"),
    (None, "stop"),
])
def test_stream_finish_reasons(fake, reason, finish):
    fake.script(F.sse([start(), stop(reason), ev({"type": "message_stop"})]))
    assert list(chat(fake).stream(USER))[-1]["finish_reason"] == finish


def test_events_skipped_or_ignored(fake):
    fake.script(F.sse([
        {"data": "[DONE]"}, {"data": "not json"}, {"data": "[1, 2]"}, {"data": ""},
        ev({"type": "content_block_delta", "index": 9, "delta": {"type": "input_json_delta", "partial_json": "{"}}),
        ev({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "x"}}),
        ev({"type": "future_event", "delta": {"text": "x"}}),
        delta(""), delta("a"),
        ev({"type": "message_delta", "delta": {"stop_reason": 7}}),
        ev({"type": "message_stop"}),
    ]))
    assert list(chat(fake).stream(USER)) == [
        {"type": "delta", "text": ""}, {"type": "delta", "text": "a"}, done("a", prompt=0, completion=0)]


def test_empty_body_is_a_cut_off_reply(fake):
    fake.script(Reply.text("", 200, "text/event-stream"))
    with pytest.raises(RuntimeError, match="^provider error: stream ended before the reply finished$"):
        list(chat(fake).stream(USER))


def test_error_event_ends_the_stream(fake):
    fake.script(F.sse(HELLO[:4] + [F.error_event()] + HELLO[4:]))
    s = chat(fake).stream(USER)
    assert next(s) == {"type": "delta", "text": "Hel"}
    with pytest.raises(RuntimeError) as info:
        next(s)
    assert str(info.value) == ('provider error: anthropic stream error: '
                               '{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}')
    with pytest.raises(StopIteration, match=EXHAUSTED):
        next(s)


def cut_body():
    """Some events, then the connection ends before the announced length was sent."""
    sse = F.sse(HELLO[:5])
    r = Reply.text(b"".join(sse.chunks), 200, "text/event-stream")
    r.fault = "truncate"
    return r


def test_cut_connection(fake):
    fake.script(cut_body())
    s = chat(fake).stream(USER)
    items = []
    with pytest.raises(RuntimeError) as info:
        for item in s:
            items.append(item)
    assert str(info.value).startswith("provider error: sse: Transport error: ")
    assert [i["type"] for i in items] == ["delta", "delta"]
    with pytest.raises(StopIteration, match=EXHAUSTED):
        next(s)


@pytest.mark.parametrize("reply, text", [
    (F.error(429, "slow down"), "rate limited"),
    (F.error(400, "bad"), "provider error: 400 Bad Request: "),
])
def test_failed_start(fake, reply, text):
    fake.script(reply)
    s = chat(fake).stream(USER)
    with pytest.raises(RuntimeError) as info:
        next(s)
    assert str(info.value).startswith(text)
    with pytest.raises(StopIteration, match=EXHAUSTED):
        next(s)


def test_dropped_stream_frees_its_connection(fake):
    fake.script(F.sse(HELLO[:5], stall=True))
    s = chat(fake).stream(USER)
    assert [next(s)["text"], next(s)["text"]] == ["Hel", "lo"]
    del s
    assert fake.wait_for("closed")


# ------------------------------------------------------------------------------ construction


def test_signature_repr_and_defaults(fake):
    assert providers.AnthropicChat.__text_signature__ == (
        "(api_key, model, base_url=None, timeout_s=120, max_tokens=4096, on_request=None, thinking_budget=None)")
    assert repr(providers.AnthropicChat("k", "it's")) == "AnthropicChat(model='it's')"
    # All by position: api_key, model, base_url, timeout_s, max_tokens, on_request, thinking_budget.
    seen = []
    model = providers.AnthropicChat("k", "m", fake.base_url, 30, 9, lambda m, b: seen.append(m), 5)
    model.invoke(USER)
    assert seen == ["m"]
    assert {k: sent(fake)[k] for k in ("max_tokens", "thinking")} == {
        "max_tokens": 9, "thinking": {"type": "enabled", "budget_tokens": 5}}
    list(model.stream(USER))
    assert seen == ["m", "m"]


@pytest.mark.parametrize("kwargs, exc, arg", [
    ({"max_tokens": None}, TypeError, "max_tokens"),
    ({"max_tokens": 1.0}, TypeError, "max_tokens"),
    ({"max_tokens": 2 ** 32}, OverflowError, None),
    ({"max_tokens": -1}, OverflowError, None),
    ({"thinking_budget": 2 ** 32}, OverflowError, None),
    ({"thinking_budget": "1k"}, TypeError, "thinking_budget"),
    ({"timeout_s": None}, TypeError, "timeout_s"),
    ({"timeout_s": -1}, OverflowError, None),
    ({"base_url": b"x"}, TypeError, "base_url"),
    ({"model": None}, TypeError, "model"),
])
def test_constructor_errors(kwargs, exc, arg):
    with pytest.raises(exc) as info:
        providers.AnthropicChat(**{"api_key": "k", "model": "m", **kwargs})
    assert type(info.value) is exc
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")
    else:
        assert "max_tokens" not in str(info.value) and "thinking_budget" not in str(info.value)


@pytest.mark.parametrize("hook", [42, lambda m, b: 1 / 0])
def test_failing_hook_does_not_stop_the_request(fake, hook):
    assert chat(fake, on_request=hook).invoke(USER)["text"] == "echo: hi"


def test_default_endpoint(proxy_recorder):
    with pytest.raises(RuntimeError) as info:
        providers.AnthropicChat("sk-secret", "m").invoke(USER)
    assert str(info.value).startswith("provider error: send: https://api.anthropic.com/v1/messages")
    assert "sk-secret" not in str(info.value)
    assert proxy_recorder.heads[-1].startswith("CONNECT api.anthropic.com:443 ")


def test_threads_share_one_model(fake):
    model = chat(fake)
    failures = []

    def worker(t):
        for i in range(50):
            text = f"thread {t} call {i}"
            try:
                r = model.invoke([{"role": "user", "content": text}])
                if r["text"] != "echo: " + text:
                    failures.append(r)
                if i % 10 == 0 and [d["type"] for d in model.stream(USER)][-1] != "done":
                    failures.append("stream")
            except Exception as e:  # noqa: BLE001 - every failure is collected and shown
                failures.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_wrapping_methods_reach_the_provider(fake):
    """with_retry / with_rate_limit come from the shared wrapping table: a 503 is retried."""
    model = chat(fake)
    model.with_retry(max_times=2, min_delay_ms=1, max_delay_ms=2, jitter=False)
    model.with_rate_limit(6000)
    fake.script(F.error(503, "Overloaded"))
    assert model.invoke([{"role": "user", "content": "hi"}])["text"]
    assert len(fake.requests) == 2
