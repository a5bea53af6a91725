"""The runtime under a limit on the process's tasks keeps one firm rule: the last part of the room the
limit leaves (the reserve) is the program's, and the runtime never takes it, however long its runs
wait, whatever waits in line and however loaded the machine. Runs past the runtime's share wait in
line and never fail for the limit; a rendezvous that needs the reserve waits until its own time-out,
and the log says so once; the program's own calls (a new graph stream, an agent turn, ShellTool,
`subprocess.run`, a Python thread) are right whenever it makes them.

Waits last past a minute (guesses that once spent the reserve, or failed the line, took that long to
go wrong). The cases run side by side, each in a child process in a pids cgroup of its own
(pids_support), all held to two processors beside two busy processes held to the same two (a slow
machine), and a server that answers slowly. By
default a container of `pids.max` 256 stands in for the larger limit (the same in less time); with
CORVANE_THREAD_CASES=full the runs are those of threads + 1,000: 2,000 runs of 90 s."""

import collections
import concurrent.futures
import contextlib
import os
import subprocess
import sys
import threading
import time

from agent_support import calls_reply, text_reply
from child_support import build_runtime, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group
from test_blocking_pool_thread_limit import PROGRAM_TASKS, SlowServer, fetch_then_answer, main_thread_work

FULL = os.environ.get("CORVANE_THREAD_CASES") == "full"
WAIT_S = 65 if not FULL else 90  # how long each run waits in place: past a minute
MODEL_S = 40  # a run's model call answers after this long
NOTICE = "jobs wait for a thread"
# The program's calls, those that need no thread of the runtime's first: each is made at its time.
ORDER = ["subprocess_run", "python_thread", "shell", "agent_turn", "graph_stream"]

# The processors the cases and the busy processes share: the last two this process may use.
LOADED_CPUS = sorted(os.sched_getaffinity(0))[-2:]

# name: (pids.max before the program starts, or None: the child's tasks + BUDGET once it runs; runs;
# what each run's node does; when the program makes its calls, in seconds from the runs' start).
BUDGET = 1000
if FULL:
    CASES = {
        "sleep": dict(container=None, runs=2000, node="sleep", probes=[3, 36, 60]),
        "urllib": dict(container=None, runs=2000, node="urllib", probes=[3, 36, 60]),
    }
else:
    CASES = {
        "sleep": dict(container=256, runs=400, node="sleep", probes=[3, 36, 60]),
        "urllib": dict(container=256, runs=400, node="urllib", probes=[3, 36, 60]),
    }
CASES.update({
    # A rendezvous past the runtime's share: it ends by its own time-out.
    "barrier_1100": dict(container=None, runs=1100, node="barrier", probes=[30]),
    # Runs that each wait in a model call (a wait inside corvane's own call).
    "model_calls": dict(container=256, runs=300, node="model", probes=[3, 20, 36]),
})


def runs_beside_the_reserve(group, base_url, slow_url, tmp, case):
    import corvane
    from corvane.agents import ReactAgent
    from corvane.providers import OpenAIChat
    from corvane.tools import FunctionTool

    c = CASES[case]
    os.sched_setaffinity(0, LOADED_CPUS)
    # The runtime's log goes to standard error: kept in a file to count its notices.
    log_path = os.path.join(tmp, f"{case}.log")
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(log, 2)
    cap = PidsCap(group)
    if c["container"]:
        cap.limit(c["container"])
    model = OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    if c["node"] == "sleep":
        def node(s):
            time.sleep(WAIT_S)
            return {"out": s["i"]}
    elif c["node"] == "urllib":
        import urllib.request

        def fetch(**kw):
            with urllib.request.urlopen(f"{slow_url}/{kw['x']}", timeout=3 * WAIT_S) as r:
                return r.read().decode()

        agent = ReactAgent(model, [FunctionTool("fetch", "fetches x", {"type": "object"}, fetch)])

        def node(s):
            msgs = agent.invoke(f"fetch {s['i']}")["messages"]
            return {"out": [m["content"] for m in msgs if m["role"] == "tool"] + [msgs[-1]["content"]]}
    elif c["node"] == "model":
        agent = ReactAgent(model, [])

        def node(s):
            return {"out": agent.invoke(f"slow {s['i']}")["messages"][-1]["content"]}
    else:
        barrier = threading.Barrier(c["runs"], timeout=WAIT_S)

        def node(s):
            barrier.wait()
            return {"out": s["i"]}

    graph = one_node_graph("node", node)
    build_runtime()

    # The program's calls, each set made at its time by a thread started now; and the peak of the
    # group's tasks, sampled by another.
    go, calls, peak = threading.Event(), {}, [0]

    def program(at):
        go.wait()
        time.sleep(max(0.0, started[0] + at - time.monotonic()))
        calls[at] = main_thread_work(base_url, tmp, ORDER)

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], cap.current())
            time.sleep(0.005)

    started, done = [0.0], threading.Event()
    helpers = [threading.Thread(target=program, args=(at,)) for at in c["probes"]] + [threading.Thread(target=sample)]
    for t in helpers:
        t.start()
    limit = c["container"] or cap.current() + BUDGET
    if not c["container"]:
        cap.limit(limit)
    started[0] = time.monotonic()
    go.set()
    runs = [graph.stream({"i": i}) for i in range(c["runs"])]
    outcome = collections.Counter()
    odd = []
    for i, s in enumerate(runs):
        try:
            events = list(s)
        except RuntimeError as e:
            events = [str(e)]
        update = events[2].get("update", {}) if len(events) == 4 and isinstance(events[2], dict) else {}
        if update.get("out") in (i, "done", ["slow 21", "done"]):
            outcome["right"] += 1
        elif any(isinstance(e, dict) and "BrokenBarrierError" in e.get("error", "") for e in events):
            outcome["broken"] += 1
        else:
            outcome["other"] += 1
            if len(odd) < 3:
                odd.append(events)
    took = time.monotonic() - started[0]
    for t in helpers[:-1]:
        t.join(6 * WAIT_S)
    done.set()
    helpers[-1].join()
    stats = corvane._runtime_stats()
    refused = cap.refusals()
    cap.lift()
    os.close(log)
    with open(log_path) as f:
        logged = f.read()
    return {"outcome": dict(outcome), "odd": odd, "calls": {str(k): v for k, v in calls.items()},
            "took": round(took, 1), "refused": refused, "limit": limit, "peak": peak[0],
            "notices": logged.count(NOTICE), "log": logged[-2000:],
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "peak_worker_threads", "threads_held_back",
                                                "threads_into_headroom", "thread_limit_hits", "thread_limit",
                                                "thread_reserve")}}


def replies(request):
    """A run's model call ("slow i") answers after MODEL_S; a run's fetch turn ("fetch i") asks
    for one fetch, then answers; the program's own agent turn as usual."""
    last = request.json()["messages"][-1]
    if last["role"] == "user" and last["content"].startswith("slow "):
        time.sleep(MODEL_S)
        return text_reply("done")
    if last["role"] == "user" and last["content"].startswith("fetch "):
        return calls_reply(("c1", "fetch", {"x": 21}))
    return fetch_then_answer(request)


BUSY = """
import os, sys, time
os.sched_setaffinity(0, [int(c) for c in sys.argv[2:]])
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    pass
"""


def test_runs_past_the_runtimes_share_wait_and_the_program_keeps_its_reserve(openai_fake, tmp_path):
    openai_fake.route("POST", "/v1/chat/completions", replies)
    with contextlib.ExitStack() as stack:
        server = SlowServer(nap=WAIT_S)
        stack.callback(server.close)
        groups = {case: stack.enter_context(pids_group()) for case in CASES}
        # The machine loaded: two busy processes on the cases' two processors, for the whole run.
        busy = [subprocess.Popen([sys.executable, "-c", BUSY, str(12 * WAIT_S), *map(str, LOADED_CPUS)])
                for _ in range(2)]
        for p in busy:
            stack.callback(p.wait)
            stack.callback(p.kill)
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {case: pool.submit(in_child, runs_beside_the_reserve, groups[case], openai_fake.base_url,
                                         server.url, str(tmp_path), case, timeout=12 * WAIT_S)
                       for case in CASES}
            got = {case: f.result() for case, f in futures.items()}
    for case, g in got.items():
        print(f"\n{case}: {g}")
    for case, g in got.items():
        c = CASES[case]
        reserve = g["stats"]["thread_reserve"]
        assert reserve >= 16 and g["stats"]["thread_limit"] == g["limit"], (case, g)
        # Nothing was refused: the runtime stopped at its share, and the program's calls took theirs
        # from the reserve.
        assert g["refused"] == 0 and g["stats"]["thread_limit_hits"] == 0, (case, g)
        assert g["peak"] <= g["limit"] - reserve + PROGRAM_TASKS, (case, g)
        # The program's calls were right each time it made them.
        assert sorted(g["calls"]) == sorted(str(at) for at in c["probes"]), (case, g)
        for at, calls in g["calls"].items():
            assert calls == dict.fromkeys(ORDER, "ok"), (case, at, g)
        if c["node"] == "barrier":
            # The rendezvous could not meet: it ended by its own time-out, with no runtime error,
            # and the log said why once.
            assert g["outcome"] == {"broken": c["runs"]}, (case, g)
            assert g["notices"] == 1, (case, g)
        else:
            # Every run waited its turn and ended right.
            assert g["outcome"] == {"right": c["runs"]}, (case, g)
            assert g["notices"] <= 1, (case, g)
