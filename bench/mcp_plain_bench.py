"""Plain MCP calls (no request of the server's among them): this build beside another build of corvane
(an older commit's, installed in its own environment), case by case:

- http echo: tools/call over Streamable HTTP, the reply as JSON (the fake endpoint tests/fakes/mcp_http.py);
- http progress: the same, the reply in an event stream after a progress notification;
- http tools/list, and http 4 threads (echo from 4 threads on one client at once);
- stdio echo, stdio tools/list and stdio 4 threads, against bench/mcp_echo_server.py.

Each case runs in a fresh child process pinned (taskset) to the same processors for both builds, its
server too; the rounds alternate which build goes first. Per case: calls/s (calls over the timed
span's wall time) and CPU/call (the client process's processor time over the span, per call); ratio
= this build's over the other's (CPU: the other's over this one's, so above 1 is better), best and
median over the rounds.

Run: .venv/bin/python bench/mcp_plain_bench.py OTHER_PYTHON [--calls N] [--rounds R] [--cpus LIST]
"""
import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
CASES = ("http echo", "http progress", "http tools/list", "http 4 threads",
         "stdio echo", "stdio tools/list", "stdio 4 threads")

CHILD = r"""
import json, subprocess, sys, threading, time
from corvane.mcp import McpClient

root, case, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
transport, what = case.split(" ", 1)
fake = None
if transport == "http":
    fake = subprocess.Popen([sys.executable, root + "/tests/fakes", "mcp_http", "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(fake.stdout.readline().split()[1])
    client = McpClient.connect_http(f"http://127.0.0.1:{port}/mcp", timeout_s=30)
    tool = "notify_first" if what == "progress" else "echo"
else:
    client = McpClient.connect_stdio(sys.executable, [root + "/bench/mcp_echo_server.py"], timeout_s=30)
    tool = "echo"


def one():
    if what == "tools/list":
        client.list_tools()
    else:
        client.call_tool(tool, {"text": "x"})


def calls(k):
    for _ in range(k):
        one()


calls(100)
wall, cpu = time.perf_counter(), time.process_time()
if what == "4 threads":
    threads = [threading.Thread(target=calls, args=(n // 4,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    calls(n)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps({"calls_s": n / wall, "cpu_us": cpu / n * 1e6}))
if fake:
    fake.stdin.close()
    fake.wait()
"""


def run(python, case, n, cpus):
    cmd = [python, "-c", CHILD, str(ROOT), case, str(n)]
    if cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=600, cwd=ROOT)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other")
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="")
    a = ap.parse_args()
    builds = {"this": sys.executable, "other": a.other}
    print(f"{a.calls} calls per case, {a.rounds} rounds, cpus {a.cpus or 'any'}")
    print(f"{'case':<18} {'calls/s this':>12} {'other':>8} {'ratio best/median':>18}   "
          f"{'CPU/call µs this':>16} {'other':>6} {'ratio best/median':>18}")
    for case in CASES:
        got = {"this": [], "other": []}
        for r in range(a.rounds):
            for b in (("this", "other") if r % 2 == 0 else ("other", "this")):
                got[b].append(run(builds[b], case, a.calls, a.cpus))
        speed = [t["calls_s"] / o["calls_s"] for t, o in zip(got["this"], got["other"])]
        cpu = [o["cpu_us"] / t["cpu_us"] for t, o in zip(got["this"], got["other"])]
        med = {b: {k: statistics.median(x[k] for x in got[b]) for k in ("calls_s", "cpu_us")} for b in got}
        print(f"{case:<18} {med['this']['calls_s']:>12.0f} {med['other']['calls_s']:>8.0f} "
              f"{max(speed):>8.2f}/{statistics.median(speed):.2f}        "
              f"{med['this']['cpu_us']:>16.0f} {med['other']['cpu_us']:>6.0f} "
              f"{max(cpu):>8.2f}/{statistics.median(cpu):.2f}", flush=True)


if __name__ == "__main__":
    main()
