"""GeminiChat (public API and GeminiChat.vertex) from Python against the Gemini fake: request bodies
and URLs (as received and as the on_request hook saw them), replies of invoke and stream, the
service's errors, construction and concurrent use."""

import threading

import pytest

from corvane import providers
from openai_support import proxy_recorder  # noqa: F401
from tests.fakes import gemini as F
from tests.fakes.base import Reply

USER = [{"role": "user", "content": "hi"}]
URL_IMG = {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}
B64_IMG = {"type": "image", "image": {"media_type": "image/png", "data": "iVBORw0KGgo="}}
INVOKE_ROUTE = "/v1beta/models/gemini-x:generateContent"
STREAM_ROUTE = "/v1beta/models/gemini-x:streamGenerateContent"
VERTEX_ROUTE = "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-x:"


@pytest.fixture()
def fake(fake_service):
    return fake_service(F.GeminiService)


def chat(fake, **kw):
    return providers.GeminiChat("gm-key", "gemini-x", base_url=fake.url, **kw)


def vertex(fake, **kw):
    return providers.GeminiChat.vertex("proj", "us-central1", "ya29.token", "gemini-x", base_url=fake.url, **kw)


def sent(fake):
    return fake.last_request().json()


def sys(t):
    return {"role": "system", "content": t}


def tool(t):
    return {"role": "tool", "content": t}


# ------------------------------------------------------------------------------------ bodies


@pytest.mark.parametrize("messages, expected", [
    ([sys("A"), {"role": "user", "content": "hi"}, sys("B")],
     {"system_instruction": {"parts": [{"text": "A\nB"}]}, "contents": [{"role": "user", "parts": [{"text": "hi"}]}]}),
    ([sys("")], {"contents": []}),
    ([sys(""), sys("")], {"system_instruction": {"parts": [{"text": "\n"}]}, "contents": []}),
    ([{"role": "user", "content": [{"type": "text", "text": "look"}, URL_IMG, B64_IMG, {"type": "text", "text": ""}]},
      {"role": "user", "content": []}],
     {"contents": [{"role": "user", "parts": [
         {"text": "look"}, {"file_data": {"file_uri": "https://example.com/cat.png"}},
         {"inline_data": {"mime_type": "image/png", "data": "iVBORw0KGgo="}}, {"text": ""}]},
                   {"role": "user", "parts": []}]}),
    # No message is merged or dropped; the cache flag is not part of this format.
    ([{"role": "assistant", "content": "a", "cache": True}, {"role": "assistant", "content": [URL_IMG]}],
     {"contents": [{"role": "model", "parts": [{"text": "a"}]},
                   {"role": "model", "parts": [{"file_data": {"file_uri": "https://example.com/cat.png"}}]}]}),
    ([tool("42"), tool(' {"a": [1, null]} '), tool("plain words"), tool('{"a": 1} and more'), tool("")],
     {"contents": [
         {"role": "function", "parts": [{"function_response": {"name": "", "response": 42}}]},
         {"role": "function", "parts": [{"function_response": {"name": "", "response": {"a": [1, None]}}}]},
         {"role": "function", "parts": [{"function_response": {"name": "", "response": "plain words"}}]},
         {"role": "function", "parts": [{"function_response": {"name": "", "response": '{"a": 1} and more'}}]},
         {"role": "function", "parts": [{"function_response": {"name": "", "response": ""}}]}]}),
])
def test_message_bodies(fake, messages, expected):
    seen = []
    chat(fake, on_request=lambda model, body: seen.append((model, body))).invoke(messages)
    assert seen == [("gemini-x", sent(fake))]
    assert sent(fake) == expected


SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}}}


@pytest.mark.parametrize("call, expected", [
    ({}, None),
    ({"temperature": 0.7, "max_tokens": 0}, {"temperature": 0.699999988079071, "maxOutputTokens": 0}),
    ({"temperature": float("nan")}, {"temperature": None}),
    ({"response_format": {"type": "json_object"}}, {"responseMimeType": "application/json"}),
    ({"response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": SCHEMA}}},
     {"responseMimeType": "application/json", "responseSchema": SCHEMA}),
    ({"response_format": {"type": "json_schema", "json_schema": {"type": "object"}}},
     {"responseMimeType": "application/json", "responseSchema": {"type": "object"}}),
    ({"response_format": {"type": "json_schema", "json_schema": None}},
     {"responseMimeType": "application/json", "responseSchema": None}),
    ({"response_format": {"type": "json_schema"}}, {"responseMimeType": "application/json"}),
    ({"response_format": {"type": "text"}}, None),
    ({"response_format": {"json_schema": {"schema": SCHEMA}}}, None),
])
def test_generation_config(fake, call, expected):
    chat(fake).invoke(USER, **call)
    assert sent(fake).get("generationConfig") == expected


def test_public_urls_and_key(fake):
    model = providers.GeminiChat("gm-key", "gemini-x", base_url=fake.url + "//")
    model.invoke(USER)
    req = fake.last_request()
    assert req.path == INVOKE_ROUTE + "?key=gm-key"
    assert req.header("Authorization") is None and req.header("x-goog-api-key") is None
    assert req.body == b'{"contents":[{"parts":[{"text":"hi"}],"role":"user"}]}'
    list(model.stream(USER))
    assert fake.last_request().path == STREAM_ROUTE + "?alt=sse&key=gm-key"
    # An empty key is still sent, and the service's refusal comes back.
    with pytest.raises(RuntimeError, match="^provider error: 403 Forbidden: "):
        providers.GeminiChat("", "gemini-x", base_url=fake.url).invoke(USER)
    assert fake.last_request().path == INVOKE_ROUTE + "?key="


def test_vertex_urls_and_token(fake):
    seen = []
    model = vertex(fake, on_request=lambda m, b: seen.append(m))
    assert type(model) is providers.GeminiChat and repr(model) == "GeminiChat(model='gemini-x')"
    assert model.invoke(USER)["text"] == "echo: hi"
    req = fake.last_request()
    assert req.path == VERTEX_ROUTE + "generateContent"
    assert req.header("Authorization") == "Bearer ya29.token"
    assert [d["type"] for d in model.stream(USER)][-1] == "done"
    assert fake.last_request().path == VERTEX_ROUTE + "streamGenerateContent?alt=sse"
    assert seen == ["gemini-x", "gemini-x"]


def test_vertex_default_endpoint(proxy_recorder):
    model = providers.GeminiChat.vertex("proj", "europe-west4", "ya29.secret", "gemini-x")
    with pytest.raises(RuntimeError) as info:
        model.invoke(USER)
    assert str(info.value).startswith("provider error: send: https://europe-west4-aiplatform.googleapis.com/v1/projects/")
    assert "ya29.secret" not in str(info.value)
    assert proxy_recorder.heads[-1].startswith("CONNECT europe-west4-aiplatform.googleapis.com:443 ")


@pytest.mark.parametrize("location", ["evil.example/#", "us-central1.evil.example", "", "eu west", "a@b"])
def test_vertex_location_that_would_move_the_host(proxy_recorder, location):
    model = providers.GeminiChat.vertex("proj", location, "ya29.secret", "gemini-x")
    for call in (model.invoke, lambda m: next(model.stream(m))):
        with pytest.raises(RuntimeError) as info:
            call(USER)
        assert str(info.value).startswith("provider error: send: ")
        assert "ya29.secret" not in str(info.value)
    assert proxy_recorder.heads == []  # nothing was sent anywhere


def test_vertex_location_with_base_url_is_used_as_given(fake):
    model = providers.GeminiChat.vertex("proj", "a/b", "tok", "gemini-x", base_url=fake.url)
    with pytest.raises(RuntimeError, match="^provider error: 404 Not Found: "):
        model.invoke(USER)
    assert fake.last_request().route == "/v1/projects/proj/locations/a/b/publishers/google/models/gemini-x:generateContent"


def test_public_default_endpoint_hides_the_key(proxy_recorder):
    with pytest.raises(RuntimeError) as info:
        providers.GeminiChat("gm-secret", "gemini-x").invoke(USER)
    assert str(info.value).startswith(
        "provider error: send: https://generativelanguage.googleapis.com/v1beta/models/gemini-x:generateContent")
    assert "gm-secret" not in str(info.value)
    assert proxy_recorder.heads[-1].startswith("CONNECT generativelanguage.googleapis.com:443 ")


def test_service_checks_key_and_token():
    with F.GeminiService(api_key="right", access_token="tok") as keyed:
        with pytest.raises(RuntimeError, match="^provider error: 400 Bad Request: .*API key not valid"):
            providers.GeminiChat("wrong", "m", base_url=keyed.url).invoke(USER)
        with pytest.raises(RuntimeError, match="^provider error: 401 Unauthorized: "):
            providers.GeminiChat.vertex("p", "l", "other", "m", base_url=keyed.url).invoke(USER)
        assert providers.GeminiChat.vertex("p", "l", "tok", "m", base_url=keyed.url).invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------------ invoke


def usage(prompt=0, completion=0, total=0):
    return {"prompt": prompt, "completion": completion, "total": total, "cache_creation": 0, "cache_read": 0}


@pytest.mark.parametrize("reply, expected", [
    (F.reply([F.text("Hel"), F.text("lo")], usage_=F.usage(4, 3)),
     {"text": "Hello", "finish_reason": "stop", "usage": usage(4, 3, 7)}),
    # Thought parts are text too; calls make STOP, or a missing reason, ToolCalls.
    (F.reply([F.text("hmm ", thought=True), F.function_call("f", {})], "STOP"), {"text": "hmm ", "finish_reason": "toolcalls"}),
    (F.reply([F.function_call("f")], None), {"text": "", "finish_reason": "toolcalls"}),
    (F.reply([F.function_call("f")], "MAX_TOKENS"), {"text": "", "finish_reason": "length"}),
    (F.reply([{"functionCall": "odd"}], "SAFETY"), {"text": "", "finish_reason": "contentfilter"}),
    (F.reply([], "RECITATION"), {"text": "", "finish_reason": "other"}),
    (F.reply([{"text": 5}, "plain", F.text("ok")], 7), {"text": "ok", "finish_reason": "stop"}),
    ({"candidates": [{"finishReason": "SAFETY"}]}, {"text": "", "finish_reason": "contentfilter", "usage": usage()}),
    ({"candidates": [{"content": {"parts": "x"}}, F.candidate([F.text("second")])]}, {"text": "", "finish_reason": "stop"}),
    ({"candidates": ["x"]}, {"text": "", "finish_reason": "stop"}),
    (F.reply([F.text("x")], usage_=F.usage(5, None, 99)), {"usage": usage(5, 0, 99)}),
    (F.reply([F.text("x")], usage_={"promptTokenCount": 2 ** 32 + 1, "candidatesTokenCount": -3,
                                    "totalTokenCount": 1.5}), {"usage": usage(1, 0, 0)}),
    ({"candidates": [F.candidate([F.text("x")])], "usageMetadata": [1]}, {"usage": usage()}),
])
def test_replies(fake, reply, expected):
    fake.script(Reply.json(reply))
    r = chat(fake).invoke(USER)
    assert {k: r[k] for k in expected} == expected
    assert r["model"] == "gemini-x"


@pytest.mark.parametrize("reply, text", [
    (Reply.json({"candidates": []}), "provider error: gemini: no candidates"),
    (Reply.json(F.blocked()), "provider error: gemini: no candidates"),
    (Reply.json({"candidates": {"0": F.candidate([])}}), "provider error: gemini: no candidates"),
    (Reply.json([F.candidate([])]), "provider error: gemini: no candidates"),
    (Reply.text("<html>", 200, "text/html"), "provider error: decode: *"),
    (F.error(429, "Resource has been exhausted (e.g. check quota).", [("Retry-After", "9")]), "rate limited"),
    (F.error(400, "* GenerateContentRequest.contents: contents is not specified"),
     'provider error: 400 Bad Request: {"error":{"code":400,"message":"* GenerateContentRequest.contents: '
     'contents is not specified","status":"INVALID_ARGUMENT"}}'),
    (F.error(503, "The model is overloaded."), "provider error: 503 Service Unavailable: *"),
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
    assert model.invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------------ stream

EXHAUSTED = "chat stream exhausted"


def done(text, finish="stop", prompt=0, completion=0, total=0):
    return {"type": "done", "text": text, "finish_reason": finish,
            "usage": {"prompt": prompt, "completion": completion, "total": total}, "model": "gemini-x"}


def chunk(parts=None, finish=None, usage_=None):
    c = {}
    if parts is not None:
        c["candidates"] = [F.candidate(parts, finish)]
    if usage_ is not None:
        c["usageMetadata"] = usage_
    return c


@pytest.mark.parametrize("split", [None, 1])
def test_text_stream(fake, split):
    fake.script(F.sse([chunk([F.text("He")]), chunk([F.text("llo")], usage_=F.usage(4, 2)),
                       chunk([F.text("")], "STOP", F.usage(4, 3))], split=split))
    s = chat(fake).stream(USER, temperature=0.5, max_tokens=7)
    assert list(s) == [{"type": "delta", "text": "He"}, {"type": "delta", "text": "llo"}, done("Hello", "stop", 4, 3, 7)]
    assert sent(fake)["generationConfig"] == {"temperature": 0.5, "maxOutputTokens": 7}
    for _ in range(2):
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(s)


# The service's last chunk of a whole reply carries a finish reason (one without is cut off: see
# test_hostile_streams.py).
@pytest.mark.parametrize("chunks, expected", [
    # A bare word (another service's end marker) and other non-objects are skipped.
    ([chunk([F.text("a")]), "[DONE]", "null", "", chunk([F.text("b"), "x", {"text": 1}], "STOP")],
     [{"type": "delta", "text": "a"}, {"type": "delta", "text": "b"}, done("ab")]),
    ([chunk([F.function_call("f", {"a": 1})]), chunk([F.text("x")], "MAX_TOKENS")],
     [{"type": "delta", "text": "x"}, done("x", "toolcalls")]),
    # A missing reason keeps the earlier one.
    ([chunk([], "SAFETY"), chunk([F.text("y")])], [{"type": "delta", "text": "y"}, done("y", "contentfilter")]),
    ([chunk([], "OTHER_REASON")], [done("", "other")]),
    # Usage: each event's counts replace the stored ones; a missing count is 0.
    ([chunk(usage_=F.usage(4, 3)), chunk([F.text("z")], "STOP", {"promptTokenCount": 4, "totalTokenCount": 9})],
     [{"type": "delta", "text": "z"}, done("z", "stop", 4, 0, 9)]),
    ([chunk(usage_=F.usage(4, 3)), chunk([], "STOP", "bad")], [done("")]),
    ([{"candidates": [], "usageMetadata": F.usage(1, 2)}, {"candidates": ["x"]}, chunk([], "STOP")],
     [done("", "stop", 1, 2, 3)]),
])
def test_stream_events(fake, chunks, expected):
    fake.script(F.sse(chunks))
    assert list(chat(fake).stream(USER)) == expected


def test_cut_connection(fake):
    raw = b"".join(F.sse([chunk([F.text("a")]), chunk([F.text("b")])]).chunks)
    r = Reply.text(raw, 200, "text/event-stream")
    r.fault = "truncate"
    fake.script(r)
    s = chat(fake).stream(USER)
    items = []
    with pytest.raises(RuntimeError) as info:
        for item in s:
            items.append(item)
    assert str(info.value).startswith("provider error: sse: Transport error: ")
    assert items == [{"type": "delta", "text": "a"}, {"type": "delta", "text": "b"}]
    with pytest.raises(StopIteration, match=EXHAUSTED):
        next(s)


@pytest.mark.parametrize("reply, text", [
    (F.error(429, "quota"), "rate limited"),
    (F.error(404, "models/x is not found"), "provider error: 404 Not Found: "),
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
    fake.script(F.sse([chunk([F.text("a")]), chunk([F.text("b")])], stall=True))
    s = vertex(fake).stream(USER)
    assert [next(s)["text"], next(s)["text"]] == ["a", "b"]
    del s
    assert fake.wait_for("closed")


# ------------------------------------------------------------------------------ construction


def test_signatures_and_reprs():
    assert providers.GeminiChat.__text_signature__ == "(api_key, model, base_url=None, timeout_s=120, on_request=None)"
    assert providers.GeminiChat.vertex.__text_signature__ == (
        "(project, location, access_token, model, base_url=None, timeout_s=120, on_request=None)")
    assert repr(providers.GeminiChat("k", "it's")) == "GeminiChat(model='it's')"
    assert repr(providers.GeminiChat.vertex("p", "l", "t", "m", None, 5, None)) == "GeminiChat(model='m')"
    assert "bearer" in providers.GeminiChat.vertex.__doc__.lower()


@pytest.mark.parametrize("make, exc, arg", [
    (lambda: providers.GeminiChat("k", "m", timeout_s=None), TypeError, "timeout_s"),
    (lambda: providers.GeminiChat("k", "m", timeout_s=-1), OverflowError, None),
    (lambda: providers.GeminiChat("k", None), TypeError, "model"),
    (lambda: providers.GeminiChat("k", "m", base_url=1), TypeError, "base_url"),
    (lambda: providers.GeminiChat.vertex("p", 1, "t", "m"), TypeError, "location"),
    (lambda: providers.GeminiChat.vertex("p", "l", None, "m"), TypeError, "access_token"),
    (lambda: providers.GeminiChat.vertex("p", "l", "t"), TypeError, None),
    (lambda: providers.GeminiChat.vertex("p", "l", "t", "m", api_key="k"), TypeError, None),
])
def test_constructor_errors(make, exc, arg):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")


@pytest.mark.parametrize("hook", [42, lambda m, b: 1 / 0])
def test_failing_hook_does_not_stop_the_request(fake, hook):
    assert chat(fake, on_request=hook).invoke(USER)["text"] == "echo: hi"
    assert vertex(fake, on_request=hook).invoke(USER)["text"] == "echo: hi"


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
    fake.script(F.error(503, "busy"))
    assert model.invoke([{"role": "user", "content": "hi"}])["text"]
    assert len(fake.requests) == 2
