"""The runtime's cost of starting its threads: this build beside another build of corvane (an older
commit's, built in its own tree with its own environment), on the same processors.

Cases, each run in a fresh child process pinned (taskset) to the same processors for both builds:
- spawn+join: the "spawn+join, one at a time" row of each build's C++ runtime bench
  (build/wheel/bench/rt_bench of each tree), ns per spawn and join, read 5 times a round;
- barrier: 2000 one-node graph runs whose node waits at a `threading.Barrier(2000)`, no limit on
  tasks: the pool has to start a thread for each; wall time from the first run to the last read,
  and the process's processor time over it;
- under a limit: 3000 graph runs that `time.sleep(3)` in place, in a pids cgroup of the child's own
  whose limit the child sets, once its runtime is built, to the tasks it has then + 1000: wall
  time, processor time, the peak of the group's tasks (sampled every 10 ms) over the limit, the
  runs that ended right and the thread starts the limit refused.
The rounds rotate which build goes first; the figures are medians over the rounds, and
ratio = this build's over the other's (above 1: this build takes longer).
MCP echo calls are measured beside another build by bench/mcp_builds_bench.py.

Run (as root, for the cgroup): .venv/bin/python bench/runtime_builds_bench.py OTHER_PYTHON
    [--rounds R] [--cpus LIST]
OTHER_PYTHON is OTHER_TREE/.venv/bin/python; its rt_bench is OTHER_TREE/build/wheel/bench/rt_bench.
"""
import argparse
import contextlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from pids_support import pids_group  # noqa: E402
ROW = "spawn+join, one at a time"
SPAWN_READINGS = 5  # per build and round: one reading takes a second, and one alone varies widely

CHILD = r"""
import json, os, sys, threading, time
from corvane.graph import StateGraph

case, group = sys.argv[1], sys.argv[2]


def graph_of(fn):
    g = StateGraph()
    g.add_node("node", fn)
    g.set_entry("node")
    return g.compile()


def ended_right(streams):
    done = 0
    for i, s in enumerate(streams):
        try:
            events = list(s)
        except RuntimeError:
            continue
        done += len(events) == 4 and events[2].get("update", {}).get("out") == i
    return done


def read(name):
    with open(os.path.join(group, name)) as f:
        return f.read()


list(graph_of(lambda s: {"out": 0}).stream({}))  # the runtime built before the timed span
out = {}
if case == "barrier":
    barrier = threading.Barrier(2000)

    def meet(s):
        barrier.wait()
        return {"out": s["i"]}

    graph = graph_of(meet)
    wall, cpu = time.perf_counter(), time.process_time()
    out["done"] = ended_right([graph.stream({"i": i}) for i in range(2000)])
else:
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))

    def nap(s):
        time.sleep(3)
        return {"out": s["i"]}

    graph = graph_of(nap)
    peak, sampling = [0], threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], int(read("pids.current")))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    limit = int(read("pids.current")) + 1000
    with open(os.path.join(group, "pids.max"), "w") as f:
        f.write(str(limit))
    wall, cpu = time.perf_counter(), time.process_time()
    out["done"] = ended_right([graph.stream({"i": i}) for i in range(3000)])
out["wall_s"], out["cpu_s"] = time.perf_counter() - wall, time.process_time() - cpu
if case != "barrier":
    sampling.set()
    sampler.join()
    out.update(peak=peak[0], limit=limit, refused=int(read("pids.events").split()[1]))
print(json.dumps(out))
"""


def pinned(cmd, cpus):
    return ["taskset", "-c", cpus] + cmd if cpus and shutil.which("taskset") else cmd


def spawn_join(bench, cpus):
    """ns per op of the row (its output line-buffered, so the rest of the bench is not waited for)."""
    p = subprocess.Popen(pinned(["stdbuf", "-oL", str(bench)], cpus), stdout=subprocess.PIPE, text=True)
    try:
        for line in p.stdout:
            if line.startswith(ROW):
                return {"ns": float(line[len(ROW):].split()[0])}
        raise RuntimeError(f"{bench}: no '{ROW}' row")
    finally:
        p.kill()
        p.wait()


def graph_case(python, case, cpus):
    with contextlib.ExitStack() as stack:
        group = stack.enter_context(pids_group()) if case == "limit" else ""
        out = subprocess.run(pinned([python, "-c", CHILD, case, group], cpus), check=True,
                             capture_output=True, text=True, timeout=600).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other", help="python of the environment holding the other build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="6,7", help="processors both builds run on ('' for any)")
    a = ap.parse_args()
    pythons = {"this": sys.executable, "other": a.other}
    benches = {b: pathlib.Path(p).parents[2] / "build" / "wheel" / "bench" / "rt_bench" for b, p in pythons.items()}
    cases = {"spawn+join": lambda b: spawn_join(benches[b], a.cpus),
             "barrier": lambda b: graph_case(pythons[b], "barrier", a.cpus),
             "limit": lambda b: graph_case(pythons[b], "limit", a.cpus)}
    got = {(b, c): [] for b in pythons for c in cases}
    for r in range(a.rounds):
        order = list(pythons) if r % 2 == 0 else list(reversed(pythons))
        for c, fn in cases.items():
            for _ in range(SPAWN_READINGS if c == "spawn+join" else 1):
                for b in order:
                    got[b, c].append(fn(b))
        print(f"round {r + 1}/{a.rounds} done", file=sys.stderr)

    def med(b, c, k):
        return statistics.median(x[k] for x in got[b, c])

    print(f"{a.rounds} rounds ({SPAWN_READINGS} spawn+join readings each) on processors {a.cpus or 'any'}, "
          f"medians (other: {a.other})")
    print(f"{'case':<50} {'this':>9} {'other':>9} {'ratio':>6}")
    for label, c, k, unit in (("spawn+join, one at a time", "spawn+join", "ns", "ns/op"),
                              ("Barrier(2000), no limit: wall", "barrier", "wall_s", "s"),
                              ("Barrier(2000), no limit: processor time", "barrier", "cpu_s", "s"),
                              ("3000 runs of 3 s, limit +1000: wall", "limit", "wall_s", "s"),
                              ("3000 runs of 3 s, limit +1000: processor time", "limit", "cpu_s", "s")):
        this, other = med("this", c, k), med("other", c, k)
        print(f"{label + ' (' + unit + ')':<50} {this:>9.2f} {other:>9.2f} {this / other:>6.2f}")
    for b in pythons:
        rows = got[b, "limit"]
        print(f"{b}, under the limit, per round: peak/limit "
              + " ".join(f"{x['peak']}/{x['limit']}" for x in rows)
              + "; ended right " + " ".join(str(x["done"]) for x in rows)
              + "; refused " + " ".join(str(x["refused"]) for x in rows)
              + "; Barrier(2000) ended right " + " ".join(str(x["done"]) for x in got[b, "barrier"])
              + ", wall s " + " ".join(f"{x['wall_s']:.2f}" for x in got[b, "barrier"]))


if __name__ == "__main__":
    main()
