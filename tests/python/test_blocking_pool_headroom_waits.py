"""The blocking pool under a limit on the process's threads, where the limit's headroom (the threads
left to the program) holds work back: held-back work waits, it never fails, and no error names a
refusal the OS did not make. Graph runs whose node waits in place on what the pool cannot see (a
`time.sleep`, a `threading.Barrier`) fill the pool's places up to that headroom:

- runs that wait longer than the pool's old give-up (30 s) past the headroom all finish;
- a Barrier that fits in the room the limit leaves meets, past the headroom, whether the limit is
  set before the program starts (a small container) or once it runs;
- runs that each wait in a model call (a wait inside corvane's own call, off the pool's cap) are held
  to the headroom too, in a small container;
- meanwhile the program's own new graph stream, agent turn, ShellTool, `subprocess.run` and Python
  thread work, wherever the headroom still holds them.

Each case runs in a child process in a pids cgroup of its own (pids_support)."""

import contextlib
import os
import threading
import time

import pytest

from agent_support import text_reply
from child_support import build_runtime, finished, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group
from test_blocking_pool_thread_limit import fetch_then_answer, main_thread_work

PAST_GIVE_UP_S = 35  # longer than the old give-up (120 stalls of 250 ms) that failed held-back runs
WAIT_S = 150  # a bound on each wait below, never reached when things work

# name: (tasks the limit allows: past the child's own when set once it runs, or in all when set
# before the runtime is built; runs; what each run's node does; the program's calls meanwhile).
CASES = {
    # Long waits past the headroom: 1,000 runs where some 870 fit before it.
    "long_waits": dict(budget=1000, before=False, runs=1000, node=("sleep", PAST_GIVE_UP_S), program=True),
    # A small container: pids.max 256 before the program starts; a Barrier of 200 runs.
    "container_barrier": dict(budget=256, before=True, runs=200, node=("barrier", 200), program=False),
    # A Barrier of 900 runs under the child's threads + 1,000.
    "barrier_900": dict(budget=1000, before=False, runs=900, node=("barrier", 900), program=False),
    # A small container, 300 runs each in a model call (an agent's turn) that takes MODEL_S: waits
    # inside corvane's own calls, each giving its place up, are held to the headroom too.
    "container_model_calls": dict(budget=256, before=True, runs=300, node=("model", None), program=True),
}
MODEL_S = 5


def runs_held_back_by_the_headroom(group, base_url, tmp, case):
    import corvane

    c = CASES[case]
    cap = PidsCap(group)
    if c["before"]:
        cap.limit(c["budget"])
    kind, arg = c["node"]
    if kind == "model":
        from corvane.agents import ReactAgent
        from corvane.providers import OpenAIChat

        agent = ReactAgent(OpenAIChat("sk-test", "gpt-4o", base_url=base_url), [])

        def node(s):
            msgs = agent.invoke(f"run {s['i']}")["messages"]
            return {"out": s["i"] if msgs[-1]["content"] == "done" else msgs}
    elif kind == "sleep":
        def node(s):
            time.sleep(arg)
            return {"out": s["i"]}
    else:
        barrier = threading.Barrier(arg)

        def node(s):
            barrier.wait(WAIT_S)
            return {"out": s["i"]}

    graph = one_node_graph("node", node)
    build_runtime()
    if not c["before"]:
        cap.limit(cap.current() + c["budget"])
    started = time.monotonic()
    runs = [graph.stream({"i": i}) for i in range(c["runs"])]
    meanwhile = None
    if c["program"]:
        # Once the pool is held back by the headroom (its line waits).
        end = time.monotonic() + WAIT_S
        while corvane._runtime_stats().get("queued_blocking_jobs", 0) == 0 and time.monotonic() < end:
            time.sleep(0.05)
        time.sleep(3)
        meanwhile = main_thread_work(base_url, tmp)
    done, wrong = finished(runs, lambda i: i)
    took = time.monotonic() - started
    stats = corvane._runtime_stats()
    refused = cap.refusals()
    cap.lift()
    return {"done": done, "wrong": wrong, "meanwhile": meanwhile, "took": round(took, 1), "refused": refused,
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "threads_held_back", "threads_into_headroom",
                                                "thread_limit_hits")}}


def slow_runs_then_answer(request):
    """A run's model call answers "done" after MODEL_S; the program's own agent turn as usual."""
    if request.json()["messages"][-1]["content"].startswith("run "):
        time.sleep(MODEL_S)
        return text_reply("done")
    return fetch_then_answer(request)


@pytest.mark.parametrize("case", list(CASES))
def test_runs_held_back_by_the_headroom_wait_and_finish(openai_fake, tmp_path, case):
    openai_fake.route("POST", "/v1/chat/completions", slow_runs_then_answer)
    with contextlib.ExitStack() as stack:
        group = stack.enter_context(pids_group())
        got = in_child(runs_held_back_by_the_headroom, group, openai_fake.base_url, str(tmp_path), case,
                       timeout=3 * WAIT_S)
    print(f"\n{case}: {got}")
    # Every run finished right: none failed for a refusal that the OS did not make.
    assert got["done"] == CASES[case]["runs"], got
    if got["meanwhile"] is not None:
        assert got["meanwhile"] == dict.fromkeys(got["meanwhile"], "ok"), got


# Another process of the same user that holds `n` threads for `hold` seconds, then lets them go.
HOG = """
import sys, threading, time
n, hold = int(sys.argv[1]), float(sys.argv[2])
threading.stack_size(256 * 1024)
go = threading.Event()
held = [threading.Thread(target=go.wait) for _ in range(n)]
for t in held:
    t.start()
print("holding", flush=True)
time.sleep(hold)
go.set()
for t in held:
    t.join()
"""
HOG_THREADS = 400
HOG_S = 5
PARTIES = 900  # fits in the room RLIMIT_NPROC leaves once the other process is gone
NPROC_ROOM = 1000


def barrier_beside_a_passing_refusal(uid):
    import os
    import resource
    import subprocess

    import corvane
    import corvane.graph  # noqa: F401 (imported while the interpreter's own files can be read)

    # An ordinary user (root is exempt from RLIMIT_NPROC), with room for NPROC_ROOM more tasks.
    limit = len(os.listdir("/proc/self/task")) + NPROC_ROOM
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    hog = subprocess.Popen(["/usr/bin/python3", "-c", HOG, str(HOG_THREADS), str(HOG_S)], stdout=subprocess.PIPE, text=True)
    assert hog.stdout.readline().strip() == "holding"
    barrier = threading.Barrier(PARTIES)

    def node(s):
        barrier.wait(WAIT_S)
        return {"out": s["i"]}

    graph = one_node_graph("node", node)
    build_runtime()
    runs = [graph.stream({"i": i}) for i in range(PARTIES)]
    done, wrong = finished(runs, lambda i: i)
    hog.wait(WAIT_S)
    stats = corvane._runtime_stats()
    return {"done": done, "wrong": wrong,
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "threads_into_headroom", "thread_limit_hits")}}


def test_a_refusal_caused_by_another_process_stops_growth_only_while_it_lasts():
    if os.geteuid() != 0:
        pytest.skip("needs root to run the case as an ordinary user of its own")
    uid = 20000 + os.getpid() % 10000  # a user no other process runs as
    got = in_child(barrier_beside_a_passing_refusal, uid, timeout=3 * WAIT_S)
    print(f"\n{got}")
    # The other process's threads made the OS refuse the pool's; once they were gone, the pool grew
    # again and the barrier met. The refusals stayed few (one try a stall's while at the most).
    assert got["done"] == PARTIES, got
    assert 0 < got["stats"]["thread_limit_hits"] <= 4 * (HOG_S + 2) + 2, got
