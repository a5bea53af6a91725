"""Under a limit on the process's tasks, work held for want of room starts as soon as room is back,
whoever held it: the program's own threads, a helper process in the same pids group, or another
process of the same user under RLIMIT_NPROC (whose tasks no reading shows, so the OS refuses the
runtime's threads meanwhile). No new run is needed to move the line: the runtime's watchers, started
with it, look at a held line once a stall's while. And every thread the runtime starts is asked of
its gate, the first ones included: tasks the program starts after the runtime was built, or a limit
it sets then, still leave the reserve to the program.

Each case runs in a child process of its own (a pids cgroup, or an ordinary user under
RLIMIT_NPROC), all side by side. The room comes back after HOLD_S; "soon" is within SOON_S of that
(the line is looked at every 250 ms). With CORVANE_THREAD_CASES=full the waits are the lengths first
reported: the room held 5 s, a long run of 60 s, 85 runs of 20 s."""

import concurrent.futures
import contextlib
import os
import threading
import time

import pytest

from agent_support import text_reply
from child_support import build_runtime, finished, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group
from test_blocking_pool_thread_limit import PROGRAM_TASKS, main_thread_work

FULL = os.environ.get("CORVANE_THREAD_CASES") == "full"  # the figures of the report, at full length
HOLD_S = 5 if FULL else 4  # how long the room is held by others after the runs joined the line
SOON_S = 4  # held work is done this soon after the room comes back (each run's own wait aside)
BARRIER_S = 40  # the barrier's own time-out: reached only when the line is never looked at again
LONG_S = 60 if FULL else 12  # the long run ahead of ten short ones
MEET_S = 30  # the server answers the model calls once all have arrived, or gives up after this
CALLS = 16
SMALL = 64  # pids.max of the small container, set before the program starts
# The program's tasks grown after the runtime was built: a container of 256, 170 threads of its own
# and GROWN_RUNS runs of GROWN_S each (the runtime's share left is far smaller than the runs).
CONTAINER, OWN_THREADS, GROWN_RUNS, GROWN_S = 256, 170, 85, 20 if FULL else 4
RESERVE_FLOOR = 16  # the reserve of a limit of 256 or less
UID_BASE = 20000 + os.getpid() % 10000  # ordinary users no other process runs as

CASES = {
    # Six graph runs meet at a barrier while the program's own threads hold the runtime's share.
    "barrier_program": dict(hold="threads", work="barrier", timeout=BARRIER_S),
    "barrier_program_no_timeout": dict(hold="threads", work="barrier", timeout=None),
    # The same with a helper process in the group holding the tasks.
    "barrier_helper": dict(hold="helper", work="barrier", timeout=BARRIER_S),
    # Ten 1-s runs held behind a long one.
    "short_behind_long": dict(hold="threads", work="short"),
    # Model calls on the core workers (batch_chat) that the server answers once all have arrived.
    "core_model_calls": dict(hold="threads", work="model"),
    # Another process of the same user takes the room RLIMIT_NPROC leaves: the OS refuses the
    # runtime's threads until it lets go.
    "barrier_refused": dict(hold="user", work="barrier", timeout=BARRIER_S),
}

# Holds `n` threads (or as many as the OS grants) for `hold` seconds, then ends; says when it let go
# (CLOCK_MONOTONIC is the machine's, so the parent can compare).
HOLDER = """
import sys, threading, time
n, hold = int(sys.argv[1]), float(sys.argv[2])
threading.stack_size(256 * 1024)
go = threading.Event()
held = []
for _ in range(n):
    t = threading.Thread(target=go.wait)
    try:
        t.start()
    except RuntimeError:
        break
    held.append(t)
print("holding", len(held), flush=True)
time.sleep(hold)
go.set()
for t in held:
    t.join()
print("gone", time.monotonic(), flush=True)
"""


def _as_ordinary_user(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def held_until_room_is_back(group, base_url, case, uid):
    import resource
    import subprocess

    import corvane
    from corvane.agents import batch_chat
    from corvane.providers import OpenAIChat

    c = CASES[case]
    if c["hold"] == "user":
        # An ordinary user (root is exempt from RLIMIT_NPROC) with room for a few tasks more, which
        # another process of the same user then takes.
        limit = len(os.listdir("/proc/self/task")) + 40
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        _as_ordinary_user(uid)
    else:
        cap = PidsCap(group)
        cap.limit(SMALL)
        limit = SMALL
    build_runtime()
    reserve = corvane._runtime_stats()["thread_reserve"]

    # Take the runtime's share: the program's threads (each records when it let go), a helper
    # process in the group, or another process of the same user.
    gone, holders, helper = [], [], None
    if c["hold"] == "threads":
        for _ in range(limit - reserve - cap.current() + 1):
            t = threading.Thread(target=lambda: (time.sleep(HOLD_S), gone.append(time.monotonic())))
            t.start()
            holders.append(t)
    else:
        n = limit - reserve - cap.current() + 1 if c["hold"] == "helper" else limit
        helper = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(n), str(HOLD_S)], stdout=subprocess.PIPE,
                                  text=True)
        assert helper.stdout.readline().startswith("holding")
    at_hold = cap.current() if c["hold"] != "user" else None

    ends = []
    if c["work"] == "model":
        model = OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
        out = batch_chat(model, [[{"role": "user", "content": f"meet {i}"}] for i in range(CALLS)],
                         max_concurrency=CALLS)
        ends.append(time.monotonic())
        right = sum(1 for o in out if o.get("text") == "met")
    else:
        if c["work"] == "barrier":
            barrier = threading.Barrier(6, timeout=c["timeout"])

            def node(s):
                barrier.wait()
                ends.append(time.monotonic())
                return {"out": s["i"]}
            naps = [0] * 6
        else:
            def node(s):
                time.sleep(s["nap"])
                if s["nap"] == 1:
                    ends.append(time.monotonic())
                return {"out": s["i"]}
            naps = [LONG_S] + [1] * 10
        graph = one_node_graph("node", node)
        runs = [graph.stream({"i": i, "nap": nap}) for i, nap in enumerate(naps)]
        right, _ = finished(runs, lambda i: i)
    for t in holders:
        t.join()
    if helper:
        tail = helper.stdout.read().split()
        helper.wait()
        gone.append(float(tail[tail.index("gone") + 1]))
    stats = corvane._runtime_stats()
    return {"right": right, "released": max(gone), "ends": ends, "at_hold": at_hold, "limit": limit,
            "reserve": reserve,
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "peak_worker_threads",
                                                "threads_into_headroom", "thread_limit_hits")}}


def meet_at_the_server(calls):
    """Model calls ("meet i") are answered once `calls` of them have arrived."""
    barrier = threading.Barrier(calls, timeout=MEET_S)

    def reply(request):
        last = request.json()["messages"][-1]
        if last["role"] == "user" and last["content"].startswith("meet "):
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                return text_reply("alone")
            return text_reply("met")
        return text_reply("done")
    return reply


def test_held_work_starts_soon_after_the_room_comes_back(openai_fake):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups and an ordinary user of its own")
    openai_fake.route("POST", "/v1/chat/completions", meet_at_the_server(CALLS))
    with contextlib.ExitStack() as stack:
        groups = {case: stack.enter_context(pids_group()) for case in CASES}
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            futures = {case: pool.submit(in_child, held_until_room_is_back, groups[case], openai_fake.base_url, case,
                                         UID_BASE + i, timeout=3 * BARRIER_S + LONG_S)
                       for i, case in enumerate(CASES)}
            got = {case: f.result() for case, f in futures.items()}
    for case, g in got.items():
        print(f"\n{case}: {g}")
    for case, g in got.items():
        c = CASES[case]
        if c["hold"] != "user":
            # The share was taken when the runs joined the line.
            assert g["at_hold"] > g["limit"] - g["reserve"], (case, g)
        want = {"barrier": 6, "short": 11, "model": CALLS}[c["work"]]
        assert g["right"] == want, (case, g)
        # Everything held ended soon after the room came back: nothing waited for a new run.
        assert len(g["ends"]) >= 1 and max(g["ends"]) <= g["released"] + SOON_S, (case, g)
        if c["hold"] == "user":
            assert g["stats"]["thread_limit_hits"] >= 1, (case, g)  # the other process's room was refused


def tasks_grown_after_the_build(group, base_url, tmp, case, uid):
    import resource

    import corvane

    if case == "cgroup":
        cap = PidsCap(group)
        cap.limit(CONTAINER)
        build_runtime()
        tasks = cap.current
    else:
        # The program sets RLIMIT_NPROC itself once corvane is running (as an ordinary user: root is
        # exempt): the runtime was built with no limit in sight.
        import subprocess  # noqa: F401 (imported while the interpreter's own files can be read)
        _as_ordinary_user(uid)
        build_runtime()
        resource.setrlimit(resource.RLIMIT_NPROC, (CONTAINER, CONTAINER))

        def tasks():
            return len(os.listdir("/proc/self/task"))
    go = threading.Event()
    own = [threading.Thread(target=go.wait) for _ in range(OWN_THREADS)]
    for t in own:
        t.start()

    def node(s):
        time.sleep(GROWN_S)
        return {"out": s["i"]}

    graph = one_node_graph("node", node)
    calls, peak, done = {}, [0], threading.Event()

    def program():
        for at in (1, GROWN_S + 1):
            time.sleep(max(0.0, started + at - time.monotonic()))
            calls[at] = main_thread_work(base_url, tmp, ["subprocess_run", "python_thread"])

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tasks())
            time.sleep(0.005)

    helpers = [threading.Thread(target=program), threading.Thread(target=sample)]
    started = time.monotonic()
    for t in helpers:
        t.start()
    runs = [graph.stream({"i": i}) for i in range(GROWN_RUNS)]
    right, odd = finished(runs, lambda i: i)
    took = time.monotonic() - started
    helpers[0].join()
    done.set()
    helpers[1].join()
    go.set()
    for t in own:
        t.join()
    stats = corvane._runtime_stats()
    return {"right": right, "odd": odd, "calls": {str(k): v for k, v in calls.items()}, "peak": peak[0],
            "took": round(took, 1), "refused": cap.refusals() if case == "cgroup" else None,
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "threads_held_back", "threads_into_headroom",
                                                "thread_limit_hits", "thread_limit", "thread_reserve")}}


def test_tasks_the_program_starts_after_the_build_keep_the_reserve(openai_fake, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups and an ordinary user of its own")
    os.chmod(tmp_path, 0o777)
    with contextlib.ExitStack() as stack:
        group = stack.enter_context(pids_group())
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {case: pool.submit(in_child, tasks_grown_after_the_build, group if case == "cgroup" else None,
                                         openai_fake.base_url, str(tmp_path), case, UID_BASE + 100 + i,
                                         timeout=240 + 10 * GROWN_S)
                       for i, case in enumerate(("cgroup", "nproc"))}
            got = {case: f.result() for case, f in futures.items()}
    for case, g in got.items():
        print(f"\n{case}: {g}")
    for case, g in got.items():
        reserve = g["stats"]["thread_reserve"]
        assert g["stats"]["thread_limit"] == CONTAINER and reserve == RESERVE_FLOOR, (case, g)
        # Every run waited its turn and ended right; nothing was refused; the runtime stopped at its
        # share, and the program's own calls were right whenever it made them.
        assert g["right"] == GROWN_RUNS, (case, g)
        assert g["stats"]["thread_limit_hits"] == 0 and g["refused"] in (0, None), (case, g)
        assert g["peak"] <= CONTAINER - reserve + PROGRAM_TASKS, (case, g)
        assert g["calls"] == {str(at): {"subprocess_run": "ok", "python_thread": "ok"} for at in (1, GROWN_S + 1)}, \
            (case, g)
