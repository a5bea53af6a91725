"""HTTP from Python: corvane's native client beside urllib, http.client and httpx.

All clients send the same chat-completions request to the same local fake (its own process) and
parse the JSON reply. corvane goes through OpenAIChat.invoke (request building, the native HTTP
engine with the interpreter lock released, reply parsing, the response dict). Figures:
- latency: time per call for one caller on a keep-alive connection (urllib opens a connection per call,
  as it does for its users);
- throughput: calls per second from 16 Python threads sharing one client object.

Then, against nginx serving a fixed reply (bench/fixed_server.py; not the bottleneck):
- throughput of OpenAIChat.invoke from 16 threads beside http.client (one connection per thread),
  with the CPU time of corvane's HTTP engine thread per request;
- a streamed reply of 2,000 events: ChatStream events/s beside the plain-Python floor (read the
  whole body with http.client, split the events, json.loads each one).

Run: .venv/bin/python bench/http_py_bench.py [--fixed-only]
"""
import concurrent.futures
import glob
import http.client
import json
import statistics
import sys
import time
import urllib.request

import httpx

from corvane import providers
from fixed_server import fixed_server, skipped_without_nginx
from openai_bench import start_fake  # the OpenAI fake in a process of its own

MESSAGES = [{"role": "user", "content": "Say hello to the benchmark."}]
BODY = json.dumps({"model": "gpt-4o", "messages": MESSAGES, "stream": False}).encode()
HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer sk-bench"}
N = 1500
THREADS = 16


def latency_us(call, n=N):
    for _ in range(50):
        call()
    start = time.perf_counter()
    for _ in range(n):
        call()
    return (time.perf_counter() - start) / n * 1e6


def throughput(make_call, n=N * 2):
    calls = [make_call() for _ in range(THREADS)]
    per_thread = n // THREADS

    def run(call):
        for _ in range(per_thread):
            call()

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        start = time.perf_counter()
        list(pool.map(run, calls))
        return per_thread * THREADS / (time.perf_counter() - start)


def engine_cpu_ns():
    """CPU time so far of corvane's HTTP engine threads (named corvane-http), summed."""
    total = 0
    for task in glob.glob("/proc/self/task/*"):
        try:
            with open(task + "/comm") as f:
                if f.read().strip() != "corvane-http":
                    continue
            with open(task + "/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


REPLY = json.dumps({
    "id": "chatcmpl-fixed", "object": "chat.completion", "created": 1, "model": "gpt-4o",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello, benchmark."},
                 "logprobs": None, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 4, "total_tokens": 16}}).encode()
STREAM_EVENTS = 2000


def sse_body(n):
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-b", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o",
                "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]}
    events = [chunk({"role": "assistant", "content": ""})]
    events += [chunk({"content": f"w{i} "}) for i in range(n)]
    events.append(chunk({}, "stop"))
    return "".join(f"data: {json.dumps(e)}\n\n" for e in events).encode() + b"data: [DONE]\n\n"


def fixed_reply_figures(rounds=5):
    with fixed_server(REPLY, sse_body(STREAM_EVENTS)) as port:
        chat = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=f"http://127.0.0.1:{port}/v1")
        chat.invoke(MESSAGES)
        n = 40_000

        opened = []

        def per_thread_http_client():
            c = http.client.HTTPConnection("127.0.0.1", port)
            opened.append(c)

            def call():
                try:
                    c.request("POST", "/v1/chat/completions", BODY, HEADERS)
                except ConnectionError:  # a kept-alive connection the server let go: once more
                    c.close()
                    c.request("POST", "/v1/chat/completions", BODY, HEADERS)
                json.loads(c.getresponse().read())

            return call

        ours, peer, engine = [], [], []
        for _ in range(rounds):  # interleaved rounds, medians
            cpu0, done0 = engine_cpu_ns(), time.perf_counter()
            ours.append(throughput(lambda: lambda: chat.invoke(MESSAGES), n))
            engine.append((engine_cpu_ns() - cpu0) / 1e3 / (n // THREADS * THREADS))
            peer.append(throughput(per_thread_http_client, n // 2))
            for c in opened:
                c.close()
            opened.clear()
        o, p, e = statistics.median(ours), statistics.median(peer), statistics.median(engine)
        print(f"fixed reply (nginx), {THREADS} threads, medians of {rounds} rounds")
        print(f"  corvane OpenAIChat.invoke      {o:8.0f} calls/s   engine threads {e:5.1f} us CPU per request (summed)")
        print(f"  http.client (per thread)       {p:8.0f} calls/s   ratio corvane/this {o / p:5.2f}")

        # The fixed server answers a POST under /sse/v1 with the SSE body.
        streamer = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=f"http://127.0.0.1:{port}/sse/v1")

        def ours_stream():
            count = 0
            for _ in streamer.stream(MESSAGES):
                count += 1
            return count

        def floor():
            c = http.client.HTTPConnection("127.0.0.1", port)
            c.request("POST", "/sse/v1/chat/completions", BODY, HEADERS)
            body = c.getresponse().read()
            c.close()
            count = 0
            for block in body.split(b"\n\n"):
                if block.startswith(b"data: ") and block != b"data: [DONE]":
                    json.loads(block[6:])
                    count += 1
            return count

        ev_ours, ev_floor = [], []
        for _ in range(rounds * 2):
            for fn, out in ((ours_stream, ev_ours), (floor, ev_floor)):
                start = time.perf_counter()
                count = fn()
                out.append(count / (time.perf_counter() - start))
        o, f = statistics.median(ev_ours), statistics.median(ev_floor)
        print(f"stream, {STREAM_EVENTS} events per reply, medians of {rounds * 2} rounds")
        print(f"  corvane ChatStream             {o:10.0f} events/s")
        print(f"  http.client read + json.loads  {f:10.0f} events/s   ratio corvane/this {o / f:5.2f}")


def main():
    if "--fixed-only" in sys.argv:
        if not skipped_without_nginx("fixed reply (nginx)"):
            fixed_reply_figures()
        return
    proc, port = start_fake()
    base = f"http://127.0.0.1:{port}"
    try:
        chat = providers.OpenAIChat("sk-bench", "gpt-4o", base_url=base + "/v1")
        ours = lambda: chat.invoke(MESSAGES)

        conn = http.client.HTTPConnection("127.0.0.1", port)

        def via_http_client(c=conn):
            c.request("POST", "/v1/chat/completions", BODY, HEADERS)
            json.loads(c.getresponse().read())

        def via_urllib():
            req = urllib.request.Request(base + "/v1/chat/completions", BODY, HEADERS)
            with urllib.request.urlopen(req) as r:
                json.loads(r.read())

        hx = httpx.Client()
        via_httpx = lambda: hx.post(base + "/v1/chat/completions", content=BODY, headers=HEADERS).json()

        rows = [("corvane OpenAIChat.invoke", latency_us(ours)),
                ("http.client (keep-alive)", latency_us(via_http_client)),
                ("urllib.request", latency_us(via_urllib)),
                ("httpx.Client", latency_us(via_httpx))]
        print("latency, one caller")
        for name, us in rows:
            print(f"  {name:28s} {us:8.1f} us/call   ratio to corvane {us / rows[0][1]:5.2f}")

        def http_client_factory():
            c = http.client.HTTPConnection("127.0.0.1", port)
            return lambda: via_http_client(c)

        tput = [("corvane OpenAIChat.invoke", throughput(lambda: ours)),
                ("http.client (per thread)", throughput(http_client_factory)),
                ("urllib.request", throughput(lambda: via_urllib)),
                ("httpx.Client (shared)", throughput(lambda: via_httpx))]
        print(f"throughput, {THREADS} threads")
        for name, rps in tput:
            print(f"  {name:28s} {rps:8.0f} calls/s   ratio corvane/this {tput[0][1] / rps:5.2f}")
    finally:
        proc.kill()
    if not skipped_without_nginx("fixed reply (nginx)"):
        fixed_reply_figures()


if __name__ == "__main__":
    main()
