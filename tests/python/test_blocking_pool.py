"""The blocking pool under nesting and back-pressure: agents whose tools are agents, more of them
than the pool has places, and hundreds of graph streams paused on their full channels beside fresh
calls. Each case runs in a child process under a time-out, against the session's OpenAI fake."""

import json
import os
import threading
import time

import pytest

from agent_support import calls_reply, text_reply
from child_support import end_with, in_child
from openai_support import openai_fake  # noqa: F401

PARENTS = 40  # Python threads, one parent agent each
SUBCALLS = 16  # sub-agent calls in each parent's reply
BLOCKING_CAP = 512  # the blocking pool's bound on threads that run
REST_WAIT_S = 60  # idle runtime threads retire after 10 s
SUB_TURN_DELAY_S = 1.0
FEW = 16  # threads a fresh call or two may add, and workers still naming themselves at a count


def rt_threads():
    """The runtime's threads in this process, by name."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().strip() == "corvane-rt"
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return count


class PeakWatch:
    """Samples rt_threads() on a thread of its own until stopped; keeps the peak."""

    def __init__(self):
        self.peak = rt_threads()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            self.peak = max(self.peak, rt_threads())

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def settled_count():
    """rt_threads() once every core worker and the two watchers have named themselves (they start
    with the runtime)."""
    workers = max(os.sysconf("SC_NPROCESSORS_ONLN"), 2) + 2
    end = time.monotonic() + 10
    while (n := rt_threads()) < workers and time.monotonic() < end:
        time.sleep(0.05)
    return n


def wait_for_rest(at_most):
    end = time.monotonic() + REST_WAIT_S
    while (n := rt_threads()) > at_most and time.monotonic() < end:
        time.sleep(0.25)
    return n


def one_node_graph():
    """A compiled graph of one node: a fresh call beside the runs under test."""
    from corvane.graph import StateGraph

    g = StateGraph()
    g.add_node("only", lambda s: {"done": True})
    g.set_entry("only")
    return g.compile()


def nested_reply(request):
    """The parent asks for SUBCALLS sub-agent calls, each sub-agent for two leaf calls; a turn that
    follows tool results (or the warm-up) answers "done"."""
    body = request.json()
    last = body["messages"][-1]
    if last["role"] == "tool" or last["content"] == "warm up":
        return text_reply("done")
    tools = {t["function"]["name"] for t in body.get("tools", [])}
    if "sub" in tools:
        return calls_reply(*[(f"s{i}", "sub", {"task": f"task {i}"}) for i in range(SUBCALLS)])
    # A sub-agent's first turn answers late, once every parent call holds a pool thread or waits
    # for one: without places given up, the sub-agents' tool calls then queue behind them all.
    time.sleep(SUB_TURN_DELAY_S)
    if "calculator" in tools:
        return calls_reply(("c1", "calculator", {"expression": "6 * 7"}), ("c2", "calculator", {"expression": "1 + 1"}))
    return calls_reply(("l1", "leaf", {"x": 1}), ("l2", "leaf", {"x": 2}))


def agents_of_agents(base_url, leaf, sub):
    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.tools import CalculatorTool, FunctionTool, SubagentTool

    model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
    leaf_tool = CalculatorTool() if leaf == "calculator" else FunctionTool(
        "leaf", "returns x", {"type": "object"}, lambda **kw: kw["x"] * 10)
    helper = ReactAgent(model, [leaf_tool])
    if sub == "subagent":
        sub_tool = SubagentTool("sub", "a helper agent", helper)
    else:  # a Python tool that calls the helper's invoke
        sub_tool = FunctionTool("sub", "asks a helper agent", {"type": "object"},
                                lambda **kw: {"answer": helper.invoke(kw["task"])["messages"][-1]["content"]})
    parent = ReactAgent(model, [sub_tool])
    parent.invoke("warm up")  # builds the runtime; no tool call, so no pool thread is left
    rest = settled_count()

    outcomes = [None] * PARENTS

    def run(i):
        try:
            msgs = parent.invoke(f"parent {i}")["messages"]
            texts = [m["content"] for m in msgs if m["role"] == "tool"]
            wrong = [t for t in texts if not t.startswith("{")]  # a tool's error, shown as it is
            outcomes[i] = wrong or [json.loads(t)["answer"] for t in texts].count("done")
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcomes[i] = f"{type(e).__name__}: {e}"

    watch = PeakWatch()
    start = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(PARENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    peak = watch.stop()
    return {"outcomes": outcomes, "rest": rest, "peak": peak, "seconds": round(seconds, 1),
            "after": wait_for_rest(rest)}


@pytest.mark.parametrize("leaf, sub", [("python", "subagent"), ("calculator", "subagent"), ("python", "invoke")])
def test_agents_whose_tools_are_agents_complete_past_the_pool_cap(openai_fake, leaf, sub):
    # 40 × 16 parent tool calls, each waiting for two sub-agent tool calls queued after it: more
    # waiting parents than the pool has places.
    openai_fake.route("POST", "/v1/chat/completions", nested_reply)
    got = in_child(agents_of_agents, openai_fake.base_url, leaf, sub, timeout=240)
    assert got["outcomes"] == [SUBCALLS] * PARENTS, got["outcomes"]
    # Each parent call waits on one thread; the running ones stay under the cap.
    assert got["peak"] <= got["rest"] + PARENTS * SUBCALLS + BLOCKING_CAP, got
    assert got["after"] <= got["rest"], got


def paused_streams_beside_fresh_calls(base_url, streams):
    from corvane import providers
    from corvane.agents import ReactAgent
    from corvane.graph import END, StateGraph
    from corvane.tools import FunctionTool

    g = StateGraph(recursion_limit=1000)
    g.add_node("step", lambda s: {"n": s.get("n", 0) + 1})
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < 200 else END)
    g.set_entry("step")
    loop = g.compile()
    single = one_node_graph()
    agent = ReactAgent(providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url),
                       [FunctionTool("t", "returns i", {"type": "object"}, lambda **kw: kw["i"])])
    list(single.stream({}))  # builds the runtime
    rest = rt_threads()

    # Each stream's run fills its channel and pauses in its send; nothing reads further.
    paused = [loop.stream({}) for _ in range(streams)]
    firsts = [next(s)["type"] for s in paused]
    time.sleep(2)  # the runs reach their full channels
    during = rt_threads()

    out = agent.invoke("two calls")
    events = [e["type"] for e in single.stream({})]
    after_calls = rt_threads()
    paused_rest = sum(1 for _ in paused[0])  # the run was paused, not over: it goes on to its end
    return {"firsts": sorted(set(firsts)), "messages": len(out["messages"]), "events": events, "rest": rest,
            "during": during, "after_calls": after_calls, "paused_rest": paused_rest}


def test_paused_graph_streams_leave_every_other_call_running(openai_fake):
    streams = 600
    openai_fake.script(calls_reply(("a", "t", {"i": 1}), ("b", "t", {"i": 2})), text_reply("done"))
    got = in_child(paused_streams_beside_fresh_calls, openai_fake.base_url, streams, timeout=180)
    assert got["firsts"] == ["graph_start"], got
    assert got["messages"] == 1 + 1 + 2 + 1, got  # user, request, two results, answer
    assert got["events"][0] == "graph_start" and got["events"][-1] == "graph_end", got
    assert got["paused_rest"] == 200 * 2 + 1, got  # each step's node_start and node_end, then graph_end
    # A paused run holds one waiting thread, off the cap, and nothing else: the runtime stays at
    # what it had at rest and one thread per paused stream (the few the fresh calls used aside).
    for seen in (got["during"], got["after_calls"]):
        assert seen <= got["rest"] + streams + FEW, got


def streams_until_threads_run_out(headroom_mib):
    import ctypes
    import gc
    import resource

    from corvane.graph import END, StateGraph

    ctypes.CDLL(None).mallopt(-8, 2)  # M_ARENA_MAX: threads' malloc arenas would eat the headroom first
    g = StateGraph(recursion_limit=1000)
    g.add_node("step", lambda s: {"n": s.get("n", 0) + 1})
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < 200 else END)
    g.set_entry("step")
    loop = g.compile()
    list(loop.stream({}))  # builds the runtime

    # Each paused stream holds a thread: under an address-space cap the OS refuses one before long.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    paused, error = [], None
    resource.setrlimit(resource.RLIMIT_AS, (vm + (headroom_mib << 20), hard))
    try:
        for _ in range(3000):
            paused.append(loop.stream({}))
            next(paused[-1])
    except RuntimeError as e:
        error = str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    refused_rest = [e["type"] for e in paused[-1]] if error else None
    opened = len(paused)
    del paused
    gc.collect()
    return {"opened": opened, "error": error, "refused_rest": refused_rest,
            "invoke": loop.invoke({})["n"], "stream": sum(1 for _ in loop.stream({}))}


def test_a_stream_refused_its_thread_fails_its_first_read_and_later_streams_run():
    got = in_child(streams_until_threads_run_out, 1024, timeout=600)  # a bound for a hang, on a busy machine too
    assert got["error"] is not None and 10 < got["opened"] < 3000, got
    assert "the operating system refused a thread" in got["error"], got
    assert got["refused_rest"] == [], got  # the refused stream is over, not waiting
    assert got["invoke"] == 200 and got["stream"] == 200 * 2 + 2, got


DROPPED_STEPS = 60  # steps of each dropped run; the first 32 fill its channel (64 events), then it pauses
DROPPED_NAP_S = 0.02  # once its stream is dropped, a step naps: the interpreter lock released, its place held


def dropped_streams_resume(streams, cpus, within):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])  # before the runtime starts its threads
    from corvane.graph import StateGraph

    lock = threading.Lock()
    seen = {"steps": 0, "active": 0, "peak": 0, "ended": 0}
    dropped = threading.Event()

    def step(s):
        with lock:
            seen["steps"] += 1
            seen["active"] += 1
            seen["peak"] = max(seen["peak"], seen["active"])
        if dropped.is_set():
            time.sleep(DROPPED_NAP_S)
        with lock:
            seen["active"] -= 1
        return {"n": s.get("n", 0) + 1}

    def last(s):
        with lock:
            seen["ended"] += 1
        return {"done": True}

    g = StateGraph(recursion_limit=1000)
    g.add_node("step", step)
    g.add_node("last", last)
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < DROPPED_STEPS else "last")
    g.set_entry("step")
    loop = g.compile()
    single = one_node_graph()
    list(single.stream({}))  # builds the runtime
    rest = settled_count()

    paused = [loop.stream({}) for _ in range(streams)]
    firsts = sorted({next(s)["type"] for s in paused})
    # Every run fills its channel and pauses in its send: the steps stop.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        before = seen["steps"]
        time.sleep(0.5)
        if seen["steps"] == before >= 32 * streams:
            break
    paused_steps = seen["steps"]
    with lock:
        seen["peak"] = 0

    watch = PeakWatch()
    dropped.set()
    start = time.monotonic()
    fresh = {}  # the fresh call's events, once it is back
    # Progress, watched on a thread of its own so that it covers the fresh call beside the runs too:
    # a step runs, a run ends or the fresh call comes back at least once every `within` seconds, or
    # the child reports how far they got. The watch wakes every 10 ms: its longest gap once the main
    # thread is back from the drop and the fresh call is how long the resumed runs kept the program
    # from the interpreter lock and the CPUs.
    watched = {"silence": 0.0, "stuck": 0.0}

    def watch_progress():
        prev = since = time.monotonic()
        moved, back = None, False
        while seen["ended"] < streams or not fresh:
            time.sleep(0.01)
            now = time.monotonic()
            if back:
                watched["silence"] = max(watched["silence"], now - prev - 0.01)
            prev, back = now, bool(fresh)
            if (seen["steps"], seen["ended"], bool(fresh)) != moved:
                moved, since = (seen["steps"], seen["ended"], bool(fresh)), now
            watched["stuck"] = max(watched["stuck"], now - since)
            if watched["stuck"] > within:
                end_with({"ended": seen["ended"], "steps": seen["steps"], "fresh": fresh.get("events"),
                          "stuck_s": round(watched["stuck"], 1), "resumed_s": round(now - start, 1)})

    progress = threading.Thread(target=watch_progress, daemon=True)
    progress.start()
    paused.clear()  # every run resumes at once, its further sends dropped, and goes on to its end
    fresh["events"] = [e["type"] for e in single.stream({})]  # a fresh call beside them
    progress.join()
    resumed_s = round(time.monotonic() - start, 1)
    import corvane

    grants = corvane._runtime_stats()["over_cap_blocking_grants"]
    return {"firsts": firsts, "paused_steps": paused_steps, "ended": seen["ended"], "peak_running": seen["peak"],
            "fresh": fresh["events"], "rest": rest, "peak_threads": watch.stop(), "after": wait_for_rest(rest),
            "silence_s": watched["silence"], "over_cap_grants": grants, "resumed_s": resumed_s,
            "stuck_s": round(watched["stuck"], 1)}


DROPPED_STREAMS = 5000
DROPPED_CPUS = 2
MAX_SILENCE_S = 10
# Progress: the longest a busy machine went without a resumed run's step or end was 2.1 s (the watch
# looks every 10 ms); a hang, of the runs or of the fresh call beside them, fails in this.
DROPPED_STUCK_S = 15


def test_dropped_paused_streams_resume_within_the_cap():
    streams = DROPPED_STREAMS
    # Progress: never DROPPED_STUCK_S without a step, a run's end or the fresh call's. The child's
    # time-out is for a hang the child cannot report: the whole case took up to 8 minutes on a busy machine.
    got = in_child(dropped_streams_resume, streams, DROPPED_CPUS, DROPPED_STUCK_S, timeout=1200)
    print(f"\ndropped streams: {got}")
    # Every dropped run went on to its end, and so did the fresh call beside them, by the progress bound.
    assert got["ended"] == streams, got
    assert got["fresh"] == ["graph_start", "node_start", "node_end", "graph_end"], got
    assert got["firsts"] == ["graph_start"], got
    assert got["paused_steps"] < streams * DROPPED_STEPS, got  # they did pause before the drop
    # Back from their sends, the runs took places again before running on: never more than 512
    # ran at once, however many resumed together, but for the few granted a place over the cap
    # when a busy machine kept every running one from ending for a while.
    assert got["peak_running"] <= BLOCKING_CAP + got["over_cap_grants"], got
    # One thread per paused run, none more; and all retire once the runs are over.
    assert got["peak_threads"] <= got["rest"] + streams + FEW, got
    assert got["after"] <= got["rest"], got
    assert got["silence_s"] < MAX_SILENCE_S, got  # the program goes on while they finish
