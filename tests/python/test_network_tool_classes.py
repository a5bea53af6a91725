"""The eleven network tool classes of corvane.tools: defaults that reach the wire (public endpoints
seen only through a recording proxy on 127.0.0.1), webhook presets, argument errors, fixed reprs,
and their places in the tool extractors."""

import pytest

from corvane.agents import tool_dispatch_concurrent
from corvane.tools import (BraveSearchTool, CachedTool, DalleImageTool, DuckDuckGoSearchTool, GmailSendTool,
                           HttpRequestTool, TavilyExtractTool, TavilySearchTool, TimeoutTool, TtsAudioTool, WebFetchTool,
                           WebhookTool, WhisperTranscribeTool)
from openai_support import openai_fake, proxy_recorder  # noqa: F401
from tool_support import call, error

SECRET = "sk-very-secret-123"


def every_tool(secret=SECRET):
    return [
        (BraveSearchTool(secret), "web_search", "BraveSearchTool()"),
        (TavilySearchTool(secret), "web_search", "TavilySearchTool()"),
        (TavilyExtractTool(secret), "web_extract", "TavilyExtractTool()"),
        (DuckDuckGoSearchTool(), "web_search", "DuckDuckGoSearchTool()"),
        (HttpRequestTool(), "http_request", "HttpRequestTool()"),
        (WebFetchTool(), "web_fetch", "WebFetchTool()"),
        (WebhookTool(f"https://hooks.test/services/{secret}"), "slack_notify", "WebhookTool(name='slack_notify')"),
        (GmailSendTool(secret), "gmail_send", "GmailSendTool()"),
        (TtsAudioTool(secret), "tts_speak", "TtsAudioTool()"),
        (DalleImageTool(secret), "image_generate", "DalleImageTool()"),
        (WhisperTranscribeTool(secret), "whisper_transcribe", "WhisperTranscribeTool()"),
    ]


def test_names_reprs_and_extractors():
    for tool, name, text in every_tool():
        assert (tool.name, repr(tool)) == (name, text)
        assert SECRET not in repr(tool)
        # Accepted by extract_tool (through the wrappers) and by the agents' list reader.
        assert TimeoutTool(tool, 5).name == name and repr(CachedTool(tool)) == "CachedTool(inner_size=0)"
    tools = [t for t, _, _ in every_tool()]
    out = tool_dispatch_concurrent(tools, [("nope", {})])
    assert out == [{"error": "other: unknown tool `nope`"}]


@pytest.mark.parametrize("tool, args, url", [
    (lambda: BraveSearchTool("k"), {"query": "q"}, "https://api.search.brave.com/res/v1/web/search"),
    (lambda: TavilySearchTool("k"), {"query": "q"}, "https://api.tavily.com/search"),
    (lambda: TavilyExtractTool("k"), {"urls": "u"}, "https://api.tavily.com/extract"),
    (lambda: DuckDuckGoSearchTool(), {"query": "q"}, "https://api.duckduckgo.com/"),
    (lambda: GmailSendTool("t"), {"to": "a", "subject": "s", "body": "b"},
     "https://gmail.googleapis.com/gmail/v1/users/me/messages/send"),
    (lambda: TtsAudioTool("k"), {"text": "t", "voice": "alloy", "output_path": "/nonexistent/x.mp3"},
     "https://api.openai.com/v1/audio/speech"),
    (lambda: DalleImageTool("k"), {"prompt": "p"}, "https://api.openai.com/v1/images/generations"),
])
def test_default_endpoints_reach_the_wire(proxy_recorder, tool, args, url):
    text = error(tool(), args)
    assert "send: " + url in text, text
    assert proxy_recorder.heads[-1].startswith(f"CONNECT {url.split('/')[2]}:443 ")


def test_whisper_default_endpoint(proxy_recorder, tmp_path):
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"x")
    assert "whisper send: https://api.openai.com/v1/audio/transcriptions" in error(
        WhisperTranscribeTool("k"), {"audio_path": str(audio)})


def test_defaults_on_the_wire(scripted_fake):
    from tests.fakes.base import Reply
    for tool in (WebFetchTool(), WebFetchTool(user_agent=None)):
        scripted_fake.script(Reply.text("<p>x</p>"))
        call(tool, {"url": scripted_fake.url})
        assert scripted_fake.last_request().header("User-Agent") == "corvane-web-fetch/0.1"
    methods = HttpRequestTool(allowed_methods=["get", "Post", "GET"])
    for method in ("get", "POST"):
        scripted_fake.script(Reply.text("ok"))
        assert call(methods, {"method": method, "url": scripted_fake.url})["status"] == 200
    assert error(methods, {"method": "put", "url": scripted_fake.url}) == \
        "invalid input: http_request: method `PUT` not in allowlist"
    assert error(HttpRequestTool(allowed_methods=[]), {"method": "GET", "url": "http://x"}) == \
        "invalid input: http_request: method `GET` not in allowlist"
    scripted_fake.script(Reply.text("ok"))
    assert call(HttpRequestTool(allowed_hosts=[]), {"method": "GET", "url": scripted_fake.url})["status"] == 200
    tavily = TavilySearchTool("k", base_url=scripted_fake.url, search_depth="anything")
    extract = TavilyExtractTool("k", base_url=scripted_fake.url)
    scripted_fake.script(Reply.json({}), Reply.json({}))
    call(tavily, {"query": "q"})
    assert scripted_fake.last_request().json()["search_depth"] == "anything"
    call(extract, {"urls": "u"})
    assert scripted_fake.last_request().json() == {"api_key": "k", "urls": ["u"], "extract_depth": "basic"}


def test_webhook_presets():
    assert WebhookTool("http://x").name == "slack_notify"
    assert WebhookTool("http://x", preset="discord").name == "discord_notify"
    assert WebhookTool("http://x", "generic", "hook").name == "hook"
    assert repr(WebhookTool("http://x", name="it's")) == "WebhookTool(name='it's')"
    assert WebhookTool("http://x", name="").name == ""
    for preset in ("Slack", " slack", "teams", ""):
        with pytest.raises(ValueError) as info:
            WebhookTool("http://x", preset=preset)
        assert str(info.value) == f"WebhookTool preset must be 'slack' | 'discord' | 'generic', got '{preset}'"


@pytest.mark.parametrize("make, exc, text", [
    (lambda: BraveSearchTool("k", timeout_s=2.5), TypeError, "argument 'timeout_s'"),
    (lambda: TtsAudioTool("k", timeout_s=-1), OverflowError, None),
    (lambda: WhisperTranscribeTool("k", max_file_size_bytes=-1), OverflowError, None),
    (lambda: DuckDuckGoSearchTool(timeout_s="20"), TypeError, "argument 'timeout_s'"),
    (lambda: HttpRequestTool(allowed_methods="GET"), TypeError, "argument 'allowed_methods'"),
    (lambda: HttpRequestTool(allowed_hosts=[1]), TypeError, "argument 'allowed_hosts'"),
    (lambda: WebFetchTool(strip_boilerplate=1), TypeError, "argument 'strip_boilerplate'"),
    (lambda: GmailSendTool(None), TypeError, "argument 'access_token'"),
    (lambda: WebhookTool("http://x", preset=None), TypeError, "argument 'preset'"),
    (lambda: TavilySearchTool("k", search_depth=None), TypeError, "argument 'search_depth'"),
    (lambda: DalleImageTool(b"k"), TypeError, "argument 'api_key'"),
    (lambda: WebFetchTool(user_agent="bad\nagent"), RuntimeError,
     "other: web_fetch build: the user agent holds a control character"),
    (lambda: TavilyExtractTool("k", search_depth="x"), TypeError, "unexpected keyword argument 'search_depth'"),
])
def test_constructor_errors(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    if text:
        assert text in str(info.value)


def test_secrets_stay_out_of_every_error(proxy_recorder, tmp_path):
    # Every keyed tool pointed at a public default and refused by the proxy: no error quotes the key.
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"x")
    calls = {"web_search": {"query": "q"}, "web_extract": {"urls": "u"}, "gmail_send": {"to": "a", "subject": "s", "body": "b"},
             "tts_speak": {"text": "t", "voice": "alloy", "output_path": str(tmp_path / "o.mp3")},
             "image_generate": {"prompt": "p"}, "whisper_transcribe": {"audio_path": str(audio)},
             "slack_notify": {"message": "m"}}
    for tool, name, _ in every_tool():
        if name in calls:
            text = error(tool, calls[name])
            assert SECRET not in text, text
