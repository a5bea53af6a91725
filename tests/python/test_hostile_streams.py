"""Model replies from hostile servers on 127.0.0.1: a server-sent event line or event that never
ends, a body that never ends, an event-stream frame announcing 4 GiB or failing its checksum, an
error chunk in mid-stream and replies cut off before their end. Where memory is the point the client
runs in a child process under an address-space limit and reports how far its peak resident memory
grew; each server stops by itself after a few hundred MB or some seconds."""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

from corvane import providers
from tests.fakes import anthropic as A
from tests.fakes import bedrock as B
from tests.fakes import cohere as C
from tests.fakes import gemini as G
from tests.fakes import openai as O

USER = [{"role": "user", "content": "hi"}]
MiB = 1 << 20


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        more = conn.recv(65536)
        if not more:
            return
        body += more


class HostileServer:
    """Answers one connection with `head`, then the pieces `body()` yields, until they run out,
    `limit` bytes are sent, `seconds` have passed or the client hangs up."""

    def __init__(self, head, body, limit=400 * MiB, seconds=30.0):
        self.head, self.body, self.limit, self.seconds = head, body, limit, seconds
        self.sent = 0
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(seconds)
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        deadline = time.monotonic() + self.seconds
        try:
            conn, _ = self._sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(self.seconds)
            try:
                read_request(conn)
                conn.sendall(self.head)
                for piece in self.body():
                    if self.sent >= self.limit or time.monotonic() > deadline:
                        break
                    conn.sendall(piece)
                    self.sent += len(piece)
            except OSError:
                pass  # the client hung up

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._sock.close()
        self._thread.join(self.seconds + 5)


def forever(*pieces):
    def gen():
        yield from pieces[:-1]
        while True:
            yield pieces[-1]
    return gen


def chunked(piece):
    """HTTP/1.1 chunked framing of one piece."""
    return b"%x\r\n%s\r\n" % (len(piece), piece)


SSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
JSON_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
ERROR_HEAD = b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
EVENTS_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.amazon.eventstream\r\nConnection: close\r\n\r\n"

# The client, in a child process: makes the model, limits its address space to what it has now
# plus `bound` bytes, runs the call and prints the outcome and how many MiB its peak RSS grew.
CHILD = """
import json, resource, sys
from corvane import providers
url, bound = sys.argv[1], int(sys.argv[2])
USER = [{"role": "user", "content": "hi"}]
model = %s
def peak_mib():  # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) // 1024
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + bound, vm + bound))
before = peak_mib()
try:
    outcome = %s
except Exception as e:
    outcome = "%%s: %%s" %% (type(e).__name__, e)
print(json.dumps({"outcome": outcome, "grew": peak_mib() - before}))
"""

OPENAI = 'providers.OpenAIChat("sk-test", "gpt-4o", base_url=url)'
BEDROCK = 'providers.BedrockChat("AKID", "secret", "us-east-1", "m", endpoint_override=url)'
STREAM = '[item["type"] for item in model.stream(USER)]'
INVOKE = 'model.invoke(USER)["text"]'


def run_client(model, call, url, bound):
    env = {**os.environ, "MALLOC_ARENA_MAX": "2"}
    done = subprocess.run([sys.executable, "-c", CHILD % (model, call), url, str(bound)], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def frame_prelude(total, headers_length=0):
    lengths = struct.pack(">II", total, headers_length)
    return lengths + struct.pack(">I", zlib.crc32(lengths))


@pytest.mark.parametrize("head, body, model, call, bound, error, grew", [
    pytest.param(SSE_HEAD, forever(b"data: ", b"x" * MiB), OPENAI, STREAM, 1 << 30,
                 "RuntimeError: provider error: sse: Parse error: a line longer than the limit of 64 MiB "
                 "on a server-sent event line", 256, id="endless sse line"),
    pytest.param(SSE_HEAD, forever((b"data: " + b"y" * 1000 + b"\n") * 1000), OPENAI, STREAM, 1 << 30,
                 "RuntimeError: provider error: sse: Parse error: event data longer than the limit of 64 MiB "
                 "on one server-sent event", 256, id="endless sse event"),
    pytest.param(JSON_HEAD, forever(chunked(b"x" * MiB)), OPENAI, INVOKE, 2 << 30,
                 "response body over the limit of 512 MiB on a body read whole", 700, id="endless body"),
    pytest.param(ERROR_HEAD, forever(chunked(b"x" * MiB)), OPENAI, STREAM, 2 << 30,
                 "RuntimeError: provider error: 500 Internal Server Error: ", 700, id="endless error body"),
    # libcurl itself refuses a head over 300 KiB; trailers it would keep without end.
    pytest.param(b"HTTP/1.1 200 OK\r\n", forever((b"X-Pad: " + b"a" * 1000 + b"\r\n") * 1000), OPENAI, INVOKE,
                 1 << 30, "RuntimeError: provider error: send: ", 64, id="endless head"),
    pytest.param(JSON_HEAD, forever(chunked(b"{}") + b"0\r\n", (b"X-Trailer: " + b"a" * 1000 + b"\r\n") * 1000), OPENAI,
                 INVOKE, 1 << 30, "response header lines (heads and trailers) over the limit of 1 MiB", 64,
                 id="endless trailers"),
    pytest.param(EVENTS_HEAD, forever(frame_prelude(0xFFFFFFFF), b"\0" * MiB), BEDROCK, STREAM, 1 << 30,
                 "RuntimeError: provider error: event-stream parse: TooLarge(4294967295 bytes, over the limit "
                 "of 16 MiB on one message)", 64, id="4 GiB frame"),
])
def test_unbounded_replies_fail_within_their_limit(head, body, model, call, bound, error, grew):
    limit = 700 * MiB if bound > 1 << 30 else 400 * MiB
    with HostileServer(head, body, limit=limit) as server:
        report = run_client(model, call, server.url, bound)
    assert error in report["outcome"], report
    assert report["grew"] < grew, report
    assert server.sent < limit  # the client stopped reading; the server did not run dry


# ------------------------------------------------------------------ error chunks and cut-off replies

CUT = "provider error: stream ended before the reply finished"


def openai_model(fake_service):
    fake = fake_service(O.OpenAIService)
    return fake, providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)


def anthropic_model(fake_service):
    fake = fake_service(A.AnthropicService)
    return fake, providers.AnthropicChat("sk-ant-test", "claude-x", base_url=fake.base_url)


def gemini_model(fake_service):
    fake = fake_service(G.GeminiService)
    return fake, providers.GeminiChat("gm-key", "gemini-x", base_url=fake.url)


def cohere_model(fake_service):
    fake = fake_service(C.CohereService)
    return fake, providers.CohereChat("co-test", "command-r-plus", base_url=fake.url)


def bedrock_model(fake_service):
    fake = fake_service(B.BedrockService)
    return fake, providers.BedrockChat(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m", endpoint_override=fake.url)


def drain(stream):
    out = []
    try:
        for item in stream:
            out.append(item["type"])
    except RuntimeError as e:
        out.append(str(e))
    return out


OPENAI_CHUNKS = O.chat_chunks(["He", "llo"])  # the last one carries the finish reason
ANTHROPIC_EVENTS = A.stream_events([A.text("Hello")])  # ... message_delta, message_stop
GEMINI_CHUNKS = G.stream_chunks(["He", "llo"])  # the last one carries the finish reason
COHERE_EVENTS = C.chat_events(["He", "llo"])  # ... message-end
BEDROCK_FRAMES = [B.chunk_frame(e) for e in B.anthropic_stream_events(["He", "llo"])]  # ... message_delta, message_stop
WHOLE = ["delta", "delta", "done"]


@pytest.mark.parametrize("make, reply, expected", [
    # Without [DONE]: whole when a finish reason came, cut off otherwise.
    pytest.param(openai_model, O.sse(OPENAI_CHUNKS), WHOLE, id="openai whole"),
    pytest.param(openai_model, O.sse(OPENAI_CHUNKS, done=False), WHOLE, id="openai finish reason, no [DONE]"),
    pytest.param(openai_model, O.sse(OPENAI_CHUNKS[:-1], done=False), ["delta", "delta", CUT], id="openai cut"),
    pytest.param(openai_model, O.sse([], done=False), [CUT], id="openai empty"),
    # Without message_stop: whole when message_delta gave the stop reason.
    pytest.param(anthropic_model, A.sse(ANTHROPIC_EVENTS), WHOLE, id="anthropic whole"),
    pytest.param(anthropic_model, A.sse(ANTHROPIC_EVENTS[:-1]), WHOLE, id="anthropic stop reason, no message_stop"),
    pytest.param(anthropic_model, A.sse(ANTHROPIC_EVENTS[:-2]), ["delta", "delta", CUT], id="anthropic cut"),
    pytest.param(anthropic_model, A.sse([]), [CUT], id="anthropic empty"),
    pytest.param(gemini_model, G.sse(GEMINI_CHUNKS), WHOLE, id="gemini whole"),
    pytest.param(gemini_model, G.sse(GEMINI_CHUNKS[:-1]), ["delta", "delta", CUT], id="gemini cut"),
    pytest.param(gemini_model, G.sse([]), [CUT], id="gemini empty"),
    pytest.param(cohere_model, C.sse(COHERE_EVENTS), WHOLE, id="cohere whole"),
    pytest.param(cohere_model, C.sse(COHERE_EVENTS[:-1]), ["delta", "delta", CUT], id="cohere cut"),
    # InvokeModel: no stop event, or a last frame the body cut short.
    pytest.param(bedrock_model, B.event_stream(BEDROCK_FRAMES), WHOLE, id="bedrock whole"),
    pytest.param(bedrock_model, B.event_stream(BEDROCK_FRAMES[:-1]), WHOLE, id="bedrock stop reason, no message_stop"),
    pytest.param(bedrock_model, B.event_stream(BEDROCK_FRAMES[:-2]), ["delta", "delta", CUT], id="bedrock cut"),
    pytest.param(bedrock_model, B.event_stream(BEDROCK_FRAMES[:-1] + [BEDROCK_FRAMES[-1][:20]]),
                 ["delta", "delta", CUT], id="bedrock partial last frame"),
    pytest.param(bedrock_model, B.event_stream([]), [CUT], id="bedrock empty"),
])
def test_cut_off_replies_end_with_an_error(fake_service, make, reply, expected):
    fake, model = make(fake_service)
    fake.script(reply)
    assert drain(model.stream(USER)) == expected


@pytest.mark.parametrize("error, text", [
    ({"message": "The server had an error while processing your request.", "type": "server_error"},
     "The server had an error while processing your request."),
    ("rate limit reached", "rate limit reached"),
    ({"code": 500}, '{"code":500}'),
])
def test_error_chunk_ends_the_stream(fake_service, error, text):
    fake, model = openai_model(fake_service)
    fake.script(O.sse([OPENAI_CHUNKS[1], {"error": error}, OPENAI_CHUNKS[-1]]))
    assert drain(model.stream(USER)) == ["delta", f"provider error: openai stream error: {text}"]


def flip(frame, at):
    return frame[:at] + bytes([frame[at] ^ 0x01]) + frame[at + 1:]


@pytest.mark.parametrize("bad, error", [
    (flip(BEDROCK_FRAMES[3], 3), "BadPreludeCrc"),  # a length byte
    (flip(BEDROCK_FRAMES[3], 9), "BadPreludeCrc"),  # the prelude's checksum itself
    (flip(BEDROCK_FRAMES[3], 40), "BadMessageCrc"),  # a header or payload byte
    (flip(BEDROCK_FRAMES[3], len(BEDROCK_FRAMES[3]) - 1), "BadMessageCrc"),
])
def test_frames_failing_a_checksum_end_the_stream(fake_service, bad, error):
    fake, model = bedrock_model(fake_service)
    fake.script(B.event_stream(BEDROCK_FRAMES[:3] + [bad] + BEDROCK_FRAMES[4:]))
    assert drain(model.stream(USER)) == ["delta", f"provider error: event-stream parse: {error}"]
