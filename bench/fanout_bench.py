"""agents.batch_chat beside the official `openai` client's AsyncOpenAI (asyncio.gather with a
semaphore of the same size), 1,000 prompts at concurrency 64, against the same local OpenAI fake
(tests/fakes openai, in a process of its own).

Two settings:
- replies at once: throughput is what the clients themselves cost. The floor line is the fake's own
  limit, measured with the cheapest client (raw keep-alive sockets under asyncio, request bytes made
  once), so the figures show whether the fake is the limit.
- replies after a fixed 20 ms: both should come near ceil(1000/64) x 20 ms.

Run: .venv/bin/python bench/fanout_bench.py
"""
import asyncio
import json
import math
import os
import sys
import time

import openai

from corvane import agents, providers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from openai_bench import control, start_fake  # noqa: E402  (the OpenAI fake in a process of its own)

N = 1000
CONCURRENCY = 64
DELAY_S = 0.020
MESSAGES = [{"role": "user", "content": "Classify: the benchmark prompt."}]


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def corvane_batch(model):
    out = agents.batch_chat(model, [MESSAGES] * N, max_concurrency=CONCURRENCY)
    assert len(out) == N and all("text" in r for r in out), out[0]


def peer_batch(base):
    async def run():
        client = openai.AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)
        gate = asyncio.Semaphore(CONCURRENCY)

        async def one():
            async with gate:
                r = await client.chat.completions.create(model="gpt-4o", messages=MESSAGES)
                return r.choices[0].message.content

        out = await asyncio.gather(*(one() for _ in range(N)))
        await client.close()
        assert len(out) == N

    asyncio.run(run())


def floor_batch(port):
    """The fake's limit: CONCURRENCY raw keep-alive connections, each sending its share."""
    body = json.dumps({"model": "gpt-4o", "messages": MESSAGES}).encode()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Authorization: Bearer sk-bench\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    async def worker(count):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        for _ in range(count):
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            chunked = False
            for line in head.split(b"\r\n"):
                low = line.lower()
                if low.startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
                elif low.startswith(b"transfer-encoding:") and b"chunked" in low:
                    chunked = True
            if chunked:
                while True:
                    size = int((await reader.readline()).split(b";")[0], 16)
                    await reader.readexactly(size + 2)
                    if size == 0:
                        break
            else:
                await reader.readexactly(length)
        writer.close()

    async def run():
        shares = [N // CONCURRENCY + (1 if i < N % CONCURRENCY else 0) for i in range(CONCURRENCY)]
        await asyncio.gather(*(worker(s) for s in shares))

    asyncio.run(run())


def delayed_route(port):
    reply = json.dumps({"id": "chatcmpl-b", "object": "chat.completion", "created": 1, "model": "gpt-4o",
                        "choices": [{"index": 0, "message": {"role": "assistant", "content": "positive"},
                                     "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 6, "completion_tokens": 1, "total_tokens": 7}})
    half = len(reply) // 2  # sent as two chunks, DELAY_S apart (the "json" entry only sets the headers)
    control(port, "/__fake__/route", {"method": "POST", "path": "/v1/chat/completions",
                                      "reply": {"json": None, "chunks": [reply[:half], reply[half:]],
                                                "chunk_delay": DELAY_S}})


def report(title, floor, t_ours, t_peer, ideal=None):
    print(title)
    if ideal is not None:
        print(f"  ideal ceil({N}/{CONCURRENCY}) x {DELAY_S * 1000:.0f} ms:             {ideal * 1000:8.1f} ms")
    print(f"  raw sockets (the fake's floor):          {floor * 1000:8.1f} ms  {N / floor:8.0f} req/s")
    print(f"  corvane agents.batch_chat:               {t_ours * 1000:8.1f} ms  {N / t_ours:8.0f} req/s")
    print(f"  openai AsyncOpenAI + gather:             {t_peer * 1000:8.1f} ms  {N / t_peer:8.0f} req/s")
    print(f"  throughput ratio corvane/openai: {t_peer / t_ours:.2f}x"
          f"   corvane/floor: {floor / t_ours:.2f}x")


def main():
    proc, port = start_fake()
    try:
        base = f"http://127.0.0.1:{port}/v1"
        model = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=base)

        runs = 3
        floor = best_of(runs, lambda: floor_batch(port))
        t_ours = best_of(runs, lambda: corvane_batch(model))
        t_peer = best_of(runs, lambda: peer_batch(base))
        report(f"batch of {N} prompts, concurrency {CONCURRENCY}, replies at once (best of {runs})",
               floor, t_ours, t_peer)

        delayed_route(port)
        floor = best_of(runs, lambda: floor_batch(port))
        t_ours = best_of(runs, lambda: corvane_batch(model))
        t_peer = best_of(runs, lambda: peer_batch(base))
        report(f"batch of {N} prompts, concurrency {CONCURRENCY}, replies after {DELAY_S * 1000:.0f} ms "
               f"(best of {runs})", floor, t_ours, t_peer, math.ceil(N / CONCURRENCY) * DELAY_S)
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
