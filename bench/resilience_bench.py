"""Resilience layers beside their usual Python equivalents, against the same local OpenAI fake
(in a process of its own).

1. Added time per invoke of a retry + rate limit + timeout + fallback stack around OpenAIChat,
   beside the same stack around the official `openai` client: `tenacity` for retries, a Python
   token bucket behind an asyncio lock, `asyncio.wait_for` for the deadline and a loop over
   clients for the fallback. Each side's bare client is measured in the same run; the overhead
   is the stack's time above it.
   The same comparison without the network: the peer stack around an instant coroutine beside the
   native stack around an instant model (bench/resilience_bench.cpp, run from here when built).
2. Race latency with one inner stalled: RaceChat over a stalled and a live model beside an
   asyncio race (`asyncio.wait(FIRST_COMPLETED)` and cancelling the loser) over two clients.

Run: .venv/bin/python bench/resilience_bench.py
"""
import asyncio
import os
import re
import subprocess
import sys
import time

import openai
import tenacity

from corvane import providers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from openai_bench import MESSAGES, control, start_fake  # noqa: E402

N_CALLS = 2000
N_RACES = 300
MODEL = "gpt-4o"


def best_us(fn, n, rounds=5):
    for _ in range(50):
        fn()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


def best_us_async(loop, coro_fn, n, rounds=5):
    async def run(k):
        for _ in range(k):
            await coro_fn()

    loop.run_until_complete(run(50))
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        loop.run_until_complete(run(n))
        best = min(best, (time.perf_counter() - start) / n * 1e6)
    return best


class TokenBucket:
    """The Python bucket most stacks carry: refill by elapsed time, sleep for the missing part."""

    def __init__(self, rate, capacity):
        self.rate, self.capacity, self.tokens = rate, capacity, capacity
        self.last = time.monotonic()
        self.lock = asyncio.Lock()

    async def acquire(self):
        async with self.lock:
            now = time.monotonic()
            self.tokens = min(self.tokens + (now - self.last) * self.rate, self.capacity)
            self.last = now
            if self.tokens >= 1:
                self.tokens -= 1
                return
            await asyncio.sleep((1 - self.tokens) / self.rate)
            self.tokens, self.last = 0, time.monotonic()


def transient(e):
    return isinstance(e, (openai.RateLimitError, openai.APITimeoutError, openai.APIConnectionError,
                          openai.InternalServerError, asyncio.TimeoutError))


def peer_stack(primary, backup):
    bucket = TokenBucket(4294967295 / 60, 4294967295)
    retrying = tenacity.AsyncRetrying(stop=tenacity.stop_after_attempt(6),
                                      wait=tenacity.wait_random_exponential(multiplier=0.2, max=30),
                                      retry=tenacity.retry_if_exception(transient), reraise=True)

    async def one(client):
        async for attempt in retrying:
            with attempt:
                await bucket.acquire()
                return await client.chat.completions.create(model=MODEL, messages=MESSAGES)

    async def call():
        last = None
        for client in (primary, backup):
            try:
                return await asyncio.wait_for(one(client), 30)
            except Exception as e:  # noqa: BLE001
                if not transient(e):
                    raise
                last = e
        raise last

    return call


class InstantClient:
    """A client whose completions.create answers at once: the peer stack's own cost, no network."""

    class chat:  # noqa: N801
        class completions:  # noqa: N801
            @staticmethod
            async def create(**kw):
                return "ok"


def native_layers_ns():
    """(bare, stack) nanoseconds per call from the native benchmark, or None when it is not built."""
    exe = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "wheel", "bench",
                       "resilience_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    bare = float(re.search(r"^bare model\s+(\d+) ns", out, re.M).group(1))
    stack = float(re.search(r"^retry\+rate limit\+timeout\+fallback\s+(\d+) ns", out, re.M).group(1))
    return bare, stack


def layers_alone(loop):
    instant = InstantClient()
    bare = best_us_async(loop, lambda: instant.chat.completions.create(model=MODEL, messages=MESSAGES), 20000)
    stack = best_us_async(loop, peer_stack(instant, instant), 20000)
    print("the layers alone, around an instant model (best of 5)")
    print(f"  peer stack added:               {(stack - bare) * 1000:8.0f} ns/call")
    native = native_layers_ns()
    if native is None:
        print("  (build bench/resilience_bench.cpp for the native figure)")
        return
    added = native[1] - native[0]
    print(f"  corvane stack added:            {added:8.0f} ns/call")
    print(f"  ratio peer/corvane: {(stack - bare) * 1000 / added:.0f}x")


def main():
    proc, port = start_fake()
    loop = asyncio.new_event_loop()
    try:
        base = f"http://127.0.0.1:{port}/v1"
        control(port, "/__fake__/route", {"method": "POST", "path": "/slow/v1/chat/completions",
                                          "reply": {"fault": "stall", "before_head": True}})

        bare = providers.OpenAIChat("sk-bench", MODEL, base_url=base)
        primary = providers.OpenAIChat("sk-bench", MODEL, base_url=base)
        primary.with_retry()
        primary.with_rate_limit(4294967295)
        stack = providers.FallbackChat([providers.TimeoutChat(primary, 30000),
                                        providers.OpenAIChat("sk-bench", MODEL, base_url=base)])
        a_bare = openai.AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)
        a_primary = openai.AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)
        a_backup = openai.AsyncOpenAI(api_key="sk-bench", base_url=base, max_retries=0)
        peer_call = peer_stack(a_primary, a_backup)

        layers_alone(loop)
        # Interleaved rounds so that drift in the fake's speed hits both sides alike.
        t_bare = t_stack = p_bare = p_stack = float("inf")
        for _ in range(5):
            t_bare = min(t_bare, best_us(lambda: bare.invoke(MESSAGES), N_CALLS, 1))
            t_stack = min(t_stack, best_us(lambda: stack.invoke(MESSAGES), N_CALLS, 1))
            p_bare = min(p_bare, best_us_async(
                loop, lambda: a_bare.chat.completions.create(model=MODEL, messages=MESSAGES), N_CALLS, 1))
            p_stack = min(p_stack, best_us_async(loop, peer_call, N_CALLS, 1))
        o_ours, o_peer = t_stack - t_bare, p_stack - p_bare
        print(f"retry + rate limit + timeout + fallback over HTTP, {N_CALLS} calls, one caller (best of 5 rounds)")
        print(f"  corvane OpenAIChat bare:        {t_bare:8.1f} us/call")
        print(f"  corvane stack:                  {t_stack:8.1f} us/call  added {o_ours:7.1f} us")
        print(f"  openai AsyncOpenAI bare:        {p_bare:8.1f} us/call")
        print(f"  openai + tenacity + wait_for + bucket + fallback loop:"
              f" {p_stack:8.1f} us/call  added {o_peer:7.1f} us")
        print(f"  ratio of added time peer/corvane: "
              f"{o_peer / o_ours if o_ours > 0 else float('inf'):.1f}x; whole call {p_stack / t_stack:.2f}x")

        slow, fast = (providers.OpenAIChat("sk-bench", MODEL, base_url=f"http://127.0.0.1:{port}{p}/v1")
                      for p in ("/slow", ""))
        race = providers.RaceChat([slow, fast])
        s_client = openai.AsyncOpenAI(api_key="sk-bench", base_url=f"http://127.0.0.1:{port}/slow/v1",
                                      max_retries=0, timeout=60)

        async def peer_race():
            tasks = [asyncio.ensure_future(c.chat.completions.create(model=MODEL, messages=MESSAGES))
                     for c in (s_client, a_bare)]
            done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for t in pending:
                t.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
            return next(iter(done)).result()

        r_ours = best_us(lambda: race.invoke(MESSAGES), N_RACES, 3)
        r_peer = best_us_async(loop, peer_race, N_RACES, 3)
        print(f"race with one inner stalled, {N_RACES} calls (best of 3)")
        print(f"  corvane RaceChat:               {r_ours:8.1f} us/call  (bare call {t_bare:.1f})")
        print(f"  asyncio.wait over AsyncOpenAI:  {r_peer:8.1f} us/call  (bare call {p_bare:.1f})")
        print(f"  ratio peer/corvane: {r_peer / r_ours:.2f}x; added over the bare call "
              f"{(r_peer - p_bare) / max(r_ours - t_bare, 1e-9):.1f}x")
    finally:
        loop.close()
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
