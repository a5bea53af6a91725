"""MCP echo calls over stdio: this build beside another build of corvane (an older commit's, installed
in its own environment), at 1, 8 and 64 calls in flight, against the minimal echo script
(bench/mcp_echo_server.py), so the client's own cost shows.

Each case runs in a fresh child process pinned (taskset) to the same processors for both builds;
the rounds rotate which build goes first, and the figures are medians over the rounds:
- calls/s: calls over the timed span's wall time;
- CPU/call: the client process's processor time (all its threads) over the span, per call.
ratio = this build's calls/s over the other's (CPU: the other's over this one's, so above 1 is better).
No peer: this is the cost of our own client and runtime, for the README.

Run: .venv/bin/python bench/mcp_builds_bench.py OTHER_PYTHON [--calls N] [--rounds R] [--cpus LIST]
"""
import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SERVER = str(ROOT / "bench" / "mcp_echo_server.py")
INFLIGHT = (1, 8, 64)

CHILD = r"""
import json, sys, time
from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.mcp import McpClient

server, n, inflight = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
client = McpClient.connect_stdio(sys.executable, [server])
[tool] = [t for t in client.tools() if t.name == "echo"]
for _ in range(200):
    client.call_tool("echo", {"text": "warm"})
dispatch([tool], [("echo", {"text": "warm"})] * 200, max_concurrency=max(inflight, 2), fail_fast=True)
wall, cpu = time.perf_counter(), time.process_time()
if inflight == 1:
    for _ in range(n):
        client.call_tool("echo", {"text": "x"})
else:
    dispatch([tool], [("echo", {"text": "x"})] * n, max_concurrency=inflight, fail_fast=True)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps({"calls_s": n / wall, "cpu_us": cpu / n * 1e6}))
"""


def run(python, calls, inflight, cpus):
    cmd = [python, "-c", CHILD, SERVER, str(calls), str(inflight)]
    if cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other", help="python of the environment holding the other build")
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cpus", default="0-3", help="processors both builds run on ('' for any)")
    a = ap.parse_args()
    builds = {"this": sys.executable, "other": a.other}
    got = {(b, k): [] for b in builds for k in INFLIGHT}
    for r in range(a.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for k in INFLIGHT:
            for b in order:
                got[b, k].append(run(builds[b], a.calls, k, a.cpus))
        print(f"round {r + 1}/{a.rounds} done", file=sys.stderr)
    print(f"{a.calls} echo calls per case, {a.rounds} rounds, medians (other: {a.other})")
    print(f"{'in flight':>9} {'this calls/s':>13} {'other calls/s':>14} {'ratio':>6}  "
          f"{'this CPU/call':>14} {'other CPU/call':>15} {'ratio':>6}")
    for k in INFLIGHT:
        rate = {b: statistics.median(x["calls_s"] for x in got[b, k]) for b in builds}
        cpu = {b: statistics.median(x["cpu_us"] for x in got[b, k]) for b in builds}
        print(f"{k:>9} {rate['this']:>13.0f} {rate['other']:>14.0f} {rate['this'] / rate['other']:>6.2f}  "
              f"{cpu['this']:>11.1f} µs {cpu['other']:>12.1f} µs {cpu['other'] / cpu['this']:>6.2f}")


if __name__ == "__main__":
    main()
