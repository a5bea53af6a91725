"""OpenAIChat and OpenAIResponses from Python against the OpenAI fake: message lists, invoke and its
response dict, the service's errors, the request hook, the presets and concurrent use."""

import json
import threading

import pytest

from corvane import providers
from openai_support import Reply, fake_mod as F, openai_fake, proxy_recorder  # noqa: F401

USER = [{"role": "user", "content": "hi"}]
URL_PART = {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}
B64_PART = {"type": "image", "image": {"media_type": "image/png", "data": "iVBORw0KGgo="}}


def chat(fake, **kw):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url, **kw)


def sent(fake):
    return fake.last_request().json()


class Dict(dict):
    pass


class List(list):
    pass


# ------------------------------------------------------------------------------ message lists


@pytest.mark.parametrize("messages, expected", [
    ([], []),
    ([{"role": "user", "content": ""}], [{"role": "user", "content": ""}]),
    ([{"role": "user", "content": []}], [{"role": "user", "content": ""}]),
    ([{"role": "system", "content": [{"type": "text", "text": "be "}, {"type": "text", "text": "brief"}]}],
     [{"role": "system", "content": "be brief"}]),
    ([{"role": "user", "content": [{"type": "text", "text": "look", "extra": 1}, URL_PART, B64_PART]}],
     [{"role": "user", "content": [
         {"type": "text", "text": "look"},
         {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}]}]),
    # tool_call_id, name and unknown keys are never read; the cache flag is not part of this format.
    ([{"role": "assistant", "content": "calling", "tool_calls": [{"id": "x"}], "cache": True},
      {"role": "tool", "content": "42", "tool_call_id": "call_1", "name": "calc", "cache": 1},
      {"role": "user", "content": "and?", "cache": "yes", "metadata": {}}],
     [{"role": "assistant", "content": "calling"}, {"role": "tool", "content": "42"},
      {"role": "user", "content": "and?"}]),
    (List([Dict(role="user", content=List([Dict(type="text", text="sub")]))]), [{"role": "user", "content": "sub"}]),
])
def test_message_lists_as_sent(openai_fake, messages, expected):
    chat(openai_fake).invoke(messages)
    assert sent(openai_fake)["messages"] == expected


@pytest.mark.parametrize("messages, exc, text", [
    (["hi"], ValueError, "message must be dict"),
    ([{"content": "x"}], ValueError, "missing 'role'"),
    ([{"role": 5, "content": "x"}], TypeError, None),
    ([{"role": "User", "content": "x"}], ValueError, "bad role: User"),
    ([{"role": "robot"}], ValueError, "bad role: robot"),  # the role is checked before the content
    ([{"role": "user"}], ValueError, "missing 'content'"),
    ([{"role": "assistant", "content": None}], ValueError, "'content' must be a string or list of part dicts"),
    ([{"role": "user", "content": ({"type": "text", "text": "x"},)}], ValueError,
     "'content' must be a string or list of part dicts"),
    ([{"role": "user", "content": ["x"]}], ValueError, "each content part must be a dict"),
    ([{"role": "user", "content": [{"text": "x"}]}], ValueError, "part missing 'type'"),
    ([{"role": "user", "content": [{"type": 1}]}], TypeError, None),
    ([{"role": "user", "content": [{"type": "image_url"}]}], ValueError, "image_url part missing 'image_url'"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": "https://x"}]}], ValueError,
     "'image_url' must be a dict"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": {}}]}], ValueError, "image_url missing 'url'"),
    ([{"role": "user", "content": [{"type": "image_url", "image_url": {"url": 1}}]}], TypeError, None),
    ([{"role": "user", "content": [{"type": "image"}]}], ValueError, "image part missing 'image'"),
    ([{"role": "user", "content": [{"type": "image", "image": []}]}], ValueError, "'image' must be a dict"),
    ([{"role": "user", "content": [{"type": "image", "image": {"data": "x"}}]}], ValueError,
     "image missing 'media_type'"),
    ([{"role": "user", "content": [{"type": "image", "image": {"media_type": "image/png"}}]}], ValueError,
     "image missing 'data'"),
    ([{"role": "user", "content": [{"type": "text"}]}], ValueError, "text part missing 'text'"),
    ([{"role": "user", "content": [{"type": "text", "text": None}]}], TypeError, None),
    ([{"role": "user", "content": [{"type": "input_audio"}]}], ValueError, "unknown part type: input_audio"),
    ([{"role": "user", "content": "\ud800"}], UnicodeEncodeError, None),
    # The first malformed message wins; nothing of the list is used.
    ([{"role": "user", "content": "a"}, {"role": "user", "content": "b"}, {"role": "x"}], ValueError, "bad role: x"),
])
def test_message_list_errors(openai_fake, messages, exc, text):
    model = chat(openai_fake)
    for call in (model.invoke, model.stream):
        with pytest.raises(exc) as info:
            call(messages)
        assert type(info.value) is exc
        if text is not None:
            assert str(info.value) == text  # raised as is, without an argument name
    assert openai_fake.requests == []


def test_message_changed_while_it_is_read(openai_fake):
    """Reading the cache flag can run Python code (the flag type's attribute lookups): a content
    that this code removes from the message is still read as it was, never as freed memory."""
    message = {"role": "user", "content": [{"type": "text", "text": "kept"}]}
    keep = []

    class DropsContent(type):
        def __getattribute__(cls, name):
            if message.pop("content", None) is not None:
                keep.append([1, 2, 3])  # a new list takes the freed one's place
            return type.__getattribute__(cls, name)

    class Flag(metaclass=DropsContent):
        pass

    message["cache"] = Flag()
    chat(openai_fake).invoke([message])
    assert sent(openai_fake)["messages"] == [{"role": "user", "content": "kept"}]


# ------------------------------------------------------------------------------------- invoke


def test_response_dict(openai_fake):
    openai_fake.script(Reply.json(F.chat_completion("Hello!", model="gpt-4o-2024-08-06", usage_=F.usage(12, 5))))
    r = chat(openai_fake).invoke(USER)
    assert r == {"text": "Hello!", "finish_reason": "stop",
                 "usage": {"prompt": 12, "completion": 5, "total": 17, "cache_creation": 0, "cache_read": 0},
                 "model": "gpt-4o"}  # the configured name, not the service's dated one
    assert list(r) == ["text", "finish_reason", "usage", "model"]
    assert list(r["usage"]) == ["prompt", "completion", "total", "cache_creation", "cache_read"]
    req = openai_fake.last_request()
    assert req.route == "/v1/chat/completions"
    assert req.header("Authorization") == "Bearer sk-test"
    assert req.header("Content-Type") == "application/json"
    assert req.header("OpenAI-Organization") is None
    assert req.body == b'{"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":false}'


@pytest.mark.parametrize("finish, expected", [
    ("stop", "stop"), ("length", "length"), ("tool_calls", "toolcalls"), ("function_call", "toolcalls"),
    ("content_filter", "contentfilter"), ("end_turn", "other"), (None, "stop"), ("absent", "stop"),
])
def test_finish_reasons(openai_fake, finish, expected):
    reply = F.chat_completion("x")
    if finish == "absent":
        del reply["choices"][0]["finish_reason"]
    else:
        reply["choices"][0]["finish_reason"] = finish
    openai_fake.script(Reply.json(reply))
    assert chat(openai_fake).invoke(USER)["finish_reason"] == expected


def test_tool_calls_both_ways(openai_fake):
    """The model asks for tools: the dict shows only the finish reason; the results go back as
    tool messages."""
    calls = [F.tool_call("call_1", "get_weather", {"city": "Paris"}), F.tool_call("call_2", "get_time", {})]
    openai_fake.script(Reply.json(F.chat_completion(None, tool_calls=calls)))
    model = chat(openai_fake)
    r = model.invoke([{"role": "user", "content": "weather and time in Paris?"}])
    assert (r["text"], r["finish_reason"]) == ("", "toolcalls")
    assert "tool_calls" not in r

    r = model.invoke([{"role": "user", "content": "weather and time in Paris?"},
                      {"role": "assistant", "content": ""},
                      {"role": "tool", "content": '{"temp": 21}', "tool_call_id": "call_1"},
                      {"role": "tool", "content": "12:00", "tool_call_id": "call_2"}])
    assert r["text"] == "echo: 12:00"
    assert sent(openai_fake)["messages"][2:] == [{"role": "tool", "content": '{"temp": 21}'},
                                                  {"role": "tool", "content": "12:00"}]


def test_lenient_reply_fields(openai_fake):
    odd = F.chat_completion("x")
    odd["choices"][0]["message"] = None
    odd["usage"] = {"prompt_tokens": 12, "completion_tokens": 5}
    openai_fake.script(Reply.json(odd))
    assert chat(openai_fake).invoke(USER) == {
        "text": "", "finish_reason": "stop", "model": "gpt-4o",
        "usage": {"prompt": 12, "completion": 5, "total": 0, "cache_creation": 0, "cache_read": 0}}


@pytest.mark.parametrize("kwargs, expected", [
    ({}, {}),
    ({"temperature": 0.7}, {"temperature": 0.699999988079071}),
    ({"temperature": 0, "max_tokens": 0}, {"temperature": 0.0, "max_tokens": 0}),
    ({"temperature": True}, {"temperature": 1.0}),
    ({"temperature": 5.0, "max_tokens": 4294967295}, {"temperature": 5.0, "max_tokens": 4294967295}),
    ({"temperature": float("nan")}, {"temperature": None}),
    ({"temperature": 1e39}, {"temperature": None}),  # beyond f32: infinity, which JSON writes as null
    ({"temperature": None, "max_tokens": None, "response_format": None}, {}),
    ({"response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": {"type": "object"}}}},
     {"response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": {"type": "object"}}}}),
    ({"response_format": Dict(type="json_object")}, {"response_format": {"type": "json_object"}}),
])
def test_invoke_options(openai_fake, kwargs, expected):
    chat(openai_fake).invoke(USER, **kwargs)
    body = sent(openai_fake)
    assert {k: v for k, v in body.items() if k not in ("messages", "model", "stream")} == expected
    if "temperature" in kwargs and isinstance(kwargs["temperature"], int):
        assert b'"temperature":' + (b"0.0" if kwargs["temperature"] == 0 else b"1.0") in openai_fake.last_request().body


class Half:
    def __float__(self):
        return 0.5


class Three:
    def __index__(self):
        return 3


def test_invoke_number_protocols(openai_fake):
    chat(openai_fake).invoke(USER, temperature=Half(), max_tokens=Three())
    body = sent(openai_fake)
    assert (body["temperature"], body["max_tokens"]) == (0.5, 3)


@pytest.mark.parametrize("args, kwargs, exc, arg", [
    ((tuple(USER),), {}, TypeError, "messages"),
    ((USER,), {"temperature": "hot"}, TypeError, "temperature"),
    ((USER,), {"max_tokens": 100.0}, TypeError, "max_tokens"),
    ((USER,), {"max_tokens": "5"}, TypeError, "max_tokens"),
    ((USER,), {"max_tokens": -1}, OverflowError, None),
    ((USER,), {"max_tokens": 4294967296}, OverflowError, None),
    ((USER,), {"response_format": [("type", "json_object")]}, TypeError, "response_format"),
    ((USER,), {"response_format": {1: "x"}}, TypeError, None),
    # A wrong response_format is found before a malformed message.
    (([{"role": "x"}],), {"response_format": "json"}, TypeError, "response_format"),
    ((), {}, TypeError, None),
    ((USER,), {"top_p": 1}, TypeError, None),
    ((USER, None, None, None, None), {}, TypeError, None),
    ((USER,), {"messages": USER}, TypeError, None),
])
def test_invoke_argument_errors(openai_fake, args, kwargs, exc, arg):
    with pytest.raises(exc) as info:
        chat(openai_fake).invoke(*args, **kwargs)
    assert type(info.value) is exc
    if arg is not None:
        assert str(info.value).startswith(f"argument '{arg}': ")
    elif exc is OverflowError:
        assert "max_tokens" not in str(info.value)
    assert openai_fake.requests == []


@pytest.mark.parametrize("reply, text", [
    (F.error(429, "Rate limit reached", headers=[("Retry-After", "20")]), "rate limited"),
    (Reply.text("<html><body>Not Found</body></html>", 404, "text/html"),
     "provider error: 404 Not Found: <html><body>Not Found</body></html>"),
    (Reply.text("upstream busy", 503), "provider error: 503 Service Unavailable: upstream busy"),
    (Reply.text("odd", 599), "provider error: 599 <unknown status code>: odd"),
    (Reply.text("no json here"), "provider error: decode: *"),
    (Reply.json({"choices": []}), "provider error: missing choices"),
    (Reply.json({"object": "chat.completion"}), "provider error: missing choices"),
    (Reply.json({"choices": [{}]}), "provider error: missing message"),
    (Reply.json({"choices": [{"finish_reason": "stop"}]}), "provider error: missing message"),
])
def test_service_errors(openai_fake, reply, text):
    openai_fake.script(reply)
    model = chat(openai_fake)
    with pytest.raises(RuntimeError) as info:
        model.invoke(USER)
    if text.endswith("*"):
        assert str(info.value).startswith(text[:-1])
    else:
        assert str(info.value) == text
    # A failed call leaves the object usable.
    assert model.invoke(USER)["text"] == "echo: hi"


def test_transport_errors(openai_fake):
    with pytest.raises(RuntimeError, match=r"^provider error: send: "):
        providers.OpenAIChat("k", "m", base_url="http://127.0.0.1:1/v1").invoke(USER)
    # The client's time-out (whole seconds) covers the wait for the reply head.
    openai_fake.script(Reply(fault="stall", before_head=True))
    with pytest.raises(RuntimeError, match=r"^provider error: send: "):
        chat(openai_fake, timeout_s=1).invoke(USER)


def test_url_and_key_used_as_given(openai_fake):
    providers.OpenAIChat("", "m", base_url=openai_fake.base_url + "/").invoke(USER)
    req = openai_fake.last_request()
    assert req.route == "/v1//chat/completions"
    assert req.header("Authorization") == "Bearer "
    # A key that would end its header line is refused before anything is sent.
    with pytest.raises(RuntimeError, match=r"^provider error: send: "):
        providers.OpenAIChat("sk\r\nX-Injected: 1", "m", base_url=openai_fake.base_url).invoke(USER)
    assert len(openai_fake.requests) == 1


# ---------------------------------------------------------------------------- construction


@pytest.mark.parametrize("kwargs, exc, arg", [
    ({"timeout_s": None}, TypeError, "timeout_s"),
    ({"timeout_s": 1.5}, TypeError, "timeout_s"),
    ({"timeout_s": -1}, OverflowError, None),
    ({"timeout_s": 2 ** 64}, OverflowError, None),
    ({"base_url": 5}, TypeError, "base_url"),
    ({"api_key": None}, TypeError, "api_key"),
    ({"model": b"gpt"}, TypeError, "model"),
])
def test_constructor_errors(kwargs, exc, arg):
    args = {"api_key": "k", "model": "m", **kwargs}
    with pytest.raises(exc) as info:
        providers.OpenAIChat(**args)
    assert type(info.value) is exc
    if arg:
        assert str(info.value).startswith(f"argument '{arg}': ")


def test_constructor_accepts(openai_fake):
    for timeout in (True, 0, 2 ** 64 - 1):
        providers.OpenAIChat("k", "m", timeout_s=timeout)
    assert repr(providers.OpenAIChat("k", "it's")) == "OpenAIChat(model='it's')"
    r = providers.OpenAIResponses("k", "gpt-4.1", None, 120, None, None, None)
    assert repr(r) == "OpenAIResponses(model='gpt-4.1')"
    for name in ("stream", "with_cache", "with_retry"):
        assert not hasattr(r, name)
    # A huge time-out is no limit at all, not an instant one.
    assert chat(openai_fake, timeout_s=2 ** 64 - 1).invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------- the hook


def test_request_hook(openai_fake):
    seen = []

    def hook(model, body):
        seen.append((model, json.loads(json.dumps(body))))
        body["model"] = "tampered"
        body["messages"].clear()
        return {"model": "other"}

    model = chat(openai_fake, on_request=hook)
    model.invoke(USER, temperature=0.5)
    assert seen == [("gpt-4o", sent(openai_fake))]
    assert sent(openai_fake)["model"] == "gpt-4o" and sent(openai_fake)["messages"] == USER
    list(model.stream(USER))
    assert len(seen) == 2 and seen[1] == ("gpt-4o", sent(openai_fake)) and seen[1][1]["stream"] is True


@pytest.mark.parametrize("hook", [42, lambda m, b: 1 / 0, lambda: None])
def test_failing_hook_does_not_stop_the_request(openai_fake, hook):
    assert chat(openai_fake, on_request=hook).invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------- Responses


def responses(fake, **kw):
    return providers.OpenAIResponses("sk-test", "gpt-4.1", base_url=fake.base_url, **kw)


def test_responses_request_and_reply(openai_fake):
    seen = []
    model = responses(openai_fake, instructions="be brief", previous_response_id="resp_1",
                      on_request=lambda m, b: seen.append(m))
    r = model.invoke([{"role": "system", "content": "sys"},
                      {"role": "user", "content": [{"type": "text", "text": "look"}, B64_PART]},
                      {"role": "assistant", "content": "seen"},
                      {"role": "tool", "content": "out"}], temperature=0.25, max_tokens=256)
    assert r == {"text": "echo: ", "finish_reason": "stop", "model": "gpt-4.1",
                 "usage": {"prompt": 11, "completion": 1, "total": 12, "cache_creation": 0, "cache_read": 0}}
    assert seen == ["gpt-4.1"]
    req = openai_fake.last_request()
    assert req.route == "/v1/responses"
    assert req.json() == {
        "model": "gpt-4.1", "instructions": "be brief", "previous_response_id": "resp_1",
        "temperature": 0.25, "max_output_tokens": 256,
        "input": [
            {"role": "system", "content": [{"type": "input_text", "text": "sys"}]},
            {"role": "user", "content": [{"type": "input_text", "text": "look"},
                                         {"type": "input_image", "image_url": "data:image/png;base64,iVBORw0KGgo="}]},
            {"role": "assistant", "content": [{"type": "output_text", "text": "seen"}]},
            {"type": "function_call_output", "call_id": "", "output": "out"}]}


@pytest.mark.parametrize("reply, expected", [
    (F.responses_reply(None, status="incomplete"), ("", "length")),
    (F.responses_reply("Sure.", function_calls=[{"call_id": "c1", "name": "f", "arguments": "{}"}]), ("Sure.", "toolcalls")),
    ({"output": [{"type": "message", "content": [{"type": "output_text", "text": "a"}]},
                 {"type": "message", "content": [{"type": "output_text", "text": "b"}]}]}, ("ab", "stop")),
])
def test_responses_replies(openai_fake, reply, expected):
    openai_fake.script(Reply.json(reply))
    r = responses(openai_fake).invoke(USER)
    assert (r["text"], r["finish_reason"]) == expected


def test_responses_errors(openai_fake):
    openai_fake.script(Reply.json({"id": "resp_x"}), Reply.text("bad", 400))
    model = responses(openai_fake)
    with pytest.raises(RuntimeError, match=r"^provider error: responses: missing output$"):
        model.invoke(USER)
    with pytest.raises(RuntimeError, match=r"^provider error: 400 Bad Request: bad$"):
        model.invoke(USER)
    with pytest.raises(TypeError):
        model.invoke(USER, response_format={"type": "json_object"})


# ---------------------------------------------------------------------------------- presets

KEYED_PRESETS = [
    ("xai_chat", "https://api.x.ai/v1"),
    ("groq_chat", "https://api.groq.com/openai/v1"),
    ("mistral_chat", "https://api.mistral.ai/v1"),
    ("deepseek_chat", "https://api.deepseek.com/v1"),
    ("together_chat", "https://api.together.xyz/v1"),
    ("fireworks_chat", "https://api.fireworks.ai/inference/v1"),
]


@pytest.mark.parametrize("name, default_url", KEYED_PRESETS + [("OpenAIChat", "https://api.openai.com/v1")])
def test_default_endpoints(proxy_recorder, name, default_url):
    model = getattr(providers, name)("sk-preset", "some-model")
    assert repr(model) == "OpenAIChat(model='some-model')"
    with pytest.raises(RuntimeError) as info:
        model.invoke(USER)
    # The client reached the proxy and says where it was going; nothing left this machine.
    assert str(info.value).startswith(f"provider error: send: {default_url}/chat/completions")
    host = default_url.split("/")[2]
    assert proxy_recorder.heads[-1].startswith(f"CONNECT {host}:443 ")


def test_ollama_default_endpoint(proxy_recorder):
    model = providers.ollama_chat("llama3.1")
    assert type(model) is providers.OpenAIChat and repr(model) == "OpenAIChat(model='llama3.1')"
    with pytest.raises(RuntimeError, match="502 Bad Gateway"):
        model.invoke(USER)
    head = proxy_recorder.heads[-1].split("\r\n")
    assert head[0] == "POST http://localhost:11434/v1/chat/completions HTTP/1.1"
    assert "Authorization: Bearer ollama" in head


@pytest.mark.parametrize("name", [n for n, _ in KEYED_PRESETS])
def test_presets_send_to_their_base_url(openai_fake, name):
    fn = getattr(providers, name)
    model = fn("sk-p", "m", base_url=openai_fake.url + "/custom/v1", timeout_s=30)
    assert model.invoke(USER)["text"] == "echo: hi"
    req = openai_fake.last_request()
    assert req.route == "/custom/v1/chat/completions"  # replaced wholesale: no preset path kept
    assert req.header("Authorization") == "Bearer sk-p"
    assert [d["type"] for d in model.stream(USER)][-1] == "done"
    with pytest.raises(TypeError, match="argument 'timeout_s'"):
        fn("k", "m", timeout_s=None)
    assert fn.__text_signature__ == "(api_key, model, base_url=None, timeout_s=120)"


def test_ollama_arguments(openai_fake):
    model = providers.ollama_chat("llama3.1", openai_fake.base_url)
    model.invoke(USER)
    assert openai_fake.last_request().header("Authorization") == "Bearer ollama"
    with pytest.raises(TypeError):
        providers.ollama_chat("m", api_key="k")
    assert providers.ollama_chat.__text_signature__ == "(model, base_url=None, timeout_s=120)"


# ------------------------------------------------------------------------------ concurrency


def test_threads_share_one_model(openai_fake):
    model = chat(openai_fake)
    failures = []

    def worker(t):
        for i in range(100):
            text = f"thread {t} call {i}"
            try:
                r = model.invoke([{"role": "user", "content": text}])
                if r["text"] != "echo: " + text:
                    failures.append(r)
            except Exception as e:  # noqa: BLE001 - every failure is collected and shown
                failures.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(openai_fake.requests) == 800


def test_calls_wait_together_without_the_lock(openai_fake):
    """Two invokes on one object are in flight at once (the fake holds both replies until both
    requests arrived), so neither holds the interpreter lock nor the object while waiting."""
    replies = [Reply.json(F.chat_completion("ok")) for _ in range(2)]
    for r in replies:
        r.wait_requests = 2
    openai_fake.script(*replies)
    model = chat(openai_fake)
    out = []
    t = threading.Thread(target=lambda: out.append(model.invoke(USER)))
    t.start()
    out.append(model.invoke(USER))
    t.join()
    assert [r["text"] for r in out] == ["ok", "ok"]
