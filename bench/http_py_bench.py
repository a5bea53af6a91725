"""HTTP from Python: corvane's native client beside urllib, http.client and httpx.

All clients send the same chat-completions request to the same local fake (its own process) and
parse the JSON reply. corvane goes through OpenAIChat.invoke (request building, the native HTTP
engine with the interpreter lock released, reply parsing, the response dict). Figures:
- latency: time per call for one caller on a keep-alive connection (urllib opens a connection per call,
  as it does for its users);
- throughput: calls per second from 16 Python threads sharing one client object.

Run: .venv/bin/python bench/http_py_bench.py
"""
import concurrent.futures
import http.client
import json
import time
import urllib.request

import httpx

from corvane import providers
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


def main():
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


if __name__ == "__main__":
    main()
