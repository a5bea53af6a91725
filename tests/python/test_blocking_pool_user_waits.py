"""The blocking pool beside waits it cannot see: graph runs whose node holds a Python lock, semaphore
or queue token around a model call, more runs than the pool has places, must all finish (the call's
holder, back from its HTTP wait, must get a place although every place is held by a run blocked on
that lock); so must runs that wait on one MCP server's replies; and a paused stream read while new
work keeps the pool full gives its events while that work goes on. Each case runs in a child process
under a time-out (against the session's OpenAI fake, or a scripted MCP server) and reports the peak
of pool threads running at once."""

import os
import threading
import time

import pytest

from agent_support import calls_reply, text_reply
from child_support import build_runtime, in_child, one_node_graph, unless_done_within
from openai_support import openai_fake  # noqa: F401

BLOCKING_CAP = 512  # the blocking pool's bound on threads that run, but for places granted in a stall
STREAMS = 700  # graph runs at once: more than the pool has places
PERMITS = 8  # the semaphore's and the token queue's calls in flight


def run_stats():
    import corvane

    st = corvane._runtime_stats()
    return {k: st[k] for k in ("peak_running_blocking_threads", "over_cap_blocking_grants", "thread_limit_hits")}


def assert_within_the_cap(got):
    """Over the cap only by the places granted while the line stalled."""
    st = got["stats"]
    assert st["peak_running_blocking_threads"] <= BLOCKING_CAP + st["over_cap_blocking_grants"], got


def stream_all(node, streams, want, within=None):
    """`streams` streams of a one-node graph of `node` at once, each read to its end; run i counts as
    done when it ran the node once and its output is `want(i)`. With `within`, the child reports
    what it has once that many seconds pass (see unless_done_within)."""
    graph = one_node_graph("node", node)
    list(graph.stream({"i": -1}))  # builds the runtime

    start = time.monotonic()
    runs = [graph.stream({"i": i}) for i in range(streams)]
    done, wrong = 0, []

    def report():
        return {"done": done, "wrong": wrong, "seconds": round(time.monotonic() - start, 1), "stats": run_stats()}

    over = unless_done_within(within, report) if within else threading.Event()
    for i, s in enumerate(runs):
        events = list(s)
        if [e["type"] for e in events] == ["graph_start", "node_start", "node_end", "graph_end"] and \
                events[2]["update"]["out"] == want(i):
            done += 1
        elif len(wrong) < 3:
            wrong.append(events)
    over.set()
    return report()


def user_waits_around_calls(base_url, kind, streams):
    """`streams` graph streams of one node that holds a user-level lock (`kind`) around a chat call
    (or, for "lock_tools", around an agent's call that runs a tool); all read to their end."""
    import queue

    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.tools import FunctionTool

    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    agent = ReactAgent(model, [FunctionTool("double", "doubles x", {"type": "object"}, lambda **kw: kw["x"] * 2)])
    lock = threading.Lock()
    sem = threading.BoundedSemaphore(PERMITS)
    tokens = queue.Queue()
    for t in range(PERMITS):
        tokens.put(t)

    def call(i):
        if kind == "lock_tools":
            msgs = agent.invoke(f"run {i}")["messages"]
            return [m["content"] for m in msgs if m["role"] == "tool"] + [msgs[-1]["content"]]
        return model.invoke([{"role": "user", "content": f"run {i}"}])["text"]

    def node(s):
        if kind in ("lock", "lock_tools"):
            with lock:
                out = call(s["i"])
        elif kind == "semaphore":
            with sem:
                out = call(s["i"])
        else:  # a token handed from node to node through a queue
            token = tokens.get()
            try:
                out = call(s["i"])
            finally:
                tokens.put(token)
        return {"out": out}

    # the fake echoes the prompt
    return stream_all(node, streams, lambda i: ["42", "done"] if kind == "lock_tools" else f"echo: run {i}")


def tool_then_answer(request):
    """An agent's first turn asks for the tool; the turn after its result answers."""
    last = request.json()["messages"][-1]
    if last["role"] == "tool":
        return text_reply("done")
    return calls_reply(("c1", "double", {"x": 21}))


@pytest.mark.parametrize("kind", ["lock", "semaphore", "queue", "lock_tools"])
def test_runs_holding_a_user_lock_around_calls_all_finish_past_the_pool_cap(openai_fake, kind):
    # 700 runs: the first 512 to start hold every place, blocked on the lock (a wait the pool does
    # not see) while its holder, back from its call, waits in line for a place. The line stalls,
    # the holder runs over the cap, and so on to the last run.
    if kind == "lock_tools":
        openai_fake.route("POST", "/v1/chat/completions", tool_then_answer)
    got = in_child(user_waits_around_calls, openai_fake.base_url, kind, STREAMS, timeout=300)
    print(f"\n{kind}: {got}")
    # Every run ended, its node with its own call's answer (the agent's: the tool's result, then its reply).
    assert got["done"] == STREAMS, got
    assert_within_the_cap(got)
    assert got["stats"]["thread_limit_hits"] == 0, got


FEED_RUNS = 800  # runs kept in flight by the feeder
# Each run's node naps, holding its place (no wait the pool sees): long enough that the feeder's
# threads start runs faster than 512 places finish them, so work stays queued throughout.
FEED_NAP_S = 1.0
FEED_LIMIT_S = 60  # the feeder stops at the latest then


def paused_stream_read_under_load(feed_runs):
    from corvane.graph import END, StateGraph

    g = StateGraph(recursion_limit=1000)
    g.add_node("step", lambda s: {"n": s.get("n", 0) + 1})
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < 200 else END)
    g.set_entry("step")
    loop = g.compile()
    nap = one_node_graph("nap", lambda s: time.sleep(FEED_NAP_S) or {"done": True})
    list(nap.stream({}))  # builds the runtime

    paused = loop.stream({})
    first = next(paused)["type"]  # its run fills its channel and pauses in its send
    time.sleep(1)

    # The feeder: 8 threads, each keeping its share of runs in flight (a run ended, the next starts),
    # until the paused stream was read to its end or FEED_LIMIT_S passed.
    read_done = threading.Event()
    fed = [0]
    feed_end = time.monotonic() + FEED_LIMIT_S
    full = threading.Event()

    def feeder(share):
        live = [nap.stream({}) for _ in range(share)]
        while not read_done.is_set() and time.monotonic() < feed_end:
            for _ in live.pop(0):
                pass
            fed[0] += 1
            if fed[0] >= feed_runs:
                full.set()
            live.append(nap.stream({}))
        for s in live:
            for _ in s:
                pass

    feeders = [threading.Thread(target=feeder, args=(feed_runs // 8,)) for _ in range(8)]
    for t in feeders:
        t.start()
    full.wait(FEED_LIMIT_S)  # the pool full and turning over: every place held, runs queued
    import corvane

    queued = [corvane._runtime_stats()["queued_blocking_jobs"]]
    start = time.monotonic()
    rest = sum(1 for _ in paused)
    read_s = time.monotonic() - start
    still_feeding = time.monotonic() < feed_end
    queued.append(corvane._runtime_stats()["queued_blocking_jobs"])
    read_done.set()
    for t in feeders:
        t.join()
    out = {"first": first, "rest": rest, "read_s": round(read_s, 2), "still_feeding": still_feeding, "fed": fed[0],
           "queued": queued}
    return dict(out, stats=run_stats())


def test_a_paused_stream_read_under_load_gives_its_events_while_the_load_goes_on():
    got = in_child(paused_stream_read_under_load, FEED_RUNS, timeout=FEED_LIMIT_S + 120)
    print(f"\npaused stream under load: {got}")
    assert got["first"] == "graph_start" and got["rest"] == 200 * 2 + 1, got
    # Its events came while new runs kept every place busy and work queued, not once the feeder stopped.
    assert got["still_feeding"], got
    assert min(got["queued"]) > 0, got
    assert_within_the_cap(got)


MCP_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes",
                          "mcp_script_server.py")


def runs_calling_an_mcp_server(streams):
    """`streams` graph runs whose node calls an MCP tool on one stdio server that answers its first
    call 1 s late: meanwhile every run waits for its reply, which the client's reader (a job of the
    blocking pool) brings back from the server's pipe."""
    import json
    import sys

    from corvane.mcp import McpClient

    client = McpClient.connect_stdio(sys.executable, [MCP_SCRIPT, "late"], timeout_s=120)
    graph = one_node_graph("call", lambda s: {"out": client.call_tool("echo", {"i": s["i"]})["content"][0]["text"]})
    build_runtime()  # leaving the server's late answer for the runs
    start = time.monotonic()
    runs = [graph.stream({"i": i}) for i in range(streams)]
    done = sum(1 for i, s in enumerate(runs) if json.loads(list(s)[2]["update"]["out"]) == {"i": i})
    return {"done": done, "seconds": round(time.monotonic() - start, 1), "stats": run_stats()}


def test_runs_waiting_on_an_mcp_server_past_the_pool_cap_all_finish():
    # The waiters wait off the cap, so the reader, back from the pipe with their replies, finds a place.
    got = in_child(runs_calling_an_mcp_server, STREAMS, timeout=180)
    print(f"\nmcp: {got}")
    assert got["done"] == STREAMS, got
    assert_within_the_cap(got)


TURN_CPUS = 2  # the child runs pinned to this many processors, its runtime sized to them


def two_calls_then_answer(request):
    """An agent's first turn asks for its tool twice (the parent's tool is "sub" when it has one);
    the turn after the results answers "done"."""
    body = request.json()
    if body["messages"][-1]["role"] == "tool":
        return text_reply("done")
    names = {t["function"]["name"] for t in body.get("tools", [])}
    if "sub" in names:
        return calls_reply(("s1", "sub", {"task": "a"}), ("s2", "sub", {"task": "b"}))
    return calls_reply(("d1", "double", {"x": 21}), ("d2", "double", {"x": 21}))


def agent_turns_under_a_user_guard(base_url, guard, tool, streams, cpus, within):
    """`streams` graph streams whose node runs an agent turn (two tool calls, two model calls)
    inside a user-level guard: a `threading.Lock`, or a `BoundedSemaphore(PERMITS)`. The agent's
    tool is a Python function, or a sub-agent that itself runs such a turn with the Python tool.
    What is done after `within` seconds, if they have not all ended."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])  # before the runtime starts its threads
    import json

    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.tools import FunctionTool, SubagentTool

    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    double = FunctionTool("double", "doubles x", {"type": "object"}, lambda **kw: kw["x"] * 2)
    if tool == "python":
        agent, want = ReactAgent(model, [double]), ["42", "42", "done"]
    else:
        agent = ReactAgent(model, [SubagentTool("sub", "a helper agent", ReactAgent(model, [double]))])
        want = ["done", "done", "done"]
    held = threading.Lock() if guard == "lock" else threading.BoundedSemaphore(PERMITS)

    def node(s):
        with held:
            msgs = agent.invoke(f"run {s['i']}")["messages"]
        tools = [m["content"] for m in msgs if m["role"] == "tool"]
        if tool == "subagent":
            tools = [json.loads(t)["answer"] for t in tools]
        return {"out": tools + [msgs[-1]["content"]]}

    return stream_all(node, streams, lambda i: want, within)


# within: the progress bound, about three times the longest the 700 turns took on two processors shared
# with a busy machine's other work (12, 32, 6 and 14 s). A stall of the pool's (a quarter second) per
# holder adds three minutes under the lock, an eighth of that under the semaphore's 8 permits.
@pytest.mark.parametrize("guard, tool, within", [("lock", "python", 35), ("lock", "subagent", 95),
                                                 ("semaphore", "python", 20), ("semaphore", "subagent", 40)],
                         ids=["lock-python", "lock-subagent", "semaphore-python", "semaphore-subagent"])
def test_agent_turns_inside_a_user_guard_past_the_pool_cap(openai_fake, guard, tool, within):
    # 700 runs: 512 hold every place, blocked on the guard, and the rest are queued. The guard's
    # holder's tool calls are its own work in progress: they run on its thread (or get the next
    # place) instead of queuing behind the new runs, so each holder pays no stall for them.
    openai_fake.route("POST", "/v1/chat/completions", two_calls_then_answer)
    # Under the lock the 700 turns take their turns one by one, each handing the lock on through a
    # wake-up. Progress: all end within `within`, or the child reports how many had; its time-out is
    # for a hang the child cannot report.
    got = in_child(agent_turns_under_a_user_guard, openai_fake.base_url, guard, tool, STREAMS, TURN_CPUS,
                   within, timeout=within + 60)
    print(f"\n{guard} around a turn with {tool} tools: {got}")
    assert got["done"] == STREAMS, got  # by the progress bound
    assert_within_the_cap(got)
    assert got["stats"]["thread_limit_hits"] == 0, got


def runs_meeting_at_a_barrier(parties, cpus):
    """`parties` graph streams whose node waits on one `threading.Barrier(parties)`: none can pass
    until all are in, so all must run at once, past the pool's cap when there are more than 512."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])

    barrier = threading.Barrier(parties)
    graph = one_node_graph("meet", lambda s: {"at": barrier.wait(timeout=100)})  # broken at 100 s: an error, not a hang
    build_runtime()

    start = time.monotonic()
    runs = [graph.stream({}) for _ in range(parties)]
    places = set()
    for s in runs:
        events = list(s)
        if events[-1]["type"] == "graph_end" and events[2]["type"] == "node_end":
            places.add(events[2]["update"]["at"])
    return {"met": len(places), "seconds": round(time.monotonic() - start, 1), "stats": run_stats()}


@pytest.mark.parametrize("parties", [400, 2000])
def test_a_rendezvous_of_more_runs_than_places_meets(parties):
    # 2,000: the 512 in place wait for the rest, which the pool cannot see; the stall grants places
    # over the cap, sooner and sooner while every thread sits idle. 400 (its twin) fit the cap:
    # nothing is granted over it.
    got = in_child(runs_meeting_at_a_barrier, parties, TURN_CPUS, timeout=120)
    print(f"\nbarrier of {parties}: {got}")
    assert got["met"] == parties, got  # each got its own arrival index: all met
    assert_within_the_cap(got)
    if parties <= BLOCKING_CAP:
        assert got["stats"]["over_cap_blocking_grants"] == 0, got
    else:
        assert got["stats"]["peak_running_blocking_threads"] >= parties, got
