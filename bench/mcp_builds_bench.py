"""MCP echo calls over stdio: this build beside another build of corvane (an older commit's, installed
in its own environment), at 1, 8 and 64 calls in flight, against the minimal echo script
(bench/mcp_echo_server.py), so the client's own cost shows.

Each case runs in a fresh child process pinned (taskset) to the same processors for both builds;
the rounds rotate which build goes first, and the figures are medians over the rounds:
- calls/s: calls over the timed span's wall time;
- CPU/call: the client process's processor time (all its threads) over the span, per call.
ratio = this build's calls/s over the other's (CPU: the other's over this one's, so above 1 is better).
No peer: this is the cost of our own client and runtime, for the README.

--late: instead, calls answered after 1-50 ms (bench/mcp_late_server.py), 64 in flight, after 600
graph runs made a call each (all at once, so as many runtime threads waited and stay idle in the
blocking pool for a while); besides CPU/call, the share of a processor the watch thread of the waits
in place (corvane-mcp) took over the span.

Run: .venv/bin/python bench/mcp_builds_bench.py OTHER_PYTHON [--late] [--calls N] [--rounds R] [--cpus LIST]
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
LATE_SERVER = str(ROOT / "bench" / "mcp_late_server.py")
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

LATE_CHILD = r"""
import json, os, sys, time
from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.graph import StateGraph
from corvane.mcp import McpClient

server, n, inflight, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
client = McpClient.connect_stdio(sys.executable, [server])
[tool] = [t for t in client.tools() if t.name == "echo"]


def late(i):
    return {"text": "x", "delay_ms": 1 + (i * 7) % 50}


def node(s):
    client.call_tool("echo", late(s["i"]))
    return {"out": s["i"]}


g = StateGraph()
g.add_node("call", node)
g.set_entry("call")
graph = g.compile()
streams = [graph.stream({"i": i}) for i in range(runs)]
assert all(len(list(s)) > 0 for s in streams)
dispatch([tool], [("echo", late(i)) for i in range(200)], max_concurrency=inflight, fail_fast=True)


def watch_ticks():
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                if f.read().strip() != "corvane-mcp":
                    continue
            with open(f"/proc/self/task/{t}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return 0


ticks, wall, cpu = watch_ticks(), time.perf_counter(), time.process_time()
dispatch([tool], [("echo", late(i)) for i in range(n)], max_concurrency=inflight, fail_fast=True)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
ticks = watch_ticks() - ticks
print(json.dumps({"calls_s": n / wall, "cpu_us": cpu / n * 1e6,
                  "watch": ticks / os.sysconf("SC_CLK_TCK") / wall}))
"""


def run(python, calls, inflight, cpus, runs=None):
    if runs is None:
        cmd = [python, "-c", CHILD, SERVER, str(calls), str(inflight)]
    else:
        cmd = [python, "-c", LATE_CHILD, LATE_SERVER, str(calls), str(inflight), str(runs)]
    if cpus and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=600).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other", help="python of the environment holding the other build")
    ap.add_argument("--late", action="store_true", help="late replies after graph runs (see above)")
    ap.add_argument("--runs", type=int, default=600, help="--late: graph runs made before")
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cpus", default="0-3", help="processors both builds run on ('' for any)")
    a = ap.parse_args()
    builds = {"this": sys.executable, "other": a.other}
    if a.late:
        return late(builds, a)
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


def late(builds, a):
    got = {b: [] for b in builds}
    for r in range(a.rounds):
        for b in (list(builds) if r % 2 == 0 else list(reversed(builds))):
            got[b].append(run(builds[b], a.calls, 64, a.cpus, runs=a.runs))
        print(f"round {r + 1}/{a.rounds} done", file=sys.stderr)
    print(f"{a.calls} calls per round answered after 1-50 ms, 64 in flight, after {a.runs} graph runs made "
          f"a call each; {a.rounds} rounds, medians (other: {a.other})")
    print(f"{'build':>6} {'calls/s':>8} {'CPU/call':>11} {'watch':>7}")
    for b in builds:
        med = {k: statistics.median(x[k] for x in got[b]) for k in ("calls_s", "cpu_us", "watch")}
        print(f"{b:>6} {med['calls_s']:>8.0f} {med['cpu_us']:>8.1f} µs {med['watch'] * 100:>6.1f}%")
    this, other = (statistics.median(x["cpu_us"] for x in got[b]) for b in builds)
    print(f"CPU/call: this over other {this / other:.3f}; per round (this/other, in the order run): "
          + " ".join(f"{t['cpu_us'] / o['cpu_us']:.2f}" for t, o in zip(got["this"], got["other"])))


if __name__ == "__main__":
    main()
