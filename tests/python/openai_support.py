"""Fixtures and helpers for the OpenAI tests, on the session's OpenAI fake (tests/fakes/openai.py)."""

import threading
import time

import pytest

# By package path: a bare "openai" is the official client.
from tests.fakes import openai as fake_mod
from tests.fakes.base import Reply

__all__ = ["ProxyRecorder", "Reply", "dripped_text", "dripping_chat", "fake_mod", "openai_fake", "openai_fake_keyed",
           "late_and_early_errors", "proxy_recorder", "stalled_and_fast", "stream_items"]


@pytest.fixture()
def openai_fake(fake_service):
    """The session's OpenAI fake, with its script and request log cleared."""
    return fake_service(fake_mod.OpenAIService)


@pytest.fixture()
def openai_fake_keyed():
    """An OpenAI fake of its own that answers 401 unless the bearer token is sk-right."""
    with fake_mod.OpenAIService(api_key="sk-right") as fake:
        yield fake


class ProxyRecorder:
    """An HTTP proxy on 127.0.0.1 that records each request head and refuses it with 502, so a
    client aimed at a public endpoint shows where it would have gone without leaving the machine."""

    def __init__(self):
        import socket

        self.heads: list[str] = []
        self._srv = socket.socket()
        self._srv.bind(("127.0.0.1", 0))
        self._srv.listen(16)
        self.url = f"http://127.0.0.1:{self._srv.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._srv.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(4096)
                    if not more:
                        break
                    data += more
                self.heads.append(data.split(b"\r\n\r\n")[0].decode("latin-1"))
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def close(self):
        self._srv.close()


@pytest.fixture()
def proxy_recorder(monkeypatch):
    """Routes the HTTP client through a ProxyRecorder (through the standard proxy variables)."""
    proxy = ProxyRecorder()
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        monkeypatch.setenv(var, proxy.url)
    for var in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)
    yield proxy
    proxy.close()


def dripped_text(pieces):
    """The text a dripping chat stream of `pieces` pieces answers (see dripping_chat)."""
    return "".join(f"p{i} " for i in range(pieces))


def dripping_chat(request):
    """A route for the chat endpoint: a streamed request whose last message is "drip N S" is answered
    with the N pieces of dripped_text(N), each sent on its own, spread over S seconds; any other
    request goes on to the fake's usual answer."""
    import json

    from tests.fakes.base import sse_encode

    body = request.json()
    words = str(body["messages"][-1].get("content", "")).split()
    if not body.get("stream") or len(words) != 3 or words[0] != "drip":
        return None
    pieces, seconds = int(words[1]), float(words[2])
    events = [{"data": json.dumps(c)} for c in fake_mod.chat_chunks([f"p{i} " for i in range(pieces)])]
    events.append({"data": "[DONE]"})
    return Reply(200, b"", [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
                 chunks=[sse_encode(e) for e in events], chunk_delay=seconds / len(events))


def stream_items(stream):
    """Every item of a chat model's stream, and a RuntimeError that ends it as ("error", text)."""
    out = []
    while True:
        try:
            out.append(next(stream))
        except StopIteration:
            return out
        except RuntimeError as e:
            out.append(("error", str(e)))


def stalled_and_fast(fast_reply):
    """Handlers for a race, (stalled, fast): the first never answers; the second gives
    `fast_reply(request)` only once the stalled request is in flight, so that the race is won
    while there is a request to drop, however late a busy machine sends it. Each race may use
    them again."""
    stalled_sent = threading.Event()

    def stalled(request):
        stalled_sent.set()
        return Reply(fault="stall", before_head=True)

    def fast(request):
        stalled_sent.wait(60)
        stalled_sent.clear()
        return fast_reply(request)

    return stalled, fast


def late_and_early_errors(late_error):
    """Handlers for a race whose members all fail, (late, early): the early one fails at once; the
    late one answers `late_error` half a second after the early one went out, so it is later by
    far even when the early request is sent late on a busy machine. Each race may use them again."""
    early_sent = threading.Event()

    def early(request):
        early_sent.set()
        return fake_mod.error(400, "early")

    def late(request):
        early_sent.wait(60)
        time.sleep(0.5)
        early_sent.clear()
        return late_error

    return late, early
