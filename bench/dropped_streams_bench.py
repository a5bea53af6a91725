"""What N graph streams that paused on their full channels cost once they are all dropped at once.

Each of N streams runs a 200-step loop of one small Python node; nothing reads past its first event,
so each run fills its channel (64 events, 32 steps) and pauses in its send, holding a sleeping thread.
Then every stream is dropped together: each run resumes, its further events dropped, and goes on to
its end (168 steps more). Figures, each N in a fresh child process:
- finish: seconds from the drop until the last run has ended;
- silence: the longest the main thread waited for the interpreter lock meanwhile (it wakes every
  millisecond; the figure is the longest gap between two wake-ups, less that millisecond);
- threads: the process's peak thread count (one per paused run, beside the core workers).
No peer: this is the runtime's own cost, for the README.

Run: .venv/bin/python bench/dropped_streams_bench.py [N ...]
"""
import json
import subprocess
import sys

CHILD = r"""
import json, sys, threading, time
from corvane.graph import StateGraph

N, STEPS = int(sys.argv[1]), 200
ended = [0]
lock = threading.Lock()

def last(s):
    with lock:
        ended[0] += 1
    return {"done": True}

g = StateGraph(recursion_limit=1000)
g.add_node("step", lambda s: {"n": s.get("n", 0) + 1})
g.add_node("last", last)
g.add_conditional_edges("step", lambda s: "step" if s["n"] < STEPS else "last")
g.set_entry("step")
loop = g.compile()

def threads():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))

streams = [loop.stream({}) for _ in range(N)]
for s in streams:
    next(s)
del s
# Every run is paused once the thread count stops growing and stays there.
stable, last_seen = 0, -1
while stable < 5:
    time.sleep(0.2)
    now = threads()
    stable = stable + 1 if now == last_seen else 0
    last_seen = now
peak = threads()

start = time.perf_counter()
streams.clear()
silence, prev = 0.0, time.perf_counter()
while ended[0] < N:
    time.sleep(0.001)
    now = time.perf_counter()
    silence = max(silence, now - prev - 0.001)
    prev = now
    peak = max(peak, threads())
finish = time.perf_counter() - start
print(json.dumps({"n": N, "finish_s": finish, "silence_ms": silence * 1000, "threads": peak}))
"""


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [500, 1000, 3000, 5000]
    print(f"{'N':>6} {'finish s':>9} {'silence ms':>11} {'peak threads':>13}")
    for n in sizes:
        out = subprocess.run([sys.executable, "-c", CHILD, str(n)], capture_output=True, text=True, timeout=1800)
        if out.returncode != 0:
            print(f"{n:>6} failed: {out.stderr[-400:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{r['n']:>6} {r['finish_s']:>9.2f} {r['silence_ms']:>11.1f} {r['threads']:>13}")


if __name__ == "__main__":
    main()
