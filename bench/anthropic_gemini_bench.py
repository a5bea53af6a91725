"""AnthropicChat beside the official `anthropic` client and GeminiChat beside `google-genai`, each
pair against the same local fake.

The fakes run in processes of their own (tests/fakes anthropic, tests/fakes gemini), so no client
shares an interpreter lock with a server. Figures, as in openai_bench.py:
- invoke: time per call, one caller, keep-alive connection. A bare socket client sending the same
  request gives the floor (the fake's own cost); "overhead" is a client's time above that floor.
- stream: items per second while iterating one streamed answer of many text deltas.

Run: .venv/bin/python bench/anthropic_gemini_bench.py
"""
import json
import os
import socket
import subprocess
import sys

import anthropic
from google import genai
from google.genai import types

from corvane import providers
from openai_bench import control, events_per_s, per_call_us

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_CALLS = 2000
N_CHUNKS = 20000
MESSAGES = [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Say hello to the benchmark."}]


def start_fake(name):
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes"), name, "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def raw_caller(port, path, body, headers=b""):
    """The cheapest client: one keep-alive socket, the request bytes made once, the reply read up
    to its Content-Length and parsed. What remains of its time is the fake's."""
    body = json.dumps(body).encode()
    request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n%s"
               b"Content-Length: %d\r\n\r\n%s" % (path.encode(), headers, len(body), body))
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


def report(title, floor, ours, peer, peer_name):
    o_ours, o_peer = ours - floor, peer - floor
    print(title)
    print(f"  bare socket POST (the fake's floor):     {floor:8.1f} us/call")
    print(f"  corvane:                                 {ours:8.1f} us/call  overhead {o_ours:7.1f} us")
    print(f"  {peer_name:<40} {peer:8.1f} us/call  overhead {o_peer:7.1f} us")
    print(f"  ratio {peer_name.split()[0]}/corvane: total {peer / ours:.2f}x, overhead "
          f"{o_peer / o_ours if o_ours > 0 else float('inf'):.2f}x")


def anthropic_stream_events(n):
    def e(name, data):
        return {"event": name, "data": json.dumps(data)}
    events = [e("message_start", {"type": "message_start", "message": {
        "id": "msg_b", "type": "message", "role": "assistant", "model": "claude-x", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}}),
        e("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})]
    events += [e("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": f"w{i} "}}) for i in range(n)]
    events += [e("content_block_stop", {"type": "content_block_stop", "index": 0}),
               e("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                   "usage": {"output_tokens": n}}),
               e("message_stop", {"type": "message_stop"})]
    return events


def gemini_stream_events(n):
    def chunk(text, finish=None):
        c = {"content": {"parts": [{"text": text}], "role": "model"}, "index": 0}
        if finish:
            c["finishReason"] = finish
        return {"candidates": [c], "usageMetadata": {"promptTokenCount": 10, "totalTokenCount": 10},
                "modelVersion": "gemini-x"}
    datas = [chunk(f"w{i} ") for i in range(n)] + [chunk("", "STOP")]
    return [f"data: {json.dumps(d)}\r\n\r\n" for d in datas]


def bench_anthropic():
    proc, port = start_fake("anthropic")
    try:
        base = f"http://127.0.0.1:{port}"
        ours = providers.AnthropicChat("sk-bench", "claude-x", base_url=base + "/v1", max_tokens=256)
        peer = anthropic.Anthropic(api_key="sk-bench", base_url=base, max_retries=0)
        body = {"model": "claude-x", "max_tokens": 256, "stream": False, "system": [{"type": "text", "text": "You are terse."}],
                "messages": [{"role": "user", "content": [{"type": "text", "text": "Say hello to the benchmark."}]}]}
        floor = per_call_us(raw_caller(port, "/v1/messages", body,
                                       b"x-api-key: sk-bench\r\nanthropic-version: 2023-06-01\r\n"), N_CALLS)
        t_ours = per_call_us(lambda: ours.invoke(MESSAGES), N_CALLS)
        t_peer = per_call_us(lambda: peer.messages.create(model="claude-x", max_tokens=256, system="You are terse.",
                                                          messages=MESSAGES[1:]), N_CALLS)
        report(f"AnthropicChat.invoke, {N_CALLS} calls, one caller (best of 3)", floor, t_ours, t_peer,
               "anthropic messages.create:")

        spec = {"sse": anthropic_stream_events(N_CHUNKS)}

        def ours_stream():
            control(port, "/__fake__/script", [spec])
            return ours.stream(MESSAGES)

        def peer_stream():
            control(port, "/__fake__/script", [spec])
            return peer.messages.create(model="claude-x", max_tokens=256, messages=MESSAGES[1:], stream=True)

        e_ours = events_per_s(ours_stream, N_CHUNKS)
        e_peer = events_per_s(peer_stream, N_CHUNKS)
        print(f"AnthropicChat.stream, {N_CHUNKS} text deltas in one answer (best of 3)")
        print(f"  corvane ChatStream:                      {e_ours:10.0f} items/s")
        print(f"  anthropic Stream[RawMessageStreamEvent]: {e_peer:10.0f} items/s")
        print(f"  ratio corvane/anthropic: {e_ours / e_peer:.2f}x")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def bench_gemini():
    proc, port = start_fake("gemini")
    try:
        base = f"http://127.0.0.1:{port}"
        ours = providers.GeminiChat("gm-bench", "gemini-x", base_url=base)
        peer = genai.Client(api_key="gm-bench", http_options=types.HttpOptions(base_url=base, api_version="v1beta"))
        body = {"system_instruction": {"parts": [{"text": "You are terse."}]},
                "contents": [{"role": "user", "parts": [{"text": "Say hello to the benchmark."}]}]}
        floor = per_call_us(raw_caller(port, "/v1beta/models/gemini-x:generateContent?key=gm-bench", body), N_CALLS)
        config = types.GenerateContentConfig(system_instruction="You are terse.")
        t_ours = per_call_us(lambda: ours.invoke(MESSAGES), N_CALLS)
        t_peer = per_call_us(lambda: peer.models.generate_content(model="gemini-x", contents="Say hello to the benchmark.",
                                                                  config=config), N_CALLS)
        report(f"GeminiChat.invoke, {N_CALLS} calls, one caller (best of 3)", floor, t_ours, t_peer,
               "google-genai generate_content:")

        spec = {"sse": gemini_stream_events(N_CHUNKS)}

        def ours_stream():
            control(port, "/__fake__/script", [spec])
            return ours.stream(MESSAGES)

        def peer_stream():
            control(port, "/__fake__/script", [spec])
            return peer.models.generate_content_stream(model="gemini-x", contents="Say hello to the benchmark.")

        e_ours = events_per_s(ours_stream, N_CHUNKS)
        e_peer = events_per_s(peer_stream, N_CHUNKS)
        print(f"GeminiChat.stream, {N_CHUNKS} text chunks in one answer (best of 3)")
        print(f"  corvane ChatStream:                      {e_ours:10.0f} items/s")
        print(f"  google-genai generate_content_stream:    {e_peer:10.0f} items/s")
        print(f"  ratio corvane/google-genai: {e_ours / e_peer:.2f}x")
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    bench_anthropic()
    bench_gemini()
