"""The blocking pool under a limit on the process's threads (a container's or service's pids.max):
thousands of graph runs whose node waits in place on what the pool cannot see (an event and a
`time.sleep`, or a Python tool's blocking HTTP call with urllib) fill the pool's places and its line
stalls, so it grows over its cap. It must stop well short of the limit, leaving the program the
threads it needs: while the runs are in flight, the main thread's new graph stream, agent turn with
tool calls, ShellTool, `subprocess.run` and Python thread all work, the refusals the limit counts
stay few (no retrying refused threads in a loop), every run finishes, and all works again once the
limit is lifted.

Each case runs in a child process in a pids cgroup of its own (pids_support)."""

import asyncio
import contextlib
import subprocess
import threading
import time

import pytest

from agent_support import calls_reply, text_reply
from child_support import build_runtime, finished, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group

RUNS = 3000  # graph runs in flight at once: far more than the pool's 512 places
NAP_S = 3  # each run's node holds its place this long (the pool cannot see the wait)
BUDGET = 1000  # tasks the limit lets the child start past what it has when it is set
PROGRAM_TASKS = 4  # tasks the program's own calls may hold at once, from the reserve
AGAIN = 600  # runs at once once the limit is lifted
WAIT_S = 120  # a bound on each wait below, never reached when things work


def wait_for(predicate, within=WAIT_S):
    end = time.monotonic() + within
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def main_thread_work(base_url, tmp, order=None):
    """What the program does meanwhile: each entry "ok", or what went wrong (in `order` when given:
    the calls that need no thread of the runtime's first, say)."""
    from corvane.agents import ReactAgent
    from corvane.graph import StateGraph
    from corvane.providers import OpenAIChat
    from corvane.tools import FunctionTool, ShellTool
    from tool_support import call

    def graph_stream():
        g = StateGraph()
        g.add_node("add", lambda s: {"n": s["n"] + 1})
        g.set_entry("add")
        events = list(g.compile().stream({"n": 41}))
        return [e["type"] for e in events] == ["graph_start", "node_start", "node_end", "graph_end"] and \
            events[2]["update"] == {"n": 42}

    def agent_turn():
        model = OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
        double = FunctionTool("double", "doubles x", {"type": "object"}, lambda **kw: kw["x"] * 2)
        msgs = ReactAgent(model, [double]).invoke("main")["messages"]
        return [m["content"] for m in msgs if m["role"] == "tool"] + [msgs[-1]["content"]] == ["42", "42", "done"]

    def shell():
        out = call(ShellTool(tmp, ["echo"]), {"command": "echo", "args": ["hi"]})
        return out.get("stdout") == "hi\n" and out.get("exit_code") == 0 or out

    def subprocess_run():
        return subprocess.run(["echo", "hi"], capture_output=True, text=True, timeout=WAIT_S).stdout == "hi\n"

    def python_thread():
        ran = []
        t = threading.Thread(target=lambda: ran.append(True))
        t.start()
        t.join(WAIT_S)
        return ran == [True]

    calls = {"graph_stream": graph_stream, "agent_turn": agent_turn, "shell": shell,
             "subprocess_run": subprocess_run, "python_thread": python_thread}
    out = {}
    for name in order or calls:
        fn = calls[name]
        try:
            got = fn()
            out[name] = "ok" if got is True else f"wrong: {got!r}"
        except Exception as e:
            out[name] = f"{type(e).__name__}: {e}"
    return out


def runs_in_place_under_a_thread_limit(group, base_url, slow_url, tmp):
    import corvane
    from corvane.agents import ReactAgent
    from corvane.providers import OpenAIChat
    from corvane.tools import FunctionTool

    cap = PidsCap(group)
    grown_yet = threading.Event()
    if slow_url is None:
        def node(s):
            # Held until the pool has grown as far as it may, however slowly a busy machine starts
            # its threads; then a nap, so that the program's work below meets runs in flight.
            grown_yet.wait(WAIT_S)
            time.sleep(NAP_S)
            return {"out": s["i"]}
    else:
        import urllib.request

        def fetch(**kw):
            with urllib.request.urlopen(f"{slow_url}/{kw['x']}", timeout=WAIT_S) as r:
                return r.read().decode()

        model = OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
        agent = ReactAgent(model, [FunctionTool("fetch", "fetches x", {"type": "object"}, fetch)])

        def node(s):
            msgs = agent.invoke(f"run {s['i']}")["messages"]
            return {"out": [m["content"] for m in msgs if m["role"] == "tool"] + [msgs[-1]["content"]]}

    def want(i):
        return i if slow_url is None else ["slow 21", "slow 21", "done"]

    graph = one_node_graph("node", node)
    build_runtime()

    # The peak of the group's tasks, sampled by a thread started before the limit.
    peak, sampling = [0], threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], cap.current())
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    limit = cap.current() + BUDGET
    cap.limit(limit)
    try:
        runs = [graph.stream({"i": i}) for i in range(RUNS)]
        # Past the cap and as far as it grows: held back by the limit's headroom (or, growing into
        # it, refused), or, where the runs' own pace keeps it from growing that far (the Python
        # tool's calls), as far as two naps take it.
        def at_the_headroom():
            st = corvane._runtime_stats()
            return st.get("threads_held_back", 0) > 0 or st.get("threads_into_headroom", 0) > 0 or cap.refusals() > 0

        grown = wait_for(at_the_headroom, within=WAIT_S if slow_url is None else 2 * NAP_S)
        grown_yet.set()
        meanwhile = main_thread_work(base_url, tmp)
        done, wrong = finished(runs, want)
        refused = cap.refusals()
        reserve = corvane._runtime_stats().get("thread_reserve")  # read under the limit
    finally:
        sampling.set()
        sampler.join()
        cap.lift()
    stats = corvane._runtime_stats()
    after = main_thread_work(base_url, tmp)
    again = sum(len(list(s)) == 4 for s in [graph.stream({"i": i}) for i in range(AGAIN)])
    return {"grown": grown, "meanwhile": meanwhile, "done": done, "wrong": wrong, "refused": refused,
            "limit": limit, "peak": peak[0], "after": after, "again": again,
            "reserve": reserve, "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "over_cap_blocking_grants",
                                                "threads_held_back", "thread_limit_hits")}}


class SlowServer:
    """An HTTP server on 127.0.0.1 that answers each GET /<x> with "slow <x>" after `nap` seconds, to
    thousands of clients at once (one asyncio loop, in a thread of the test process)."""

    def __init__(self, nap=NAP_S):
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def handle(reader, writer):
            try:
                head = await reader.readuntil(b"\r\n\r\n")
                x = head.split(b" ", 2)[1].lstrip(b"/")
                await asyncio.sleep(nap)
                body = b"slow " + x
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                await writer.drain()
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()

        async def serve():
            self.server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
            self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
            started.set()

        self.thread = threading.Thread(target=lambda: (self.loop.run_until_complete(serve()), self.loop.run_forever()))
        self.thread.start()
        started.wait(10)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def fetch_then_answer(request):
    """An agent's turn asks for its fetch tool twice, then answers "done"."""
    body = request.json()
    if body["messages"][-1]["role"] == "tool":
        return text_reply("done")
    names = {t["function"]["name"] for t in body.get("tools", [])}
    tool = "fetch" if "fetch" in names else "double"
    return calls_reply(("c1", tool, {"x": 21}), ("c2", tool, {"x": 21}))


@pytest.mark.parametrize("wait", ["sleep", "urllib"])
def test_runs_waiting_in_place_leave_the_program_threads_under_a_limit(openai_fake, tmp_path, wait):
    openai_fake.route("POST", "/v1/chat/completions", fetch_then_answer)
    with contextlib.ExitStack() as stack:
        slow = None
        if wait == "urllib":
            server = SlowServer()
            stack.callback(server.close)
            slow = server.url
        group = stack.enter_context(pids_group())
        got = in_child(runs_in_place_under_a_thread_limit, group, openai_fake.base_url, slow, str(tmp_path),
                       timeout=6 * WAIT_S)
    print(f"\n{wait}: {got}")
    # Sleeping runs sit idle: the pool grows as far as it may at once (on the build before, into the
    # limit). A Python tool's calls keep the processors busier, and the pool may stop short of that.
    assert got["grown"] or wait == "urllib", got
    # The program's own work ran while the runs were in flight, and every run ended right.
    assert got["meanwhile"] == dict.fromkeys(got["meanwhile"], "ok"), got
    assert got["done"] == RUNS, got
    # The pool stopped at the reserve, however slow the machine: the OS refused nothing, and the
    # program's calls found their tasks in the reserve.
    assert got["reserve"] >= 16, got
    assert got["peak"] <= got["limit"] - got["reserve"] + PROGRAM_TASKS, got
    assert got["refused"] == 0, got
    assert got["after"] == dict.fromkeys(got["after"], "ok") and got["again"] == AGAIN, got
