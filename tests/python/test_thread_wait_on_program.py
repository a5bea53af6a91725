"""Under a limit on the process's tasks, no call waits for ever on the runtime's threads that wait
for the program (streams opened and not read on), and a refusal that passes fails no run that runs
in progress will serve.

- Paused streams: with 40 graph streams opened and read one event each (their threads wait for the
  program to read on), the limit lowered to the process's tasks and a margin of 0, 1 or 2, every kind
  of call gives its result or the OS's refusal at once; none waits in line for those threads. The
  same with the program's own RLIMIT_NPROC, set after the runtime was built, and with 600 streams of
  a 200-step loop opened one after the other under tasks + 150.
- A passing refusal: as an ordinary user under RLIMIT_NPROC with runs in progress, another process
  of the same user takes the room for a second while ten runs are opened: the one that meets the
  refusal fails with it, and the runs opened after it wait for the room and are right once it is
  back.
- The reserve: a run beside one in progress waits for room and leaves the program its reserve; the
  first thread of an idle pool, held on nothing, asks the OS and takes what it grants.

Each case runs in a child process of its own (a pids cgroup, or an ordinary user of its own), side by
side. With CORVANE_THREAD_CASES=full: the 2 margins more, the RLIMIT_NPROC matrix and 5 rounds."""

import concurrent.futures
import contextlib
import os
import shutil
import tempfile
import threading
import time

import pytest

from child_support import build_runtime, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group
from test_thread_room_back import HOLDER, UID_BASE, _as_ordinary_user

FULL = os.environ.get("CORVANE_THREAD_CASES") == "full"
PAUSED = 40  # streams opened and read one event each, then left
STEPS = 200  # steps of each paused stream's loop: its 64-event channel fills long before
MARGINS = (0, 1, 2, 10) if FULL else (0, 2)
QUICK_S = 10  # a call done this soon did not wait in line (a wait lasts until the limit is lifted)
WAIT_S = 30  # a bound on each wait below, never reached when things work
REFUSED = "refused a thread"
KINDS = ("graph_stream", "graph_invoke", "chat_stream", "chat_invoke", "agent_stream", "text_react", "multiplex",
         "broadcast", "load_concurrent", "batch_chat")


STEPS_TAKEN = [0]  # steps the looping graphs of this process have taken


def looping_graph():
    from corvane.graph import END, StateGraph

    def step(s):
        STEPS_TAKEN[0] += 1
        return {"n": s.get("n", 0) + 1}

    g = StateGraph(recursion_limit=1000)
    g.add_node("step", step)
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < STEPS else END)
    g.set_entry("step")
    return g.compile()


def paused_streams(n):
    """`n` streams of a 200-step loop, each read one event; returns once their steps have stopped
    (each filled its channel and waits to send)."""
    loop = looping_graph()
    streams = [loop.stream({}) for _ in range(n)]
    for s in streams:
        next(s)
    before, end = -1, time.monotonic() + WAIT_S
    while time.monotonic() < end and STEPS_TAKEN[0] != before:
        before = STEPS_TAKEN[0]
        time.sleep(0.3)
    return streams


def kind_call(kind, base_url, tmp):
    """The call of `kind`, made ready (models and files up) before any limit: run it to get True."""
    from corvane import agents, loaders, providers

    chat = providers.OpenAIChat("sk-test", "m", base_url=base_url)
    msgs = [{"role": "user", "content": "hi"}]
    chat.invoke(msgs)  # the HTTP engine is up
    if kind == "graph_stream":
        graph = one_node_graph("node", lambda s: {"out": 7})
        return lambda: [e["type"] for e in graph.stream({})][-1] == "graph_end"
    if kind == "graph_invoke":
        graph = one_node_graph("node", lambda s: {"out": 7})
        return lambda: graph.invoke({})["out"] == 7
    if kind == "chat_stream":
        return lambda: any(i["type"] == "done" and i["text"] == "echo: hi" for i in chat.stream(msgs))
    if kind == "chat_invoke":
        return lambda: chat.invoke(msgs)["text"] == "echo: hi"
    if kind == "agent_stream":
        return lambda: any(i["type"] == "final" for i in agents.ReactAgent(chat, []).stream_tokens("hi"))
    if kind == "text_react":
        return lambda: len(list(agents.TextReActAgent(chat, []).stream("hi"))) > 0
    if kind == "multiplex":
        return lambda: done_or_refused(agents.multiplex_chat_streams([("a", chat)], msgs))
    if kind == "broadcast":
        return lambda: done_or_refused(agents.broadcast_chat_stream(chat, msgs).subscribe())
    if kind == "load_concurrent":
        path = os.path.join(tmp, "doc.txt")

        def load():
            entries = loaders.load_concurrent([loaders.TextLoader(path)] * 3, 0)
            refused = [e[0]["error"] for e in entries if "error" in e[0] and REFUSED in e[0]["error"]]
            if refused:  # a loader refused its thread says so in its entry
                raise RuntimeError(refused[0])
            return [e[0]["content"] for e in entries] == ["text"] * 3
        return load
    assert kind == "batch_chat"
    return lambda: [o.get("text") for o in agents.batch_chat(chat, [msgs] * 3)] == ["echo: hi"] * 3


def done_or_refused(items):
    """True for a stream that came through to its "done" item; an "error" item that says its pump
    was refused its thread is raised."""
    items = list(items)
    for i in items:
        if REFUSED in str(i.get("error", "")):
            raise RuntimeError(i["error"])
    return any(i["type"] == "done" for i in items)


def outcome(call):
    try:
        got = call()
        return "ok" if got is True else f"wrong: {got!r}"
    except Exception as e:
        return "refused" if REFUSED in str(e) else f"{type(e).__name__}: {e}"


def call_beside_paused_streams(group, base_url, tmp, kind, margin, uid):
    """The call of `kind` under a limit of the process's tasks + `margin`, with PAUSED streams left
    unread: its outcome and how long it took, then its outcome once the limit is lifted."""
    import resource

    if group is None:
        import subprocess  # noqa: F401 (imported while the interpreter's own files can be read)
        _as_ordinary_user(uid)
    build_runtime()
    call = kind_call(kind, base_url, tmp)
    streams = paused_streams(PAUSED)
    # The call is made from a thread of the program's, started before the limit.
    go, got = threading.Event(), {}

    def make_call():
        go.wait(WAIT_S)
        started = time.monotonic()
        got["outcome"] = outcome(call)
        got["took"] = round(time.monotonic() - started, 2)

    caller = threading.Thread(target=make_call)
    caller.start()
    time.sleep(0.2)
    if group is not None:
        cap = PidsCap(group)
        cap.limit(cap.current() + margin)
    else:
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        tasks = len(os.listdir("/proc/self/task"))
        resource.setrlimit(resource.RLIMIT_NPROC, (tasks + margin, hard))
    go.set()
    caller.join(WAIT_S)
    waited = caller.is_alive()
    if group is not None:
        cap.lift()
    else:
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
    caller.join(WAIT_S)
    return {"outcome": got.get("outcome"), "took": got.get("took"), "waited": waited, "after": outcome(call),
            "streams_go_on": sum(1 for s in streams[:3] for _ in s)}


def test_no_call_waits_on_paused_streams(openai_fake):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups and an ordinary user of its own")
    # The loaders' file, where an ordinary user can read it.
    docs = tempfile.mkdtemp()
    os.chmod(docs, 0o755)
    with open(os.path.join(docs, "doc.txt"), "w") as f:
        f.write("text")
    os.chmod(os.path.join(docs, "doc.txt"), 0o644)
    cases = [(kind, margin, "pids") for kind in KINDS for margin in MARGINS]
    cases += [(kind, margin, "nproc") for kind in (KINDS if FULL else ("graph_stream",)) for margin in MARGINS]
    with contextlib.ExitStack() as stack:
        groups = {c: stack.enter_context(pids_group()) if c[2] == "pids" else None for c in cases}
        with concurrent.futures.ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
            futures = {c: pool.submit(in_child, call_beside_paused_streams, groups[c], openai_fake.base_url,
                                      docs, c[0], c[1], UID_BASE + 200 + i, timeout=4 * WAIT_S)
                       for i, c in enumerate(cases)}
            got = {c: f.result() for c, f in futures.items()}
    shutil.rmtree(docs, ignore_errors=True)
    for c, g in got.items():
        print(f"\n{c}: {g}")
    for c, g in got.items():
        # Right or the OS's refusal, at once; nothing waits in line for threads that wait on the
        # program; right again once the limit is lifted, and the paused streams read on to their end.
        assert not g["waited"] and g["outcome"] in ("ok", "refused") and g["took"] < QUICK_S, (c, g)
        assert g["after"] == "ok" and g["streams_go_on"] == 3 * (2 * STEPS + 1), (c, g)
    # Where a few tasks are left, the calls that need one thread run rather than fail.
    assert all(g["outcome"] == "ok" for c, g in got.items() if c[1] >= 2 and c[0] in ("graph_stream", "chat_invoke")), got


def many_streams_one_after_the_other(group, n, margin):
    """`n` streams of a 200-step loop opened one after the other, each read one event, under a limit
    of the process's tasks + `margin` set after the runtime was built: each gives its first event or
    the OS's refusal; none waits."""
    cap = PidsCap(group)
    build_runtime()
    loop = looping_graph()
    cap.limit(cap.current() + margin)
    first, refused, other, kept = 0, 0, [], []
    slowest = 0.0
    for _ in range(n):
        started = time.monotonic()
        try:
            s = loop.stream({})
            next(s)
            kept.append(s)
            first += 1
        except RuntimeError as e:
            if REFUSED in str(e):
                refused += 1
            elif len(other) < 3:
                other.append(str(e))
        slowest = max(slowest, time.monotonic() - started)
    cap.lift()
    # Read on, each stream is whole or says it was cut (its send met the refusal, as a stream opened
    # after it took the place its thread gave up to wait).
    whole, cut = 0, 0
    for s in kept:
        try:
            whole += sum(1 for _ in s) == 2 * STEPS + 1
        except RuntimeError as e:
            if REFUSED in str(e):
                cut += 1
            elif len(other) < 3:
                other.append(str(e))
    return {"first": first, "refused": refused, "other": other, "slowest": round(slowest, 2), "whole": whole,
            "cut": cut, "again": sum(1 for _ in loop.stream({}))}


def test_streams_opened_one_after_the_other_never_wait_on_the_paused_ones():
    n, margin = (600, 150) if FULL else (300, 100)
    with pids_group() as group:
        got = in_child(many_streams_one_after_the_other, group, n, margin, timeout=10 * WAIT_S)
    print(got)
    assert got["first"] + got["refused"] == n and got["other"] == [], got
    assert got["first"] >= margin // 2 and got["slowest"] < QUICK_S, got
    assert got["whole"] + got["cut"] == got["first"] and got["whole"] >= margin // 2, got
    assert got["again"] == 2 * STEPS + 2, got


ROUNDS = 5 if FULL else 2
IN_PROGRESS = 150  # runs in progress, each held until the end
OPENED = 10  # runs opened in each round, while another process takes the room
ROOM = 300  # tasks RLIMIT_NPROC leaves past the process's own


def refusal_beside_runs_in_progress(uid):
    import resource
    import subprocess

    _as_ordinary_user(uid)
    build_runtime()
    held = threading.Event()

    def node(s):
        if s["i"] < 0:
            held.wait(WAIT_S * 4)
        else:
            time.sleep(0.2)
        return {"out": s["i"]}

    graph = one_node_graph("node", node)
    tasks = len(os.listdir("/proc/self/task"))
    limit = tasks + ROOM
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    in_progress = [graph.stream({"i": -1 - i}) for i in range(IN_PROGRESS)]
    for s in in_progress:
        next(s)  # each run has its thread
    rounds = []
    for _ in range(ROUNDS):
        # Another process of the same user takes all the room there is for a second.
        helper = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(ROOM), "1"], stdout=subprocess.PIPE,
                                  text=True)
        assert helper.stdout.readline().startswith("holding")
        opened = [graph.stream({"i": i}) for i in range(OPENED)]
        helper.wait()
        right, refused, errors = 0, 0, []
        for i, s in enumerate(opened):
            try:
                events = list(s)
                right += events[2]["update"] == {"out": i}
            except RuntimeError as e:
                refused += REFUSED in str(e)
                errors.append(str(e))
        rounds.append({"right": right, "refused": refused, "errors": errors[:2]})
    held.set()
    ended = sum(1 for s in in_progress for e in s if e["type"] == "graph_end")
    import corvane
    return {"rounds": rounds, "ended": ended, "refusals": corvane._runtime_stats()["thread_limit_hits"]}


def test_a_passing_refusal_fails_no_run_that_runs_in_progress_serve():
    if os.geteuid() != 0:
        pytest.skip("needs root for an ordinary user of its own")
    got = in_child(refusal_beside_runs_in_progress, UID_BASE + 300, timeout=20 * WAIT_S)
    print(got)
    assert got["refusals"] >= 1, got  # the other process's room was refused meanwhile
    # At most the run that met the refusal fails, with it; the runs in progress serve the others.
    assert all(r["right"] + r["refused"] == OPENED and r["refused"] <= 1 for r in got["rounds"]), got
    assert got["ended"] == IN_PROGRESS, got


SMALL = 64  # pids.max of the small container


def reserve_beside_a_run_and_on_an_idle_pool(group, idle_s):
    """pids.max 64: a run beside one in progress, with the program's tasks where the reserve begins,
    waits for room and leaves the program its threads; then, the pool idle, one run with the program
    at 63 of 64 asks the OS and takes the last task."""
    import subprocess

    import corvane

    cap = PidsCap(group)
    cap.limit(SMALL)
    build_runtime()
    reserve = corvane._runtime_stats()["thread_reserve"]
    held = threading.Event()
    graph = one_node_graph("node", lambda s: held.wait(WAIT_S) and {"out": s["i"]})
    first = graph.stream({"i": 1})
    next(first)
    go = threading.Event()
    own = []
    while cap.current() < SMALL - reserve + 1:
        own.append(threading.Thread(target=go.wait))
        own[-1].start()
    second = graph.stream({"i": 2})
    time.sleep(0.5)
    program = {"thread": outcome(lambda: (lambda t: (t.start(), t.join(), True)[2])(threading.Thread(target=int))),
               "subprocess": outcome(lambda: subprocess.run(["true"]).returncode == 0)}
    held.set()
    runs = [[e["type"] for e in first][-1], [e["type"] for e in second][-1]]
    go.set()
    for t in own:
        t.join()
    # The pool's threads retire once idle; then the program takes all but one task.
    time.sleep(idle_s)
    idle = corvane._runtime_stats()["blocking_threads"]
    go = threading.Event()
    own = []
    while cap.current() < SMALL - 1:
        own.append(threading.Thread(target=go.wait))
        own[-1].start()
    lone = outcome(lambda: [e["type"] for e in one_node_graph("n", lambda s: {"x": 1}).stream({})][-1] == "graph_end")
    go.set()
    for t in own:
        t.join()
    return {"program": program, "runs": runs, "idle": idle, "lone": lone}


def test_the_reserve_beside_a_run_and_the_first_thread_of_an_idle_pool():
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups")
    with pids_group() as group:
        got = in_child(reserve_beside_a_run_and_on_an_idle_pool, group, 11, timeout=4 * WAIT_S)
    print(got)
    # Beside a run in progress the new run waited, and the program's reserve was there.
    assert got["program"] == {"thread": "ok", "subprocess": "ok"} and got["runs"] == ["graph_end"] * 2, got
    # Held on nothing (the pool idle, no thread of it left), the run asked the OS and ran.
    assert got["idle"] == 0 and got["lone"] == "ok", got
