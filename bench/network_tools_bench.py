"""Network tools beside the Python stacks a user would write instead, on local fakes (each in a
process of its own):

- http_request: calls per second of HttpRequestTool through tool_dispatch_concurrent beside one
  httpx.Client, sequential and with 32 calls in flight (32 threads for httpx);
- web_fetch: a 1 MB HTML page fetched and turned into text, beside httpx + BeautifulSoup get_text();
- transcription upload: a 25 MB file sent by WhisperTranscribeTool beside requests' multipart
  upload, time per upload and the peak memory each adds, measured in a fresh process per client.

Run: .venv/bin/python bench/network_tools_bench.py
"""
import concurrent.futures
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

import httpx

from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.tools import HttpRequestTool, WebFetchTool, WhisperTranscribeTool

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILE_MB = 25


def start_fake(name):
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes"), name, "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def route(port, path, reply):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/__fake__/route", json.dumps({"method": "GET", "path": path, "reply": reply}),
              {"Content-Type": "application/json"})
    assert c.getresponse().read()
    c.close()


def best_of(fn, rounds=3):
    fn()  # warm: connections, caches
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def http_request_figures(base):
    url = base + "/small"
    tool = HttpRequestTool()
    n = 1000

    def ours_seq():
        for _ in range(n):
            dispatch([tool], [("http_request", {"method": "GET", "url": url})])

    def ours_32():
        dispatch([tool], [("http_request", {"method": "GET", "url": url})] * n, max_concurrency=32)

    client = httpx.Client()

    def httpx_call():
        r = client.get(url)
        try:
            r.json()
        except ValueError:
            r.text

    def httpx_seq():
        for _ in range(n):
            httpx_call()

    pool = concurrent.futures.ThreadPoolExecutor(32)

    def httpx_32():
        list(pool.map(lambda _: httpx_call(), range(n)))

    rows = [("http_request sequential", n / best_of(ours_seq), n / best_of(httpx_seq)),
            ("http_request 32 in flight", n / best_of(ours_32), n / best_of(httpx_32))]
    pool.shutdown()
    client.close()
    return rows


def web_fetch_figures(base, port):
    para = "<p>Some <b>bold</b> text &amp; a <a href='/x'>link</a> in a paragraph of the page.</p>\n"
    page = "<html><head><style>p{}</style><script>var a = 1;</script></head><body><nav>menu</nav>" + \
        para * (1_000_000 // len(para)) + "</body></html>"
    route(port, "/page", {"body": page, "headers": {"Content-Type": "text/html; charset=utf-8"}})
    url = base + "/page"
    tool = WebFetchTool(default_max_chars=0)
    from bs4 import BeautifulSoup
    client = httpx.Client()

    def ours():
        for _ in range(5):
            dispatch([tool], [("web_fetch", {"url": url})])

    def peer():
        for _ in range(5):
            BeautifulSoup(client.get(url).text, "html.parser").get_text()

    t_ours, t_peer = best_of(ours) / 5, best_of(peer) / 5
    client.close()
    return [("web_fetch 1 MB page to text (pages/s)", 1 / t_ours, 1 / t_peer)]


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def upload_child(which, base, path):
    """In a fresh process: time per upload and the peak memory the uploads add (MiB)."""
    if which == "requests":
        import requests
        session = requests.Session()

        def upload():
            with open(path, "rb") as f:
                r = session.post(base + "/v1/audio/transcriptions", headers={"Authorization": "Bearer sk"},
                                 files={"file": (os.path.basename(path), f, "audio/mpeg")}, data={"model": "whisper-1"})
            assert r.status_code == 200, r.text
    else:
        tool = WhisperTranscribeTool("sk", base_url=base + "/v1")

        def upload():
            [out] = dispatch([tool], [("whisper_transcribe", {"audio_path": path})])
            assert isinstance(out, str), out
    with open("/proc/self/clear_refs", "w") as f:  # the peak from here on
        f.write("5")
    before = rss_kib("VmRSS")
    t = best_of(upload)
    print(json.dumps({"seconds": t, "peak_mib": (rss_kib("VmHWM") - before) / 1024}))


def upload_figures(base):
    with tempfile.NamedTemporaryFile(suffix=".mp3", delete=False) as f:
        f.write(os.urandom(FILE_MB * 1024 * 1024))
        path = f.name
    try:
        out = {}
        for which in ("corvane", "requests"):
            res = subprocess.run([sys.executable, __file__, "--upload", which, base, path], capture_output=True, text=True,
                                 check=True)
            out[which] = json.loads(res.stdout.strip().splitlines()[-1])
    finally:
        os.unlink(path)
    return out


def main():
    scripted, sport = start_fake("scripted")
    openai, oport = start_fake("openai")
    try:
        base = f"http://127.0.0.1:{sport}"
        route(sport, "/small", {"json": {"ok": True, "items": [1, 2, 3]}})
        rows = http_request_figures(base) + web_fetch_figures(base, sport)
        print(f"{'figure':42} {'corvane':>12} {'peer':>12} {'ratio':>7}")
        for name, ours, peer in rows:
            print(f"{name:42} {ours:12.1f} {peer:12.1f} {ours / peer:6.2f}x")
        up = upload_figures(f"http://127.0.0.1:{oport}")
        c, r = up["corvane"], up["requests"]
        print(f"{'upload 25 MB: seconds (lower is better)':42} {c['seconds']:12.3f} {r['seconds']:12.3f} "
              f"{r['seconds'] / c['seconds']:6.2f}x")
        print(f"{'upload 25 MB: peak MiB added':42} {c['peak_mib']:12.1f} {r['peak_mib']:12.1f} "
              f"({c['peak_mib'] / FILE_MB:.2f}x the file)")
    finally:
        for p in (scripted, openai):
            p.stdin.close()
            p.wait()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--upload":
        upload_child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
