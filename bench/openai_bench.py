"""OpenAIChat beside the official `openai` client, against the same local OpenAI fake.

The fake runs in a process of its own (tests/fakes openai), so neither client shares an
interpreter lock with the server. Figures:
- invoke: time per call, one caller, keep-alive connection. A bare socket client sending the same
  request gives the floor (the fake's own cost); "overhead" is a client's time above that floor.
- stream: events per second while iterating one streamed answer of many chunks.

Run: .venv/bin/python bench/openai_bench.py
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import time

import openai

from corvane import providers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_CALLS = 2000
N_CHUNKS = 20000
MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Say hello to the benchmark."}]


def start_fake():
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes"), "openai", "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def control(port, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    assert c.getresponse().read()
    c.close()


def per_call_us(fn, n):
    for _ in range(50):
        fn()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


def raw_caller(port):
    """The cheapest client: one keep-alive socket, the request bytes made once, the reply read up
    to its Content-Length and parsed. What remains of its time is the fake's."""
    body = json.dumps({"model": "gpt-4o", "messages": MESSAGES, "stream": False}).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Authorization: Bearer sk-bench\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call():
        sock.sendall(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
        while len(rest) < length:
            rest += sock.recv(65536)
        json.loads(rest)

    return call


def stream_body(n):
    """An SSE body of n one-word deltas in the service's chunk shape, and [DONE]."""
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-b", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o",
                "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]}
    events = [{"data": json.dumps(chunk({"role": "assistant", "content": ""}))}]
    events += [{"data": json.dumps(chunk({"content": f"w{i} "}))} for i in range(n)]
    events += [{"data": json.dumps(chunk({}, "stop"))}, {"data": "[DONE]"}]
    return events


def events_per_s(make_iter, expected):
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        count = sum(1 for _ in make_iter())
        elapsed = time.perf_counter() - start
        assert count >= expected, count
        best = max(best, count / elapsed)
    return best


def main():
    proc, port = start_fake()
    try:
        base = f"http://127.0.0.1:{port}/v1"
        ours = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=base)
        peer = openai.OpenAI(api_key="sk-bench", base_url=base, max_retries=0)

        floor = per_call_us(raw_caller(port), N_CALLS)
        t_ours = per_call_us(lambda: ours.invoke(MESSAGES), N_CALLS)
        t_peer = per_call_us(lambda: peer.chat.completions.create(model="gpt-4o", messages=MESSAGES), N_CALLS)
        o_ours, o_peer = t_ours - floor, t_peer - floor

        print(f"invoke, {N_CALLS} calls, one caller (best of 3)")
        print(f"  bare socket POST (the fake's floor):     {floor:8.1f} us/call")
        print(f"  corvane OpenAIChat.invoke:               {t_ours:8.1f} us/call  overhead {o_ours:7.1f} us")
        print(f"  openai chat.completions.create:          {t_peer:8.1f} us/call  overhead {o_peer:7.1f} us")
        print(f"  ratio openai/corvane: total {t_peer / t_ours:.2f}x, overhead "
              f"{o_peer / o_ours if o_ours > 0 else float('inf'):.2f}x")

        events = stream_body(N_CHUNKS)
        spec = {"sse": events}

        def ours_stream():
            control(port, "/__fake__/script", [spec])
            return ours.stream(MESSAGES)

        def peer_stream():
            control(port, "/__fake__/script", [spec])
            return peer.chat.completions.create(model="gpt-4o", messages=MESSAGES, stream=True)

        e_ours = events_per_s(ours_stream, N_CHUNKS)
        e_peer = events_per_s(peer_stream, N_CHUNKS)
        print(f"stream, {N_CHUNKS} deltas in one answer (best of 3)")
        print(f"  corvane ChatStream:                      {e_ours:10.0f} events/s")
        print(f"  openai Stream[ChatCompletionChunk]:      {e_peer:10.0f} events/s")
        print(f"  ratio corvane/openai: {e_ours / e_peer:.2f}x")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
