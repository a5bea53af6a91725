"""BedrockChat (InvokeModel) and BedrockConverseChat (Converse) against the Bedrock fake, which checks
every request's signature with botocore: bodies as sent and as the hook sees them, replies, streams
and their errors, the requests the service accepts (":" and ARN model ids, session tokens, a proxy
prefix, many threads at once), and the constructors."""

import json
import threading

import pytest

from corvane import providers
from openai_support import proxy_recorder, stream_items  # noqa: F401
from tests.fakes import bedrock as B
from tests.fakes.base import Reply

USER = [{"role": "user", "content": "hi"}]
SYSTEM_USER = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]


@pytest.fixture()
def fake(fake_service):
    return fake_service(B.BedrockService)


def invoke_chat(fake, model_id="anthropic.claude-3-5-sonnet-20241022-v2:0", **kw):
    kw.setdefault("endpoint_override", fake.url)
    return providers.BedrockChat(kw.pop("key", B.ACCESS_KEY), kw.pop("secret", B.SECRET_KEY), "us-east-1", model_id, **kw)


def converse_chat(fake, model_id="meta.llama3-70b-instruct-v1:0", **kw):
    kw.setdefault("endpoint_override", fake.url)
    return providers.BedrockConverseChat(kw.pop("key", B.ACCESS_KEY), kw.pop("secret", B.SECRET_KEY), "us-east-1",
                                         model_id, **kw)


def sent(fake):
    return fake.last_request().json()


# ------------------------------------------------------------------------------------- bodies


@pytest.mark.parametrize("make, messages, kw, body", [
    (invoke_chat, SYSTEM_USER, {}, {
        "anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096,
        "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
        "system": [{"type": "text", "text": "be brief"}]}),
    (invoke_chat, [{"role": "system", "content": ""}, {"role": "user", "content": [
        {"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "https://x/c.png"}}], "cache": True}],
     {"temperature": 0.7, "max_tokens": 9}, {
        "anthropic_version": "bedrock-2023-05-31", "max_tokens": 9, "temperature": 0.699999988079071,
        "messages": [{"role": "user", "content": [
            {"type": "text", "text": "a"},
            {"type": "image", "source": {"type": "url", "url": "https://x/c.png"}, "cache_control": {"type": "ephemeral"}}]}]}),
    (converse_chat, SYSTEM_USER, {}, {
        "inferenceConfig": {"maxTokens": 4096},
        "messages": [{"role": "user", "content": [{"text": "hi"}]}], "system": [{"text": "be brief"}]}),
    (converse_chat, [{"role": "system", "content": ""}, {"role": "assistant", "content": ""},
                     {"role": "tool", "content": "42"}], {"temperature": 0.25, "max_tokens": 3}, {
        "inferenceConfig": {"maxTokens": 3, "temperature": 0.25},
        "messages": [{"role": "assistant", "content": []},
                     {"role": "user", "content": [{"toolResult": {"toolUseId": "", "content": [{"text": "42"}]}}]}],
        "system": []}),
])
def test_bodies_as_sent_and_as_the_hook_sees_them(fake, make, messages, kw, body):
    seen = []

    def hook(model_id, b):
        seen.append((model_id, json.loads(json.dumps(b))))
        b.clear()  # what the hook does never reaches the request

    model = make(fake, on_request=hook)
    model.invoke(messages, **kw)
    assert sent(fake) == body
    assert seen == [(repr(model).split("'")[1], body)]
    # The payload is the compact, key-sorted form, byte for byte what was signed.
    assert fake.last_request().body == json.dumps(body, separators=(",", ":"), sort_keys=True).encode()


def test_max_tokens_of_the_constructor(fake):
    invoke_chat(fake, max_tokens=0).invoke(USER)
    assert sent(fake)["max_tokens"] == 0
    converse_chat(fake, max_tokens=77).invoke(USER)
    assert sent(fake)["inferenceConfig"] == {"maxTokens": 77}


# ------------------------------------------------------------------------------------ replies


def usage(p, c, t, cc=0, cr=0):
    return {"prompt": p, "completion": c, "total": t, "cache_creation": cc, "cache_read": cr}


@pytest.mark.parametrize("make, reply, expected", [
    (invoke_chat, Reply.json(B.anthropic_message("Hello", stop_reason="stop_sequence", input_tokens=4, output_tokens=2,
                                                 extra_usage={"cache_read_input_tokens": 3})),
     ("Hello", "stop", usage(4, 2, 6, 0, 3))),
    (invoke_chat, Reply.json(B.anthropic_message("", tool_uses=[{"id": "t", "name": "f", "input": {}}], stop_reason="tool_use")),
     ("", "toolcalls", usage(10, 5, 15))),
    (invoke_chat, Reply.json({"content": "oops"}), "provider error: bedrock: missing content blocks"),
    (invoke_chat, B.error(429, "Too many requests", "ThrottlingException"), "rate limited"),
    (invoke_chat, B.error(400, "bad", "ValidationException"), 'provider error: 400 Bad Request: {"message":"bad"}'),
    (invoke_chat, Reply.text("not json"), "provider error: decode: "),
    (converse_chat, Reply.json(B.converse_reply("Hi", stop_reason="max_tokens",
                                                usage={"inputTokens": 1, "outputTokens": 2, "totalTokens": 5})),
     ("Hi", "length", usage(1, 2, 5))),
    (converse_chat, Reply.json({"output": {"message": {}}, "stopReason": "guardrail_intervened"}), ("", "other", usage(0, 0, 0))),
    (converse_chat, Reply.json({"usage": {}}), "provider error: converse: missing output"),
    (converse_chat, B.error(429, "slow", "ThrottlingException"), "rate limited"),
    (converse_chat, Reply(503, b"", [("Content-Length", "0")]), "provider error: 503 Service Unavailable: "),
])
def test_replies(fake, make, reply, expected):
    fake.script(reply)
    model = make(fake)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            model.invoke(USER)
        assert str(info.value).startswith(expected)
        return
    r = model.invoke(USER)
    assert (r["text"], r["finish_reason"], r["usage"]) == expected
    assert r["model"] == repr(model).split("'")[1]  # the configured id, not the service's


# ------------------------------------------------------------------------------------ streams


TOOL = [{"id": "tu_1", "name": "calc", "input": {"a": 1}}]


@pytest.mark.parametrize("frames, split, expected", [
    ([B.chunk_frame(e) for e in B.anthropic_stream_events(["Hel", "lo"], input_tokens=10, output_tokens=2)], 3, [
        {"type": "delta", "text": "Hel"}, {"type": "delta", "text": "lo"},
        {"type": "done", "text": "Hello", "finish_reason": "stop", "usage": {"prompt": 10, "completion": 2, "total": 12},
         "model": "m"}]),
    # A text block before the tool block: the tool block's index 1 is reported as call position 0.
    ([B.chunk_frame(e) for e in B.anthropic_stream_events(["x"], tool_uses=TOOL, stop_reason="tool_use")], None, [
        {"type": "delta", "text": "x"},
        {"type": "tool_call_delta", "index": 0, "arguments_delta": '{"a"'},
        {"type": "tool_call_delta", "index": 0, "arguments_delta": ":1}"},
        {"type": "done", "text": "x", "finish_reason": "toolcalls", "usage": {"prompt": 10, "completion": 2, "total": 12},
         "model": "m"}]),
    # Frames that are not chunks are skipped.
    ([B.event_frame("other", {}), B.chunk_frame({"type": "message_delta", "delta": {"stop_reason": "stop_sequence"}}),
      B.chunk_frame({"type": "ping"})], None, [
        {"type": "done", "text": "", "finish_reason": "other", "usage": {"prompt": 0, "completion": 0, "total": 0},
         "model": "m"}]),
    # An exception frame ends the stream with its error and no Done.
    ([B.chunk_frame({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "a"}}),
      B.exception_frame("modelStreamErrorException", "model failed")], 4, [
        {"type": "delta", "text": "a"},
        ("error", 'provider error: bedrock stream modelStreamErrorException: {"message":"model failed"}')]),
    ([B.error_frame("InternalFailure", "boom")], None, [("error", "provider error: bedrock stream InternalFailure: boom")]),
    ([B.encode_frame([B.encode_header("x", 1, "int")[:-5] + b"\x0a"])], None,
     [("error", "provider error: event-stream parse: BadHeaderType(10)")]),
    ([B.event_frame("chunk", {"bytes": "e30"})], None, [("error", "provider error: chunk base64: invalid length 3")]),
])
def test_invoke_stream(fake, frames, split, expected):
    fake.script(B.event_stream(frames, split=split))
    assert stream_items(invoke_chat(fake, model_id="m").stream(USER)) == expected
    assert fake.last_request().route == "/model/m/invoke-with-response-stream"


@pytest.mark.parametrize("reply, error", [
    (B.error(429, "slow down", "ThrottlingException"), 'provider error: bedrock stream 429 Too Many Requests: {"message":"slow down"}'),
    (B.error(403, B.SIGNATURE_MISMATCH, "InvalidSignatureException"), "provider error: bedrock stream 403 Forbidden: "),
])
def test_stream_refused(fake, reply, error):
    fake.script(reply)
    with pytest.raises(RuntimeError) as info:
        next(invoke_chat(fake).stream(USER))
    assert str(info.value).startswith(error)


def test_stream_calls_the_hook_once(fake):
    seen = []
    list(invoke_chat(fake, on_request=lambda m, b: seen.append(m)).stream(USER))
    assert seen == ["anthropic.claude-3-5-sonnet-20241022-v2:0"]


# ------------------------------------------------------------------ what the service accepts

ARN = "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.anthropic.claude-3-5-sonnet-20241022-v2:0"


@pytest.mark.parametrize("make, model_id, kw, route", [
    (invoke_chat, "anthropic.claude-3-haiku-20240307-v1:0", {},
     "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke"),
    (invoke_chat, ARN, {}, "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Ainference-profile/"
                           "us.anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke"),
    (converse_chat, "m", {"key": B.TEMP_ACCESS_KEY, "secret": B.TEMP_SECRET_KEY, "session_token": B.SESSION_TOKEN},
     "/model/m/converse"),
    (converse_chat, "a b/é", {"endpoint_override_prefix": "/proxy/v1/"}, "/model/a%20b/%C3%A9/converse"),
])
def test_requests_the_service_accepts(fake, make, model_id, kw, route):
    if "endpoint_override_prefix" in kw:
        kw["endpoint_override"] = fake.url + kw.pop("endpoint_override_prefix")
    model = make(fake, model_id=model_id, **kw)
    assert model.invoke(USER)["text"] == "echo: hi"
    assert fake.accepted == [(route, model_id)]
    req = fake.last_request()
    names = [k.lower() for k, _ in req.headers]
    assert names.index("content-type") < names.index("authorization") < names.index("x-amz-date") \
        < names.index("x-amz-content-sha256")
    assert req.header("x-amz-security-token") == kw.get("session_token")
    signed = req.header("authorization").split("SignedHeaders=")[1].split(",")[0]
    assert signed == "content-type;host;x-amz-content-sha256;x-amz-date" + (
        ";x-amz-security-token" if "session_token" in kw else "")


def test_eight_threads_at_once(fake):
    model = converse_chat(fake, model_id="amazon.nova-pro-v1:0")
    stream_model = invoke_chat(fake)
    errors, results = [], []

    def work(i):
        try:
            results.append(model.invoke([{"role": "user", "content": f"q{i}"}])["text"])
            results.append([x for x in stream_model.stream([{"role": "user", "content": f"s{i}"}])][-1]["text"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(results) == sorted([f"echo: q{i}" for i in range(8)] + [f"echo: s{i}" for i in range(8)])
    assert len(fake.accepted) == 16


@pytest.mark.parametrize("secret, token, error", [
    ("wrong", None, "provider error: 403 Forbidden: "),
])
def test_wrong_credentials_are_refused(fake, secret, token, error):
    with pytest.raises(RuntimeError) as info:
        invoke_chat(fake, secret=secret, session_token=token).invoke(USER)
    assert str(info.value).startswith(error) and B.SIGNATURE_MISMATCH in str(info.value)


@pytest.mark.parametrize("region", ["us-east-1.evil.example/x?", "", "eu west", "a@b"])
def test_region_that_is_no_dns_label_sends_nothing(proxy_recorder, region):  # noqa: F811
    seen = []
    model = providers.BedrockChat("k", "s", region, "m", on_request=lambda m, b: seen.append(m))
    with pytest.raises(RuntimeError) as info:
        model.invoke(USER)
    assert str(info.value).startswith(f"provider error: send: region `{region}` is not a DNS label")
    assert proxy_recorder.heads == []


@pytest.mark.parametrize("cls", [providers.BedrockChat, providers.BedrockConverseChat])
def test_default_endpoint_follows_the_region(proxy_recorder, cls):  # noqa: F811
    for region in ("us-west-2", "eu-central-1"):
        with pytest.raises(RuntimeError, match="^provider error: send: "):
            cls("k", "s", region, "m").invoke(USER)
        assert proxy_recorder.heads[-1].startswith(f"CONNECT bedrock-runtime.{region}.amazonaws.com:443 ")


# -------------------------------------------------------------------------------- constructors


def test_repr_and_positional_orders(fake):
    assert repr(providers.BedrockChat("k", "s", "r", "m")) == "BedrockChat(model_id='m')"
    assert repr(providers.BedrockConverseChat("k", "s", "r", "it's")) == "BedrockConverseChat(model='it's')"
    # Seventh position: endpoint_override then timeout_s for Converse, but timeout_s then max_tokens
    # for InvokeModel.
    model = providers.BedrockConverseChat(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m", None, fake.url, 30)
    assert model.invoke(USER)["text"] == "echo: hi"
    with pytest.raises(TypeError, match="timeout_s"):
        providers.BedrockChat(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m", None, fake.url, 30)
    model = providers.BedrockChat(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m", None, 30, 5, fake.url)
    model.invoke(USER)
    assert sent(fake)["max_tokens"] == 5
    assert not hasattr(providers.BedrockConverseChat, "stream")


@pytest.mark.parametrize("kw, exc, text", [
    ({"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ({"timeout_s": 1.5}, TypeError, "argument 'timeout_s'"),
    ({"timeout_s": -1}, OverflowError, None),
    ({"max_tokens": None}, TypeError, "argument 'max_tokens'"),
    ({"max_tokens": 4294967296}, OverflowError, None),
    ({"session_token": 5}, TypeError, "argument 'session_token'"),
    ({"endpoint_override": b"x"}, TypeError, "argument 'endpoint_override'"),
])
def test_constructor_errors(kw, exc, text):
    for cls in (providers.BedrockChat, providers.BedrockConverseChat):
        with pytest.raises(exc) as info:
            cls("k", "s", "r", "m", **kw)
        assert type(info.value) is exc
        if text:
            assert str(info.value).startswith(text)
        else:
            assert "argument" not in str(info.value)
    for ok in ({"timeout_s": True}, {"timeout_s": 0}, {"max_tokens": 0}, {"on_request": 42}):
        providers.BedrockChat("k", "s", "r", "m", **ok)


def test_hook_that_is_not_callable_does_not_fail_the_request(fake):
    assert converse_chat(fake, on_request=42).invoke(USER)["text"] == "echo: hi"
